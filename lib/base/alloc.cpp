#include "base/alloc.h"

#include <cstdlib>

// Weak so that a test program can supply failing versions; see alloc.h.
extern "C" __attribute__((weak)) void *mox_alloc(size_t size)
{
    return std::malloc(size);
}

extern "C" __attribute__((weak)) void *mox_alloc_zeroed(size_t count, size_t size)
{
    return std::calloc(count, size);
}

extern "C" __attribute__((weak)) void *mox_realloc(void *block, size_t size)
{
    return std::realloc(block, size);
}
