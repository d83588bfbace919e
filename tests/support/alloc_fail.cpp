/*
 * Routes the library's three allocators through should_fail, which returns false until an
 * AllocFailure arms it. Once armed, it counts each request and fails either request number fail_at
 * (and every later one if persistent) or, under a size limit, each request above that limit. The
 * constructor resets the shared globals and arms them; the destructor disarms.
 */
#include "alloc_fail.h"

#include <cstdlib>

#include "base/alloc.h"

namespace {
long g_fail_at = 0;
bool g_persistent = false;
bool g_armed = false;
long g_attempts = 0;
bool g_injected = false;
size_t g_size_limit = 0; // 0: no limit

bool should_fail(size_t size)
{
    if (!g_armed)
        return false;
    ++g_attempts;
    if (g_size_limit != 0) {
        g_injected |= size > g_size_limit;
        return size > g_size_limit;
    }
    if (g_attempts == g_fail_at || (g_persistent && g_attempts > g_fail_at)) {
        g_injected = true;
        return true;
    }
    return false;
}
} // namespace

extern "C" void *mox_alloc(size_t size)
{
    return should_fail(size) ? nullptr : std::malloc(size);
}

extern "C" void *mox_alloc_zeroed(size_t count, size_t size)
{
    return should_fail(count * size) ? nullptr : std::calloc(count, size);
}

extern "C" void *mox_realloc(void *block, size_t size)
{
    return should_fail(size) ? nullptr : std::realloc(block, size);
}

namespace moxtest {

AllocFailure::AllocFailure(long fail_at, bool persistent)
{
    g_fail_at = fail_at;
    g_persistent = persistent;
    g_attempts = 0;
    g_injected = false;
    g_size_limit = 0;
    g_armed = true;
}

AllocFailure::AllocFailure(SizeLimit limit) : AllocFailure(0)
{
    // A zero limit becomes 1 because g_size_limit 0 means no limit, so SizeLimit{0} still lets 0-
    // and 1-byte requests succeed.
    g_size_limit = limit.limit == 0 ? 1 : limit.limit;
}

AllocFailure::~AllocFailure()
{
    g_armed = false;
    g_size_limit = 0;
}

long AllocFailure::attempts() const
{
    return g_attempts;
}

bool AllocFailure::injected() const
{
    return g_injected;
}

} // namespace moxtest
