/*
 * Checks the mox_buffer byte buffer, whose data block holds capacity + 1 bytes and keeps a NUL at
 * data[length]. Its three entry points share one record: init either allocates a block or adopts
 * one handed in, append grows the block by the grow step or by the shortfall, and clear resets the
 * length. A refused append, whether for overflow or for a failed allocation, must leave data,
 * length, capacity and content as they were. Allocation failures come from AllocFailure and
 * alloc_sweep, and out-of-bounds writes are caught by ASan.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "mox.h"

namespace {

using moxtest::AllocFailure;

// Owns one buffer from mox_buffer_new and frees it at scope end, so a test can return at any
// failed ASSERT without leaking.
struct BufferPtr {
    mox_buffer *buffer = mox_buffer_new();
    ~BufferPtr() { mox_buffer_free(buffer); }
    mox_buffer *operator->() const { return buffer; }
};

// Built from the length rather than from the NUL, so embedded zero bytes appear in the comparison.
std::string content(const mox_buffer *buffer)
{
    return std::string(buffer->data, buffer->length);
}

TEST(BufferNew, EveryFieldZero)
{
    BufferPtr b;
    ASSERT_NE(b.buffer, nullptr);
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(b->length, 0u);
    EXPECT_EQ(b->capacity, 0u);
    EXPECT_EQ(b->grow, 0u);
}

TEST(BufferInit, AllocatingForm)
{
    struct Case {
        uint64_t size, capacity;
    };
    // A size of 0 gets a 1000-byte block, while any other size is taken exactly, from 1 upward.
    const Case cases[] = {{0, 1000}, {1, 1}, {5000, 5000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        BufferPtr b;
        ASSERT_EQ(mox_buffer_init(b.buffer, nullptr, c.size), 1);
        EXPECT_EQ(b->capacity, c.capacity);
        EXPECT_EQ(b->grow, uint64_t{MOX_BUFFER_GROW});
        EXPECT_EQ(b->length, 0u);
        EXPECT_STREQ(b->data, "");
        b->data[c.capacity] = 'x'; // the whole capacity + 1 bytes are there (ASan)
    }
}

TEST(BufferInit, AllocatingFormFailureHoldsNothing)
{
    BufferPtr b;
    int result;
    {
        // Armed at 1, the init's only allocation is refused; grow is still set, so later appends
        // use the 500-byte step.
        AllocFailure failure(1);
        result = mox_buffer_init(b.buffer, nullptr, 0);
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(b->grow, uint64_t{MOX_BUFFER_GROW});
    // Still usable afterwards.
    ASSERT_EQ(mox_buffer_append(b.buffer, "ab", 2), 1);
    EXPECT_EQ(content(b.buffer), "ab");
}

TEST(BufferInit, AdoptingForm)
{
    // Adopting the block already held must not release it (ASan would see the
    // writes below as use after free), whatever the size.
    for (uint64_t size : {uint64_t{1000}, uint64_t{600}}) {
        SCOPED_TRACE(size);
        BufferPtr b;
        ASSERT_EQ(mox_buffer_init(b.buffer, nullptr, 1000), 1);
        ASSERT_EQ(mox_buffer_append(b.buffer, "abc", 3), 1);
        char *held = b->data;
        // Handing back the pointer the buffer already holds only resets capacity to size; with 600
        // the block stays 1001 bytes, so held[600] is still in bounds.
        ASSERT_EQ(mox_buffer_init(b.buffer, held, size), 1);
        EXPECT_EQ(b->data, held);
        EXPECT_EQ(b->capacity, size);
        EXPECT_EQ(content(b.buffer), "abc");
        held[size] = '\0';
    }

    // A foreign block replaces the held one (which is released: LeakSanitizer)
    // and neither length nor its bytes are touched.
    BufferPtr b;
    ASSERT_EQ(mox_buffer_append(b.buffer, "ab", 2), 1);
    char *block = static_cast<char *>(std::malloc(9));
    std::memcpy(block, "XYZWVUTS", 9);
    // Length stays 2 although the adopted block never held "ab", and no NUL is written at data[2],
    // as the unchanged 8 bytes show.
    ASSERT_EQ(mox_buffer_init(b.buffer, block, 8), 1);
    EXPECT_EQ(b->data, block);
    EXPECT_EQ(b->capacity, 8u);
    EXPECT_EQ(b->length, 2u);
    EXPECT_EQ(b->grow, uint64_t{MOX_BUFFER_GROW});
    EXPECT_EQ(std::string(block, 8), "XYZWVUTS");
}

// Each case: optional init capacity, then appends of the given sizes, each
// followed by the capacity it must leave.
TEST(BufferAppend, LinearGrowth)
{
    struct Step {
        uint64_t n, capacity;
    };
    struct Case {
        const char *name;
        bool init;
        uint64_t init_size;
        std::vector<Step> steps;
    };
    // With length L and capacity C, a shortfall S = L + n - C that is at most grow gives C + grow,
    // and otherwise C + grow + S + 1. For 1000 + 501 bytes: S = 501 > 500, so 1000 + 500 + 501 + 1
    // = 2002. A never-initialised buffer has grow 0, so 3 bytes give 0 + 0 + 3 + 1 = 4, and 2 more
    // give S = 1, so 4 + 1 + 1 = 6.
    const Case cases[] = {
        {"fits exactly", true, 1000, {{1000, 1000}}},
        {"shortfall 1 adds grow", true, 1000, {{1000, 1000}, {1, 1500}}},
        {"shortfall 500 adds grow", true, 1000, {{1000, 1000}, {500, 1500}}},
        {"shortfall 501 adds grow+shortfall+1", true, 1000, {{1000, 1000}, {501, 2002}}},
        {"small first block", true, 1, {{2, 501}}},
        {"never initialised", false, 0, {{3, 4}, {2, 6}}},
        {"never initialised, 10 bytes", false, 0, {{10, 11}}},
        {"never initialised, no growth when it fits", false, 0, {{3, 4}, {1, 4}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BufferPtr b;
        if (c.init) {
            ASSERT_EQ(mox_buffer_init(b.buffer, nullptr, c.init_size), 1);
        }
        std::string expected;
        for (const Step &step : c.steps) {
            // Each step fills with a letter that depends on the bytes so far, so bytes copied to
            // the wrong offset show in the content check.
            std::string bytes(step.n, static_cast<char>('a' + expected.size() % 26));
            ASSERT_EQ(mox_buffer_append(b.buffer, bytes.data(), step.n), 1);
            expected += bytes;
            EXPECT_EQ(b->capacity, step.capacity);
            EXPECT_EQ(content(b.buffer), expected);
            EXPECT_EQ(b->data[b->length], '\0');
            b->data[b->capacity] = '\0'; // block is capacity + 1 bytes (ASan)
        }
    }
}

TEST(BufferAppend, NulBytesAreCounted)
{
    BufferPtr b;
    ASSERT_EQ(mox_buffer_append(b.buffer, "a\0b", 3), 1);
    ASSERT_EQ(mox_buffer_append(b.buffer, "\0", 1), 1);
    EXPECT_EQ(content(b.buffer), std::string("a\0b\0", 4));
    EXPECT_EQ(b->data[4], '\0');
}

// An empty append on a never-allocated buffer allocates nothing; on a filled one it rewrites the
// NUL at data[length] over the 'x' without moving the block.
TEST(BufferAppend, ZeroBytes)
{
    BufferPtr empty;
    EXPECT_EQ(mox_buffer_append(empty.buffer, "", 0), 1);
    EXPECT_EQ(empty->data, nullptr);
    EXPECT_EQ(empty->capacity, 0u);

    BufferPtr b;
    ASSERT_EQ(mox_buffer_append(b.buffer, "abc", 3), 1);
    b->data[3] = 'x';
    char *data = b->data;
    EXPECT_EQ(mox_buffer_append(b.buffer, "", 0), 1);
    EXPECT_EQ(b->data, data);
    EXPECT_EQ(b->data[3], '\0');
    EXPECT_EQ(b->length, 3u);
}

// A refused append leaves data, length, capacity and content as they were.
TEST(BufferAppend, RefusedAppendLeavesBufferUnchanged)
{
    struct Case {
        const char *name;
        uint64_t n;
        bool fail_allocation;
    };
    // Length 5, capacity 1000, grow 500.
    const Case cases[] = {
        {"allocation fails", 996, true},
        {"length + n overflows", UINT64_MAX, false},
        {"capacity + step overflows", UINT64_MAX - 5, false},
        {"capacity + 1 overflows", UINT64_MAX - 506, false},
        {"larger than any block", uint64_t{1} << 63, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BufferPtr b;
        ASSERT_EQ(mox_buffer_init(b.buffer, nullptr, 1000), 1);
        std::string before(1000, 'q');
        ASSERT_EQ(mox_buffer_append(b.buffer, before.data(), 5), 1);
        char *data = b->data;
        int result;
        {
            // Armed at 1 the append's allocation fails; armed far later no failure is injected,
            // which injected() confirms case by case.
            AllocFailure failure(c.fail_allocation ? 1 : 1000000);
            // The bytes are never read when the append is refused.
            result = mox_buffer_append(b.buffer, before.data(), c.n);
            EXPECT_EQ(failure.injected(), c.fail_allocation);
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(b->data, data);
        EXPECT_EQ(b->length, 5u);
        EXPECT_EQ(b->capacity, 1000u);
        EXPECT_EQ(b->grow, uint64_t{MOX_BUFFER_GROW});
        // The sixth byte checks that the NUL after the five accepted bytes survives the refusal.
        EXPECT_EQ(std::string(b->data, 6), std::string("qqqqq\0", 6));
    }
}

TEST(BufferClear, KeepsBlockAndCapacity)
{
    BufferPtr b;
    ASSERT_EQ(mox_buffer_init(b.buffer, nullptr, 10), 1);
    ASSERT_EQ(mox_buffer_append(b.buffer, "abc", 3), 1);
    char *data = b->data;
    mox_buffer_clear(b.buffer);
    EXPECT_EQ(b->data, data);
    EXPECT_EQ(b->length, 0u);
    EXPECT_EQ(b->capacity, 10u);
    EXPECT_STREQ(b->data, "");

    // Already empty: nothing is written at all.
    b->data[0] = 'z';
    mox_buffer_clear(b.buffer);
    EXPECT_EQ(b->data[0], 'z');
    b->data[0] = '\0';

    BufferPtr never;
    mox_buffer_clear(never.buffer);
    EXPECT_EQ(never->data, nullptr);

    // Refilling a cleared buffer allocates nothing.
    AllocFailure failure(1);
    ASSERT_EQ(mox_buffer_append(b.buffer, "0123456789", 10), 1);
    EXPECT_EQ(failure.attempts(), 0);
}

TEST(BufferAllocFailure, Sweeps)
{
    moxtest::alloc_sweep([](long) {
        mox_buffer *b = mox_buffer_new();
        if (b == nullptr)
            return;
        std::string expected;
        // Init to 4, then appends of 1, 301, 601, 901 and 1201 bytes; the chain stops at the first
        // refusal, and data stays null only when the init itself failed.
        bool ok = mox_buffer_init(b, nullptr, 4) == 1;
        for (int i = 0; ok && i < 5; ++i) {
            std::string piece(300 * i + 1, static_cast<char>('a' + i));
            ok = mox_buffer_append(b, piece.data(), piece.size()) == 1;
            if (ok)
                expected += piece;
        }
        // Whatever failed, the buffer holds exactly what was accepted.
        if (b->data != nullptr) {
            EXPECT_EQ(content(b), expected);
        }
        mox_buffer_free(b);
    });
}

} // namespace
