// Whole-message walks: every tests/data/NAME.eml beside its expected walk log
// NAME.walk (format in support/walk_log.h), and the shipped example
// examples/sample.eml with its log in tests/data/sample.walk, read from memory, from a file,
// through a pipe a byte at a time, through a pipe split at every position,
// and with every byte shifted onto the edge of the 999-byte reads.  A new
// case is two files.  With MOX_UPDATE_WALKS=1 the memory walk rewrites each
// .walk file (read the difference before committing it).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mox.h"
#include "programs.h"
#include "walk_log.h"

namespace {

namespace fs = std::filesystem;
using Log = std::vector<std::string>;

constexpr unsigned kDetail = moxtest::kWalkState | moxtest::kWalkDecoded;
// Far more items than any case has: a walk that does not end stops here.
constexpr size_t kLimit = 100000;

Log walk_parser(mox_parser *parser)
{
    if (!parser)
        return {"begin failed"};
    moxtest::WalkLog log(kDetail, kLimit);
    EXPECT_TRUE(moxtest::walk(parser, log)) << "the walk does not end";
    EXPECT_TRUE(moxtest::exhausted(parser)) << "the parser hands out more after its walk";
    mox_end(parser);
    return log.items();
}

Log walk_memory(const std::string &message)
{
    std::string copy = message;
    mox_block block{copy.data(), copy.size()};
    Log log = walk_parser(mox_begin(MOX_SRC_BUFFER, &block));
    EXPECT_EQ(copy, message) << "the caller's block was written";
    return log;
}

Log walk_fd(int32_t fd)
{
    return walk_parser(mox_begin(MOX_SRC_FD, &fd));
}

// A file in memory, read from its start like a regular file.
Log walk_file(const std::string &message)
{
    int fd = memfd_create("message", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    lseek(fd, 0, SEEK_SET);
    Log log = walk_fd(fd);
    close(fd);
    return log;
}

// Feeds the message through a pipe in the given chunks (the rest in one
// piece), each written only once the reader has taken everything before it,
// so every chunk arrives in reads of its own.
Log walk_pipe(const std::string &message, const std::vector<size_t> &chunks)
{
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    std::atomic<bool> done{false};
    bool cannot_wait = false;
    std::thread writer([&] {
        size_t at = 0;
        for (size_t i = 0; at < message.size(); ++i) {
            size_t n = i < chunks.size() ? chunks[i] : message.size() - at;
            n = std::min(n, message.size() - at);
            for (;;) {
                int queued = 0;
                if (ioctl(fds[1], FIONREAD, &queued) != 0)
                    cannot_wait = true;
                if (done || cannot_wait || queued == 0)
                    break;
                std::this_thread::yield();
            }
            if (done || write(fds[1], message.data() + at, n) != static_cast<ssize_t>(n))
                break;
            at += n;
        }
        close(fds[1]);
    });
    Log log = walk_fd(fds[0]);
    done = true;
    close(fds[0]);
    writer.join();
    EXPECT_FALSE(cannot_wait) << "cannot tell when the pipe is empty: chunks may merge";
    return log;
}

struct WalkCase {
    std::string name; // file name of the message
    std::string message;
    std::string walk_path;
};

std::vector<WalkCase> walk_cases()
{
    const fs::path data = std::string(MOX_SOURCE_DIR) + "/tests/data";
    std::vector<WalkCase> cases;
    for (const fs::path message : moxtest::walk_case_messages()) {
        fs::path walk = data / message.filename();
        walk.replace_extension(".walk");
        cases.push_back(
            {message.filename().string(), moxtest::read_file(message.string()), walk.string()});
    }
    return cases;
}

// The expected log of a case, rewritten from the memory walk first when
// MOX_UPDATE_WALKS is set.
Log expected_log(const WalkCase &c)
{
    const char *update = getenv("MOX_UPDATE_WALKS");
    if (update && *update && std::string(update) != "0") {
        std::ofstream out(c.walk_path, std::ios::binary | std::ios::trunc);
        for (const std::string &item : walk_memory(c.message))
            out << item << "\n";
    }
    if (!fs::exists(c.walk_path)) {
        ADD_FAILURE() << c.walk_path << " is missing (MOX_UPDATE_WALKS=1 writes it)";
        return {};
    }
    Log log;
    std::ifstream in(c.walk_path, std::ios::binary);
    for (std::string item; std::getline(in, item);)
        log.push_back(item);
    return log;
}

TEST(Walk, EveryCaseHasItsLog)
{
    std::vector<WalkCase> cases = walk_cases();
    ASSERT_FALSE(cases.empty()) << "the walk cases in tests/data are missing";
    for (const WalkCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_GT(expected_log(c).size(), 2u);
    }
}

TEST(Walk, FromMemoryAndFromAFile)
{
    for (const WalkCase &c : walk_cases()) {
        SCOPED_TRACE(c.name);
        const Log expected = expected_log(c);
        EXPECT_EQ(walk_memory(c.message), expected);
        EXPECT_EQ(walk_file(c.message), expected);
    }
}

TEST(Walk, PipeDeliveringOneByteAtATime)
{
    for (const WalkCase &c : walk_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk_pipe(c.message, std::vector<size_t>(c.message.size(), 1)), expected_log(c));
    }
}

TEST(Walk, PipeSplitAtEveryPosition)
{
    for (const WalkCase &c : walk_cases()) {
        const Log expected = expected_log(c);
        for (size_t at = 1; at < c.message.size(); ++at) {
            SCOPED_TRACE(c.name + " split at " + std::to_string(at));
            ASSERT_EQ(walk_pipe(c.message, {at}), expected);
        }
    }
}

// Shifts each byte of the message in turn onto the edge of the 999-byte
// reads with a padding header in front, and reads the file by descriptor:
// the walk is the case's own with the padding header first.
TEST(Walk, EveryByteOnTheBlockEdge)
{
    const size_t edge = MOX_READ_BLOCK - 1;
    for (const WalkCase &c : walk_cases()) {
        if (c.message.empty() || c.message[0] == ' ' || c.message[0] == '\t')
            continue; // the padding header would take the first line as its continuation
        const Log expected = expected_log(c);
        for (size_t at = 0; at < c.message.size(); ++at) {
            size_t pad = edge - at % edge;
            if (pad < 8)
                pad += edge;
            const std::string value(pad - 8, 'p');
            moxtest::WalkLog padding;
            padding.header("X-Pad", value, "X-Pad: " + value);
            Log padded_log = padding.items();
            padded_log.insert(padded_log.end(), expected.begin(), expected.end());
            SCOPED_TRACE(c.name + " byte " + std::to_string(at) + " at the edge");
            ASSERT_EQ(walk_file("X-Pad: " + value + "\n" + c.message), padded_log);
        }
    }
}

} // namespace
