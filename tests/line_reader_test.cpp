#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "mox.h"
#include "programs.h"

namespace {

using moxtest::AllocFailure;
using Lines = std::vector<std::string>;
using namespace std::string_literals;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

int open_file(const std::string &bytes)
{
    int fd = open(moxtest::write_temp_file(bytes).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    return fd;
}

// What the parser does to point a reader at a caller's block.
void attach(mox_line_reader *reader, const char *data, uint64_t length)
{
    if (reader->own_block) {
        std::free(reader->block);
        reader->own_block = 0;
    }
    reader->fd = -1;
    reader->block = const_cast<char *>(data);
    reader->cursor = const_cast<char *>(data);
    reader->size = length;
    reader->avail = length;
}

std::string current(const mox_line_reader *reader)
{
    return std::string(reader->line->data, reader->line->length);
}

// Every line up to the end of the input.  With retry, a NULL that is not the
// end (a failed allocation) is followed by another call.
Lines read_all(mox_line_reader *reader, bool retry = false)
{
    Lines lines;
    for (int calls = 0; calls < 100000; ++calls) {
        char *line = mox_line_reader_next(reader);
        if (line == nullptr) {
            if (reader->eof)
                break;
            if (!retry) {
                ADD_FAILURE() << "NULL without eof";
                break;
            }
            continue;
        }
        EXPECT_EQ(line, reader->line->data);
        EXPECT_EQ(line[reader->line->length], '\0');
        EXPECT_EQ(reader->skip, 0u);
        if (reader->fd != -1) {
            // Everything after the unconsumed bytes stays zero.
            const char *tail = reader->block + reader->avail;
            EXPECT_EQ(std::string(tail, reader->size + 1 - reader->avail),
                      std::string(reader->size + 1 - reader->avail, '\0'));
        }
        lines.push_back(current(reader));
    }
    return lines;
}

// Reads input the given way and returns its lines, checking what holds at the
// end of every input.
using Feed = std::function<Lines(const std::string &)>;

void expect_at_end(mox_line_reader *reader)
{
    EXPECT_EQ(reader->eof, 1);
    EXPECT_EQ(reader->error, 0);
    EXPECT_EQ(reader->skip, 0u);
    EXPECT_EQ(mox_line_reader_next(reader), nullptr);
    EXPECT_EQ(reader->eof, 1);
}

Lines from_memory(const std::string &input)
{
    std::string block = input; // holds the NUL after the data, as callers must
    const std::string before = block;
    mox_line_reader *reader = mox_line_reader_new(-1, 1000);
    attach(reader, block.data(), block.size());
    Lines lines = read_all(reader);
    EXPECT_EQ(reader->avail, 0u);
    expect_at_end(reader);
    mox_line_reader_free(reader);
    EXPECT_EQ(block, before) << "the caller's block was written";
    return lines;
}

Lines from_file(const std::string &input, uint64_t size)
{
    Fd fd(open_file(input));
    mox_line_reader *reader = mox_line_reader_new(fd.fd, size);
    Lines lines = read_all(reader);
    expect_at_end(reader);
    mox_line_reader_free(reader);
    return lines;
}

// The whole input in a pipe, read through a 2-byte block: one byte per read.
Lines from_pipe_bytewise(const std::string &input)
{
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    Fd in(ends[0]);
    EXPECT_EQ(write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(ends[1]);
    mox_line_reader *reader = mox_line_reader_new(in.fd, 2);
    Lines lines = read_all(reader);
    expect_at_end(reader);
    mox_line_reader_free(reader);
    return lines;
}

// A writer that hands the pipe one byte per write while the reader reads.
Lines from_pipe_trickle(const std::string &input)
{
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    Fd in(ends[0]);
    std::thread writer([&input, out = ends[1]] {
        for (char c : input)
            if (write(out, &c, 1) != 1)
                break;
        close(out);
    });
    mox_line_reader *reader = mox_line_reader_new(in.fd, 1000);
    Lines lines = read_all(reader);
    expect_at_end(reader);
    mox_line_reader_free(reader);
    writer.join();
    return lines;
}

// Every way of feeding an input must give the same lines: memory, a pipe a
// byte at a time, and a file read with every block size that splits it
// differently (so each byte is the last of one read in some run).
void expect_lines(const std::string &input, const Lines &expected)
{
    EXPECT_EQ(from_memory(input), expected) << "memory";
    EXPECT_EQ(from_pipe_bytewise(input), expected) << "pipe, bytewise";
    EXPECT_EQ(from_pipe_trickle(input), expected) << "pipe, trickle";
    EXPECT_EQ(from_file(input, 1000), expected) << "file, block 1000";
    for (uint64_t size = 2; size <= input.size() + 2; ++size)
        EXPECT_EQ(from_file(input, size), expected) << "file, block " << size;
}

TEST(LineReaderNext, Splitting)
{
    struct Case {
        const char *name;
        std::string input;
        Lines lines;
    };
    const Case cases[] = {
        {"lf", "abc\n", {"abc"}},
        {"cr lf", "abc\r\n", {"abc"}},
        {"lf alone", "\n", {""}},
        {"cr lf alone", "\r\n", {""}},
        {"only the cr before lf goes", "a\r\r\n", {"a\r"}},
        {"lone cr stays", "a\rb\n", {"a\rb"}},
        {"mixed endings", "one\ntwo\r\n\n\r\nthree\n", {"one", "two", "", "", "three"}},
        {"empty input", "", {}},
        {"final line without lf", "abc", {"abc"}},
        {"final cr stays", "abc\r", {"abc\r"}},
        {"final cr alone", "\r", {"\r"}},
        {"final line after lines", "a\r\nb", {"a", "b"}},
        {"nul in a line", "a\0b\nc\n"s, {"a\0b"s, "c"}},
        {"nul lines", "\0\n\0\0\r\n\0"s, {"\0"s, "\0\0"s, "\0"s}},
        {"nul before cr lf", "x\0\r\n"s, {"x\0"s}},
        {"cr lf nul", "\r\n\0"s, {"", "\0"s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_lines(c.input, c.lines);
    }
}

TEST(LineReaderNext, LinesLongerThanTheBlock)
{
    const std::string long_line(2500, 'x');
    const std::string longer(4321, 'y');
    const std::string input = "a\n" + long_line + "\r\nb\n" + longer;
    const Lines expected = {"a", long_line, "b", longer};
    EXPECT_EQ(from_memory(input), expected);
    EXPECT_EQ(from_pipe_trickle(input), expected);
    for (uint64_t size : {2, 3, 999, 1000, 1001, 2500, 2501, 2502, 2503, 8192})
        EXPECT_EQ(from_file(input, size), expected) << "block " << size;
}

// The CR is the last byte of one read and its LF the first of the next.
TEST(LineReaderNext, CrAndLfInSeparateReads)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    Fd in(ends[0]), out(ends[1]);
    ASSERT_EQ(write(out.fd, "abc\r", 4), 4);
    mox_line_reader *reader = mox_line_reader_new(in.fd, 1000);
    std::string first;
    std::thread consumer([&] {
        if (mox_line_reader_next(reader) != nullptr)
            first = current(reader);
    });
    // Wait until the reader has taken "abc" CR out of the pipe.
    int pending = 1;
    while (pending > 0) {
        ASSERT_EQ(ioctl(in.fd, FIONREAD, &pending), 0);
        std::this_thread::yield();
    }
    usleep(20000);
    ASSERT_EQ(write(out.fd, "\nnext\r", 6), 6);
    close(out.fd);
    out.fd = -1;
    consumer.join();
    EXPECT_EQ(first, "abc");
    EXPECT_EQ(read_all(reader), Lines{"next\r"});
    mox_line_reader_free(reader);
}

// The end of file that follows an unterminated last line is final: the
// descriptor is not read again (a terminal would need a second end-of-file,
// and text appended to a file afterwards does not belong to this input).
TEST(LineReaderNext, EndAfterUnterminatedLineIsNotReadAgain)
{
    const std::string path = moxtest::write_temp_file("abc");
    Fd fd(open(path.c_str(), O_RDONLY));
    mox_line_reader *reader = mox_line_reader_new(fd.fd, 1000);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(mox_line_reader_next(reader), nullptr);
    EXPECT_EQ(current(reader), "abc");
    EXPECT_EQ(reader->eof, 0);
    {
        std::ofstream more(path, std::ios::app);
        more << "def\n";
    }
    EXPECT_EQ(mox_line_reader_next(reader), nullptr);
    EXPECT_EQ(reader->eof, 1);
    mox_line_reader_free(reader);
}

TEST(LineReaderNext, EndOfInputIsSticky)
{
    std::string block = "a\n";
    mox_line_reader *reader = mox_line_reader_new(-1, 1000);
    attach(reader, block.data(), block.size());
    ASSERT_NE(mox_line_reader_next(reader), nullptr);
    EXPECT_EQ(reader->eof, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mox_line_reader_next(reader), nullptr);
        EXPECT_EQ(reader->eof, 1);
    }
    mox_line_reader_free(reader);
}

TEST(LineReaderNext, MemoryBlockOfLengthZero)
{
    mox_line_reader *reader = mox_line_reader_new(-1, 1000);
    mox_line_reader_reset(reader, -1);
    attach(reader, "", 0);
    EXPECT_EQ(mox_line_reader_next(reader), nullptr);
    EXPECT_EQ(reader->eof, 1);
    mox_line_reader_free(reader);

    // Created for memory mode, nothing installed yet.
    reader = mox_line_reader_new(-1, 1000);
    EXPECT_EQ(mox_line_reader_next(reader), nullptr);
    EXPECT_EQ(reader->eof, 1);
    mox_line_reader_free(reader);
}

TEST(LineReaderNext, MemoryModeReadsOnlyLength)
{
    // Bytes after the length are not the caller's message.
    const char block[] = "one\ntwo\nNOT PART";
    mox_line_reader *reader = mox_line_reader_new(-1, 1000);
    attach(reader, block, 6);
    EXPECT_EQ(read_all(reader), (Lines{"one", "tw"}));
    mox_line_reader_free(reader);
}

// A failed read ends the input, sets error, and is never retried in a loop.
TEST(LineReaderNext, FailedReadSetsError)
{
    struct Case {
        const char *name;
        int fd;
    };
    Fd dir(open(moxtest::make_temp_dir().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(dir.fd, 0);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    Fd write_end(ends[1]);
    close(ends[0]);
    const Case cases[] = {
        {"directory", dir.fd},
        {"closed descriptor", ends[0]},
        {"write-only descriptor", write_end.fd},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mox_line_reader *reader = mox_line_reader_new(c.fd, 1000);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(mox_line_reader_next(reader), nullptr);
            EXPECT_EQ(reader->eof, 1);
            EXPECT_EQ(reader->error, 1);
        }
        mox_line_reader_free(reader);
    }
}

// Text read before the failure is still handed out; after that the input has
// ended, even if the descriptor would give more.
TEST(LineReaderNext, FailedReadAfterText)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    Fd in(ends[0]), out(ends[1]);
    ASSERT_EQ(fcntl(in.fd, F_SETFL, O_NONBLOCK), 0); // an empty pipe then fails with EAGAIN
    ASSERT_EQ(write(out.fd, "a\nbc", 4), 4);
    mox_line_reader *reader = mox_line_reader_new(in.fd, 1000);
    ASSERT_NE(mox_line_reader_next(reader), nullptr);
    EXPECT_EQ(current(reader), "a");
    ASSERT_NE(mox_line_reader_next(reader), nullptr);
    EXPECT_EQ(current(reader), "bc");
    EXPECT_EQ(reader->error, 1);
    ASSERT_EQ(write(out.fd, "late\n", 5), 5);
    EXPECT_EQ(mox_line_reader_next(reader), nullptr);
    EXPECT_EQ(reader->eof, 1);
    mox_line_reader_free(reader);
}

void on_signal(int) {}

// A read interrupted by a signal is repeated, not taken as the end.
TEST(LineReaderNext, InterruptedReadIsRetried)
{
    struct sigaction action = {}, old = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: read returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    Fd in(ends[0]);
    pthread_t reader_thread = pthread_self();
    std::thread writer([&, out = ends[1]] {
        usleep(50000);
        pthread_kill(reader_thread, SIGUSR1);
        usleep(50000);
        EXPECT_EQ(write(out, "abc\n", 4), 4);
        close(out);
    });
    mox_line_reader *reader = mox_line_reader_new(in.fd, 1000);
    Lines lines = read_all(reader);
    writer.join();
    EXPECT_EQ(lines, Lines{"abc"});
    EXPECT_EQ(reader->error, 0);
    mox_line_reader_free(reader);
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(LineReaderNew, BlockSize)
{
    EXPECT_EQ(mox_line_reader_new(0, 0), nullptr);
    EXPECT_EQ(mox_line_reader_new(0, 1), nullptr);
    EXPECT_EQ(mox_line_reader_new(0, UINT64_MAX), nullptr);
    mox_line_reader *reader = mox_line_reader_new(7, 2);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->fd, 7);
    EXPECT_EQ(reader->size, 2u);
    EXPECT_EQ(reader->avail, 0u);
    EXPECT_EQ(reader->line->capacity, 1000u);
    EXPECT_EQ(reader->cursor, nullptr);
    EXPECT_EQ(reader->own_block, 1);
    EXPECT_EQ(std::string(reader->block, 3), std::string(3, '\0'));
    mox_line_reader_free(reader);
}

TEST(LineReaderReset, StartsTheNewSourceAfresh)
{
    Fd dir(open(moxtest::make_temp_dir().c_str(), O_RDONLY | O_DIRECTORY));
    Fd first(open_file("a1\na2\na3\n"));
    Fd second(open_file("b1\r\nb2"));
    mox_line_reader *reader = mox_line_reader_new(dir.fd, 1000);
    EXPECT_EQ(mox_line_reader_next(reader), nullptr);
    EXPECT_EQ(reader->error, 1);

    mox_line_reader_reset(reader, first.fd);
    EXPECT_EQ(reader->error, 0);
    EXPECT_EQ(reader->eof, 0);
    ASSERT_NE(mox_line_reader_next(reader), nullptr);
    EXPECT_EQ(current(reader), "a1");
    ASSERT_GT(reader->avail, 0u); // the rest of the first source is left

    mox_line_reader_reset(reader, second.fd);
    EXPECT_EQ(reader->avail, 0u);
    EXPECT_EQ(reader->line->length, 0u);
    EXPECT_EQ(std::string(reader->block, reader->size + 1), std::string(reader->size + 1, '\0'));
    EXPECT_EQ(read_all(reader), (Lines{"b1", "b2"}));
    mox_line_reader_free(reader);
}

TEST(LineReaderReset, MemoryToMemory)
{
    std::string one = "x\ny", two = "z\n";
    mox_line_reader *reader = mox_line_reader_new(-1, 1000);
    attach(reader, one.data(), one.size());
    ASSERT_NE(mox_line_reader_next(reader), nullptr);
    mox_line_reader_reset(reader, -1);
    EXPECT_EQ(reader->cursor, one.data()); // untouched until the owner installs
    EXPECT_EQ(reader->avail, 0u);
    attach(reader, two.data(), two.size());
    EXPECT_EQ(read_all(reader), Lines{"z"});
    EXPECT_EQ(one, "x\ny");
    mox_line_reader_free(reader);
}

// Misuse: a reader on a caller's block reset to a descriptor must not read
// into the caller's block.
TEST(LineReaderReset, MemoryToDescriptorLeavesCallersBlock)
{
    const std::string original = "caller's block\n";
    std::string block = original;
    Fd file(open_file("from the file\n"));
    mox_line_reader *reader = mox_line_reader_new(-1, 1000);
    attach(reader, block.data(), block.size());
    mox_line_reader_reset(reader, file.fd);
    EXPECT_EQ(read_all(reader), Lines{"from the file"});
    EXPECT_EQ(block, original);
    mox_line_reader_free(reader);
}

// Released with its own block in either mode, never with a caller's block
// (LeakSanitizer and AddressSanitizer watch both).
TEST(LineReaderFree, ReleasesOnlyItsOwnBlock)
{
    mox_line_reader_free(mox_line_reader_new(-1, 1000));
    mox_line_reader_free(mox_line_reader_new(3, 1000));
    char block[] = "a\nb\n";
    mox_line_reader *reader = mox_line_reader_new(-1, 1000);
    attach(reader, block, 4);
    ASSERT_NE(mox_line_reader_next(reader), nullptr);
    mox_line_reader_free(reader);
}

// Once the line buffer has reached the longest line so far, lines cost no
// allocation; only a longer line grows it.
TEST(LineReaderNext, NoAllocationPerLine)
{
    std::string input = std::string(1700, 'a') + "\n";
    for (int i = 0; i < 200; ++i)
        input += std::string(static_cast<size_t>(i * 37 % 1700), 'b') + (i % 2 ? "\n" : "\r\n");
    input += std::string(2600, 'c') + "\n";

    std::string block = input;
    Fd fd(open_file(input));
    mox_line_reader *readers[] = {mox_line_reader_new(fd.fd, 1000), mox_line_reader_new(-1, 1000)};
    attach(readers[1], block.data(), block.size());
    for (mox_line_reader *reader : readers) {
        ASSERT_NE(mox_line_reader_next(reader), nullptr);
        ASSERT_EQ(reader->line->length, 1700u);
        {
            AllocFailure counter(LONG_MAX);
            for (int i = 0; i < 200; ++i)
                ASSERT_NE(mox_line_reader_next(reader), nullptr);
            EXPECT_EQ(counter.attempts(), 0);
            ASSERT_NE(mox_line_reader_next(reader), nullptr);
            EXPECT_EQ(reader->line->length, 2600u);
            EXPECT_GT(counter.attempts(), 0);
        }
        mox_line_reader_free(reader);
    }
}

// A hostile line of many megabytes arrives 999 bytes at a time.  Growing the
// line by a fixed step per read would copy it thousands of times; the number
// of reallocations has to stay logarithmic in its length.
TEST(LineReaderNext, HugeLineGrowsInFewSteps)
{
    const std::string input = std::string(8 << 20, 'x') + "\n";
    Fd fd(open_file(input));
    mox_line_reader *reader = mox_line_reader_new(fd.fd, 1000);
    ASSERT_NE(reader, nullptr);
    {
        AllocFailure counter(LONG_MAX);
        ASSERT_NE(mox_line_reader_next(reader), nullptr);
        EXPECT_LT(counter.attempts(), 200);
    }
    EXPECT_EQ(reader->line->length, input.size() - 1);
    EXPECT_EQ(mox_line_reader_next(reader), nullptr);
    mox_line_reader_free(reader);
}

TEST(LineReaderAllocFailure, NewLeavesNothing)
{
    std::vector<bool> created;
    moxtest::alloc_sweep([&](long) {
        mox_line_reader *reader = mox_line_reader_new(-1, 1000);
        created.push_back(reader != nullptr);
        mox_line_reader_free(reader);
    });
    ASSERT_GT(created.size(), 1u);
    EXPECT_EQ(created.back(), true);
    created.pop_back();
    EXPECT_EQ(created, std::vector<bool>(created.size(), false));
}

// A line that cannot grow gives NULL with eof clear and consumes nothing: the
// next call goes on where the failed one stopped.
TEST(LineReaderAllocFailure, NextLosesNothing)
{
    const std::string input =
        "short\r\n" + std::string(1500, 'x') + "\r" + "\n" + std::string(2600, 'y') + "\r\nlast";
    const Lines expected = {"short", std::string(1500, 'x'), std::string(2600, 'y'), "last"};
    const std::string path = moxtest::write_temp_file(input);
    for (uint64_t size : {7, 1000}) {
        SCOPED_TRACE(size);
        moxtest::alloc_sweep([&](long) {
            Fd fd(open(path.c_str(), O_RDONLY));
            mox_line_reader *reader = mox_line_reader_new(fd.fd, size);
            if (reader == nullptr)
                return;
            EXPECT_EQ(read_all(reader, true), expected);
            mox_line_reader_free(reader);
        });
    }
    std::string block = input;
    moxtest::alloc_sweep([&](long) {
        mox_line_reader *reader = mox_line_reader_new(-1, 1000);
        if (reader == nullptr)
            return;
        attach(reader, block.data(), block.size());
        EXPECT_EQ(read_all(reader, true), expected);
        mox_line_reader_free(reader);
    });
}

} // namespace
