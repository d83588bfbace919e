// Small helpers for tests that read and write mox_buffer records.
#ifndef MOX_TEST_BUFFERS_H
#define MOX_TEST_BUFFERS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "mox.h"

namespace moxtest {

// A buffer released at the end of the scope.
struct BufferPtr {
    mox_buffer *buffer = mox_buffer_new();
    BufferPtr() = default;
    BufferPtr(const BufferPtr &) = delete;
    BufferPtr &operator=(const BufferPtr &) = delete;
    ~BufferPtr() { mox_buffer_free(buffer); }
    mox_buffer *operator->() const { return buffer; }
};

// The buffer's bytes, NUL bytes included; "" for a buffer without a block.
inline std::string content(const mox_buffer *b)
{
    return b->data ? std::string(b->data, b->length) : std::string();
}

// The codecs only append: each case runs into a fresh buffer without a
// block, into one with plenty of room that already holds bytes, and into one
// with content and hardly any room, which must grow during the call.
struct Target {
    const char *name;
    uint64_t reserve; // 0: never initialised
    std::string prefix;
};

inline const Target kTargets[] = {
    {"fresh", 0, ""},
    {"roomy", 1 << 20, "kept"},
    {"tight", 1, "kept"},
};

inline void prepare(mox_buffer *b, const Target &t)
{
    if (t.reserve != 0) {
        ASSERT_EQ(mox_buffer_init(b, nullptr, t.reserve), 1);
    }
    ASSERT_EQ(mox_buffer_append(b, t.prefix.data(), t.prefix.size()), 1);
}

} // namespace moxtest

#endif
