/*
 * Tests the header unfolder, which joins each header and its continuation lines into one logical
 * line. A mox_unfolder reads physical lines from its mox_line_reader, either from a caller's
 * memory block or from a file descriptor in blocks of a given size. Fixture builds one unfolder
 * per input source, headers() collects logical lines until mox_unfolder_next returns NULL, and
 * rest() drains the same reader for the body lines that follow. The tests check the eof flag, the
 * empty lookahead after a block, the recorded fold positions, reset onto a new descriptor, and how
 * allocation failures end a block early.
 */
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "mox.h"
#include "programs.h"

namespace {

using Lines = std::vector<std::string>;
using namespace std::string_literals;

// What the parser does to point the reader at a caller's block.
void attach(mox_unfolder *unfolder, const std::string &block)
{
    // The reader allocated its own block in mox_unfolder_new, so that block is freed before the
    // pointer is replaced with the caller's.
    mox_line_reader *reader = unfolder->reader;
    if (reader->own_block) {
        std::free(reader->block);
        reader->own_block = 0;
    }
    // With fd -1 the reader never tries to read; all input is already in the block, so size and
    // avail both equal its length.
    reader->fd = -1;
    reader->block = reader->cursor = const_cast<char *>(block.data());
    reader->size = reader->avail = block.size();
}

// One unfolder per way of reading the input: memory, and files read with
// block sizes that split lines at various places.
struct Fixture {
    // A copy owned by the fixture, because attach points the reader into it and it must outlive
    // the unfolder.
    std::string block;
    int fd = -1;
    mox_unfolder *unfolder = nullptr;
    Fixture(const std::string &input, const std::string &path, uint64_t size) : block(input)
    {
        // An empty path selects memory input, and fd stays -1.
        if (!path.empty())
            fd = open(path.c_str(), O_RDONLY);
        unfolder = mox_unfolder_new(fd, size);
        if (unfolder != nullptr && path.empty())
            attach(unfolder, block);
    }
    ~Fixture()
    {
        // The unfolder is freed before the descriptor it reads from is closed.
        mox_unfolder_free(unfolder);
        if (fd >= 0)
            close(fd);
    }
};

std::string logical(const mox_unfolder *unfolder)
{
    // Built from data and length, not from a C string, because logical lines may hold NUL bytes.
    return std::string(unfolder->logical->data, unfolder->logical->length);
}

// Logical lines up to the first NULL; with `eof_flags`, whether the
// unfolder's eof was set after each of them.
Lines headers(mox_unfolder *unfolder, std::vector<int> *eof_flags = nullptr)
{
    Lines lines;
    // The cap of 1000 makes an unfolder that never returns NULL fail the test instead of hanging
    // it.
    for (int i = 0; i < 1000; ++i) {
        char *line = mox_unfolder_next(unfolder);
        if (line == nullptr)
            break;
        // The returned pointer is the logical buffer's own data, valid until the next call.
        EXPECT_EQ(line, unfolder->logical->data);
        lines.push_back(logical(unfolder));
        if (eof_flags != nullptr)
            eof_flags->push_back(unfolder->eof);
    }
    return lines;
}

// After the header block, the same reader hands out body lines without their line terminators.
Lines rest(mox_line_reader *reader)
{
    Lines lines;
    while (mox_line_reader_next(reader) != nullptr)
        lines.push_back(std::string(reader->line->data, reader->line->length));
    return lines;
}

TEST(UnfolderNext, LogicalLines)
{
    struct Case {
        const char *name;
        std::string input;
        Lines headers;
        bool eof; // the unfolder's eof after the header block
        Lines body;
    };
    // A continuation loses exactly one leading blank, so "  two" adds " two". An empty first line
    // or empty input ends the block with eof still 0.
    const Case cases[] = {
        {"two headers, one continued",
         "A: 1\nB: 2\n x\n\nbody\n",
         {"A: 1", "B: 2x"},
         true,
         {"body"}},
        {"several continuations",
         "S: a\n b\n\tc\n  d\n\t\te\nT: f\n\n",
         {"S: abc d\te", "T: f"},
         true,
         {}},
        {"one space, then two, then a tab",
         "S: one\n two\nT: one\n  two\nU: one\n\ttwo\n\n",
         {"S: onetwo", "T: one two", "U: onetwo"},
         true,
         {}},
        {"one-space line adds nothing",
         "A: 1\n \nB: 2\n\nbody\n",
         {"A: 1", "B: 2"},
         true,
         {"body"}},
        {"cr lf empty line ends the block",
         "A: 1\r\n b\r\n\r\nbody\r\n",
         {"A: 1b"},
         true,
         {"body"}},
        {"empty first line", "\nbody\n\nmore\n", {}, false, {"body", "", "more"}},
        {"cr lf first line", "\r\nbody\n", {}, false, {"body"}},
        {"ends at end of input", "A: 1\nB: 2\n c\n", {"A: 1", "B: 2c"}, true, {}},
        {"ends without final lf", "A: 1\nB: 2\n c", {"A: 1", "B: 2c"}, true, {}},
        {"last header without lf", "A: 1\nB: 2", {"A: 1", "B: 2"}, true, {}},
        {"body line without lf", "A: 1\n\nbody", {"A: 1"}, true, {"body"}},
        {"empty input", "", {}, false, {}},
        {"first line begins with a blank", " x\nA: 1\n\n", {"x", "A: 1"}, true, {}},
        {"not a header is still a line", "no colon\nA: 1\n\n", {"no colon", "A: 1"}, true, {}},
        {"nul bytes kept", "A: 1\0x\n y\0\nB\0: 2\n\n"s, {"A: 1\0xy\0"s, "B\0: 2"s}, true, {}},
        {"lone cr in a header", "A: 1\r2\n\r\n", {"A: 1\r2"}, true, {}},
    };
    for (const Case &c : cases) {
        const std::string path = moxtest::write_temp_file(c.input);
        // Blocks of 2, 3 and 5 bytes split lines and CR LF pairs at many places, while 1000 holds
        // any case whole. Size 0 stands for memory input, which still gets 1000-byte buffers.
        for (uint64_t size : {uint64_t{0}, uint64_t{2}, uint64_t{3}, uint64_t{5}, uint64_t{1000}}) {
            SCOPED_TRACE(std::string(c.name) +
                         (size ? ", file block " + std::to_string(size) : ", memory"));
            Fixture run(c.input, size ? path : "", size ? size : 1000);
            ASSERT_NE(run.unfolder, nullptr);
            std::vector<int> eof_flags;
            EXPECT_EQ(headers(run.unfolder, &eof_flags), c.headers);
            // Only the last logical line comes with eof.
            std::vector<int> expected_flags(c.headers.size(), 0);
            if (!expected_flags.empty())
                expected_flags.back() = c.eof;
            EXPECT_EQ(eof_flags, expected_flags);
            EXPECT_EQ(run.unfolder->eof, c.eof);
            // The empty line that ends a block is consumed, not left in the lookahead for the body
            // reader.
            EXPECT_EQ(run.unfolder->lookahead->length, 0u);
            // Sticky until reset.
            if (c.eof) {
                EXPECT_EQ(mox_unfolder_next(run.unfolder), nullptr);
            }
            EXPECT_EQ(rest(run.unfolder->reader), c.body);
        }
    }
}

// The owner clears eof to read the next header block from the same reader.
TEST(UnfolderNext, NextHeaderBlockAfterClearingEof)
{
    // The first block ends at its empty line. The reader then gives "preamble", and clearing eof
    // lets "P: 1" with its continuation be read as a second block.
    Fixture run("A: 1\n\npreamble\nP: 1\n p\nQ: 2\n\npart body\n", "", 1000);
    EXPECT_EQ(headers(run.unfolder), Lines{"A: 1"});
    ASSERT_NE(mox_line_reader_next(run.unfolder->reader), nullptr);
    EXPECT_STREQ(run.unfolder->reader->line->data, "preamble");
    run.unfolder->eof = 0;
    EXPECT_EQ(headers(run.unfolder), (Lines{"P: 1p", "Q: 2"}));
    EXPECT_EQ(rest(run.unfolder->reader), Lines{"part body"});
}

// Each logical line tells where it was joined and which blank each
// continuation line lost, so that RFC 5322 unfolding can be done from it;
// past MOX_UNFOLD_KEPT joins only the count goes on.
TEST(UnfolderNext, FoldsOfTheLineHandedOut)
{
    // Builds MOX_UNFOLD_KEPT + 3 continuations of one digit each after "M: 0", so the logical line
    // grows by one byte per fold.
    std::string many = "M: 0\n";
    for (int i = 1; i <= MOX_UNFOLD_KEPT + 3; ++i)
        many += " " + std::to_string(i % 10) + "\n";
    Fixture run("S: hello\n world\r\n\tagain\nT: one\n" + many + "\n", "", 1000);
    ASSERT_NE(mox_unfolder_next(run.unfolder), nullptr);
    EXPECT_EQ(logical(run.unfolder), "S: helloworldagain");
    ASSERT_EQ(run.unfolder->folds, 2u);
    // fold_at is the offset in the logical line where a continuation was joined. "S: hello" is 8
    // bytes long, and adding "world" makes 13. The CR of " world\r\n" is not kept.
    EXPECT_EQ(run.unfolder->fold_at[0], 8u);
    EXPECT_EQ(run.unfolder->fold_blank[0], ' ');
    EXPECT_EQ(run.unfolder->fold_at[1], 13u);
    EXPECT_EQ(run.unfolder->fold_blank[1], '\t');
    ASSERT_NE(mox_unfolder_next(run.unfolder), nullptr);
    EXPECT_EQ(run.unfolder->folds, 0u);
    ASSERT_NE(mox_unfolder_next(run.unfolder), nullptr);
    // The count keeps rising past the kept array. With "M: 0" being 4 bytes, fold i sits at 4 + i,
    // so the last kept fold is at 4 + MOX_UNFOLD_KEPT - 1.
    EXPECT_EQ(run.unfolder->folds, static_cast<uint32_t>(MOX_UNFOLD_KEPT + 3));
    EXPECT_EQ(run.unfolder->fold_at[MOX_UNFOLD_KEPT - 1], 4u + MOX_UNFOLD_KEPT - 1);
}

TEST(UnfolderNew, BuffersTakeTheBlockSize)
{
    // Both buffers and the reader block take the size given, here 1234 with no descriptor. A size
    // of 1 is refused with NULL.
    mox_unfolder *unfolder = mox_unfolder_new(-1, 1234);
    ASSERT_NE(unfolder, nullptr);
    EXPECT_EQ(unfolder->eof, 0);
    EXPECT_EQ(unfolder->logical->capacity, 1234u);
    EXPECT_EQ(unfolder->lookahead->capacity, 1234u);
    EXPECT_EQ(unfolder->reader->size, 1234u);
    mox_unfolder_free(unfolder);
    EXPECT_EQ(mox_unfolder_new(-1, 1), nullptr);
    mox_unfolder_free(nullptr);
}

TEST(UnfolderReset, DropsTheLookaheadLine)
{
    const std::string first = moxtest::write_temp_file("A: 1\nB: 2\n\n");
    const std::string second = moxtest::write_temp_file("C: 3\n c\n");
    int fd1 = open(first.c_str(), O_RDONLY), fd2 = open(second.c_str(), O_RDONLY);
    mox_unfolder *unfolder = mox_unfolder_new(fd1, 1000);
    ASSERT_NE(mox_unfolder_next(unfolder), nullptr);
    EXPECT_EQ(logical(unfolder), "A: 1");
    // Reading "A: 1" needed the next line to see whether it continued, so "B: 2" now waits in the
    // lookahead.
    ASSERT_GT(unfolder->lookahead->length, 0u); // "B: 2" read ahead
    // eof is set by hand only to show that reset clears it.
    unfolder->eof = 1;
    mox_unfolder_reset(unfolder, fd2);
    EXPECT_EQ(unfolder->eof, 0);
    EXPECT_EQ(unfolder->lookahead->length, 0u);
    // Only the second file's header is seen, so the lookahead line from the first file was
    // dropped.
    EXPECT_EQ(headers(unfolder), Lines{"C: 3c"});
    mox_unfolder_free(unfolder);
    close(fd1);
    close(fd2);
}

TEST(UnfolderAllocFailure, NewLeavesNothing)
{
    std::vector<bool> created;
    // In every run but the last, some allocation failed and creation returned NULL; only the run
    // where nothing failed created an unfolder.
    moxtest::alloc_sweep([&](long) {
        mox_unfolder *unfolder = mox_unfolder_new(-1, 1000);
        created.push_back(unfolder != nullptr);
        mox_unfolder_free(unfolder);
    });
    ASSERT_GT(created.size(), 1u);
    EXPECT_EQ(created.back(), true);
    created.pop_back();
    EXPECT_EQ(created, std::vector<bool>(created.size(), false));
}

// A failure ends the header block early: the lines handed out before are
// right, nothing is handed out after, and nothing leaks.
TEST(UnfolderAllocFailure, NextEndsTheBlock)
{
    // 1400-byte values exceed the 1000-byte buffers, so joining must grow the logical line, and
    // next itself allocates.
    const std::string long_value(1400, 'v');
    const std::string input = "A: " + long_value + "\n " + long_value + "\nB: 2\n\tb\n" +
                              "C: " + long_value + long_value + "\n\nbody\n";
    const Lines expected = {
        "A: " + long_value + long_value, "B: 2b", "C: " + long_value + long_value};
    long runs = moxtest::alloc_sweep([&](long) {
        Fixture run(input, "", 1000);
        if (run.unfolder == nullptr)
            return;
        Lines got = headers(run.unfolder);
        ASSERT_LE(got.size(), expected.size());
        // Whatever was handed out before the failure must be the exact prefix of the expected
        // lines.
        EXPECT_EQ(got, Lines(expected.begin(), expected.begin() + got.size()));
        if (got.size() < expected.size()) {
            EXPECT_EQ(mox_unfolder_next(run.unfolder), nullptr);
        }
    });
    // More than six runs shows that allocations inside next, not only those of new, were each made
    // to fail in turn.
    EXPECT_GT(runs, 6);
}

} // namespace
