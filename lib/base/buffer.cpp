// Growable byte buffer: linear growth, always NUL-terminated, NUL-safe content.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/buffer_internal.h"
#include "mox.h"

namespace {

// The block is capacity + 1 bytes.  No allocator hands out more than
// PTRDIFF_MAX bytes, so larger sizes are refused before asking.
bool block_size(uint64_t capacity, size_t *bytes)
{
    uint64_t total;
    if (__builtin_add_overflow(capacity, 1, &total) || total > PTRDIFF_MAX)
        return false;
    *bytes = static_cast<size_t>(total);
    return true;
}

// Moves the content to a block of the given capacity; the buffer is
// unchanged when that fails.
bool resize(mox_buffer *buffer, uint64_t capacity)
{
    size_t total;
    if (!block_size(capacity, &total))
        return false;
    char *data = static_cast<char *>(mox_realloc(buffer->data, total));
    if (data == nullptr)
        return false;
    buffer->data = data;
    buffer->capacity = capacity;
    return true;
}

} // namespace

extern "C" mox_buffer *mox_buffer_new(void)
{
    return static_cast<mox_buffer *>(mox_alloc_zeroed(1, sizeof(mox_buffer)));
}

extern "C" int mox_buffer_init(mox_buffer *buffer, char *block, uint64_t size)
{
    buffer->grow = MOX_BUFFER_GROW;
    if (block != nullptr) {
        // Adopting a block the buffer already holds must never release it.
        if (block != buffer->data)
            std::free(buffer->data);
        buffer->data = block;
        buffer->capacity = size;
        return 1;
    }

    if (size == 0)
        size = MOX_BUFFER_DEFAULT;
    // A block held from before would otherwise be lost; its content goes with it.
    std::free(buffer->data);
    buffer->data = nullptr;
    buffer->length = 0;
    buffer->capacity = 0;
    size_t bytes;
    if (!block_size(size, &bytes))
        return 0;
    char *data = static_cast<char *>(mox_alloc(bytes));
    if (data == nullptr)
        return 0;
    data[0] = '\0';
    buffer->data = data;
    buffer->capacity = size;
    return 1;
}

extern "C" int mox_buffer_append(mox_buffer *buffer, const void *bytes, uint64_t n)
{
    if (n == 0) {
        if (buffer->data != nullptr)
            buffer->data[buffer->length] = '\0';
        return 1;
    }
    uint64_t need;
    if (__builtin_add_overflow(buffer->length, n, &need))
        return 0;
    if (need > buffer->capacity) {
        // Linear, not geometric: a buffer reused line after line settles at
        // the longest line instead of doubling past it.
        uint64_t shortfall = need - buffer->capacity;
        uint64_t step = buffer->grow;
        if (shortfall > buffer->grow && (__builtin_add_overflow(buffer->grow, shortfall, &step) ||
                                         __builtin_add_overflow(step, 1, &step)))
            return 0;
        uint64_t capacity;
        if (__builtin_add_overflow(buffer->capacity, step, &capacity) || !resize(buffer, capacity))
            return 0;
    }
    std::memcpy(buffer->data + buffer->length, bytes, n);
    buffer->length = need;
    buffer->data[need] = '\0';
    return 1;
}

extern "C" int mox_buffer_append_line(mox_buffer *buffer, const void *bytes, uint64_t n)
{
    constexpr uint64_t kLineLinearLimit = 64 * 1024;
    uint64_t need;
    if (__builtin_add_overflow(buffer->length, n, &need))
        return 0;
    if (need > buffer->capacity && need > kLineLinearLimit) {
        uint64_t capacity = buffer->capacity + buffer->capacity / 2;
        if (capacity < need)
            capacity = need;
        if (!resize(buffer, capacity))
            return 0;
    }
    return mox_buffer_append(buffer, bytes, n);
}

extern "C" void mox_buffer_clear(mox_buffer *buffer)
{
    // An empty buffer is left untouched: it may have no block at all.
    if (buffer->length != 0) {
        buffer->data[0] = '\0';
        buffer->length = 0;
    }
}

extern "C" void mox_buffer_free(mox_buffer *buffer)
{
    if (buffer == nullptr)
        return;
    std::free(buffer->data);
    std::free(buffer);
}
