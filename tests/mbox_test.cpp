/*
 * Tests for the mbox archive reader: each message it hands out is checked against the same bytes
 * parsed on their own. For each table case, the archive is read four ways: from a memory block,
 * from a temporary file descriptor, from a pipe fed one byte per write by a thread, and through a
 * callback that gives at most 7 bytes per call. Every way must produce the same Read records. The
 * calling order is always mox_mbox_next first, then the envelope and offset, then a full walk of
 * the parser, and only then mox_mbox_message_end. Further tests cover empty archives, rejected
 * openings, unread messages passed over, read and allocation failures, and the offsets and sizes
 * Python's mailbox module reports for a corpus archive.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "mox.h"
#include "programs.h"
#include "walk_log.h"

namespace {

using namespace std::string_literals;

// Everything a parser hands out for one message, in order, so that a
// message read from an archive can be compared with the same bytes parsed
// on their own.
std::string walk(mox_parser *p)
{
    moxtest::WalkLog log;
    moxtest::walk(p, log);
    std::string text;
    // Each item gets a trailing newline, so the whole log becomes one string that EXPECT_EQ can
    // compare and print in full.
    for (const std::string &item : log.items())
        text += item + "\n";
    return text;
}

// Builds the reference log for one expected message by parsing its bytes directly, with no archive
// around them.
std::string walk_alone(const std::string &message)
{
    if (message.empty()) {
        // A memory parser refuses an empty block; a descriptor one reads it.
        int fd = open("/dev/null", O_RDONLY);
        mox_parser *p = mox_begin(MOX_SRC_FD, &fd);
        std::string log = walk(p);
        mox_end(p);
        close(fd);
        return log;
    }
    // The parser reads from this local copy, which stays alive until mox_end returns.
    std::string copy = message;
    mox_block block{copy.data(), copy.size()};
    mox_parser *p = mox_begin(MOX_SRC_BUFFER, &block);
    EXPECT_NE(p, nullptr);
    std::string log = walk(p);
    mox_end(p);
    return log;
}

// One record per message handed out by an archive, filled in the order read_all asks for its
// parts.
struct Read {
    std::string envelope; // "(none)" when the source is not an mbox
    // Offset of the message's envelope line in the archive; for the first case this is 0, then 56.
    uint64_t offset;
    std::string log;
    // Set from mox_mbox_message_end after the walk; the test compares it with the length of the
    // expected message bytes.
    uint64_t size;
};

std::vector<Read> read_all(mox_mbox *box)
{
    std::vector<Read> out;
    // A null from mox_mbox_next ends the loop both at the normal end and after a failure, so the
    // failure flag checked below tells the two apart.
    for (mox_parser *p; (p = mox_mbox_next(box)) != nullptr;) {
        uint64_t n = 0;
        const char *env = mox_mbox_envelope(box, &n);
        // The envelope is taken with its returned length n; a null pointer becomes "(none)", as
        // the non-mbox case expects.
        Read r{env ? std::string(env, n) : "(none)", mox_mbox_offset(box), walk(p), 0};
        // Asked only after walk(p) has read the message through.
        r.size = mox_mbox_message_end(box);
        out.push_back(r);
    }
    EXPECT_FALSE(mox_mbox_failed(box));
    return out;
}

std::vector<Read> from_memory(const std::string &archive, int flags)
{
    // An exact-size heap block: a read past its end is reported.
    std::vector<char> bytes(archive.begin(), archive.end());
    mox_mbox *box = mox_mbox_open_memory(bytes.data(), bytes.size(), flags);
    EXPECT_NE(box, nullptr);
    std::vector<Read> out = read_all(box);
    mox_mbox_free(box);
    return out;
}

// Writes the archive to a temporary file and reads it through a descriptor.
std::vector<Read> from_file(const std::string &archive, int flags)
{
    int fd = open(moxtest::write_temp_file(archive).c_str(), O_RDONLY);
    mox_mbox *box = mox_mbox_open_fd(fd, flags);
    std::vector<Read> out = read_all(box);
    mox_mbox_free(box);
    // The test closes the descriptor itself once the box is freed.
    close(fd);
    return out;
}

// A pipe that delivers the archive one byte per write.
std::vector<Read> from_trickle(const std::string &archive, int flags)
{
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    // Writes one byte per call, stops if a write fails, then closes the write end so the reader
    // sees end of input.
    std::thread writer([&] {
        for (char c : archive)
            if (write(ends[1], &c, 1) != 1)
                break;
        close(ends[1]);
    });
    mox_mbox *box = mox_mbox_open_fd(ends[0], flags);
    std::vector<Read> out = read_all(box);
    mox_mbox_free(box);
    // The writer is joined before the read end is closed.
    writer.join();
    close(ends[0]);
    return out;
}

// Read through a callback that hands out a few bytes at a time, fewer than
// asked for (as pread of a part of a file may), and at `fail_at` (when not
// npos) reports a failed read.
struct Chunks {
    // Held by reference, so a Chunks must not outlive the string it reads from.
    const std::string &bytes;
    size_t at = 0;
    // Byte offset at which the next read returns -1 instead of data.
    size_t fail_at = std::string::npos;

    static int64_t read(void *context, char *out, uint64_t n)
    {
        auto *c = static_cast<Chunks *>(context);
        if (c->at == c->fail_at)
            return -1;
        // Takes the smallest of n, 7 and the bytes left; a 20-byte source read with n=4096 gives
        // 7, 7, 6, then 0 at the end.
        size_t take = std::min<size_t>({static_cast<size_t>(n), 7, c->bytes.size() - c->at});
        // Stops each read short of fail_at, so that a read begins exactly there and fails; with
        // fail_at 10 the reads give 7, 3, then -1.
        if (c->fail_at != std::string::npos)
            take = std::min(take, c->fail_at - c->at);
        std::memcpy(out, c->bytes.data() + c->at, take);
        c->at += take;
        return static_cast<int64_t>(take);
    }
};

std::vector<Read> from_callback(const std::string &archive, int flags)
{
    // The Chunks lives on this frame for the whole life of the box, which is freed before return.
    Chunks chunks{archive};
    mox_mbox *box = mox_mbox_open_read(Chunks::read, &chunks, flags);
    EXPECT_NE(box, nullptr);
    std::vector<Read> out = read_all(box);
    mox_mbox_free(box);
    return out;
}

// What one message of a case must look like: the envelope text without its line end, its offset,
// and the bytes after the envelope line without the framing empty line.
struct Expected {
    std::string envelope;
    uint64_t offset;
    std::string message; // the bytes the parser must see
};

struct Case {
    const char *why;
    std::string archive;
    // Either 0 or 1; the cases using 1 expect one '>' removed from lines of the form >+From.
    int flags;
    std::vector<Expected> messages;
};

const std::vector<Case> &cases()
{
    static const std::vector<Case> table = {
        {"two messages, each followed by the framing empty line",
         "From a@x Mon Jan  1 00:00:00 2001\nSubject: one\n\nbody 1\n\n"
         "From b@y Tue Jan  2 00:00:00 2001\nSubject: two\n\nbody 2\n\n",
         0,
         {{"From a@x Mon Jan  1 00:00:00 2001", 0, "Subject: one\n\nbody 1\n"},
          {"From b@y Tue Jan  2 00:00:00 2001", 56, "Subject: two\n\nbody 2\n"}}},
        {"a From line after a non-empty body line still begins a message",
         "From a\nS: 1\n\ntext\nFrom b\nS: 2\n\nmore\n",
         0,
         {{"From a", 0, "S: 1\n\ntext\n"}, {"From b", 18, "S: 2\n\nmore\n"}}},
        {"only one empty line is framing; others belong to the message",
         "From a\nS: 1\n\nx\n\n\n\nFrom b\nS: 2\n",
         0,
         {{"From a", 0, "S: 1\n\nx\n\n\n"}, {"From b", 18, "S: 2\n"}}},
        {"the last message ends without an empty line or a line end",
         "From a\nS: 1\n\nx\nFrom b\nS: 2\n\nno end",
         0,
         {{"From a", 0, "S: 1\n\nx\n"}, {"From b", 15, "S: 2\n\nno end"}}},
        {"CR LF archive: envelope without CR, CR LF framing line dropped",
         "From a\r\nS: 1\r\n\r\nx\r\n\r\nFrom b\r\nS: 2\r\n\r\ny\r\n\r\n",
         0,
         {{"From a", 0, "S: 1\r\n\r\nx\r\n"}, {"From b", 21, "S: 2\r\n\r\ny\r\n"}}},
        {">From quoting kept as it stands without unquoting",
         "From a\nS: 1\n\n>From here\n>>From there\n",
         0,
         {{"From a", 0, "S: 1\n\n>From here\n>>From there\n"}}},
        {"mboxrd unquoting removes one '>' from ^>+From lines only",
         "From a\nS: 1\n\n>From here\n>>From there\n>Fromage\n> From\n>\n>>\nx>From\n",
         1,
         {{"From a", 0, "S: 1\n\nFrom here\n>From there\n>Fromage\n> From\n>\n>>\nx>From\n"}}},
        {"unquoting at the very end of the archive",
         "From a\nS: 1\n\n>>",
         1,
         {{"From a", 0, "S: 1\n\n>>"}}},
        {"an envelope line right after another gives an empty message",
         "From a\nFrom b\nS: 2\n",
         0,
         {{"From a", 0, ""}, {"From b", 7, "S: 2\n"}}},
        {"\"From\" without the space is no envelope line",
         "From a\nS: 1\n\nFrom:x\nFromage\n",
         0,
         {{"From a", 0, "S: 1\n\nFrom:x\nFromage\n"}}},
        {"not an mbox: the whole source is one message, From lines included",
         "Subject: plain\n\nbody\n\nFrom me\n\n",
         1,
         {{"(none)", 0, "Subject: plain\n\nbody\n\nFrom me\n\n"}}},
        {"unquoting, messages with and without quoted lines in turn",
         "From a\nS: 1\n\nplain\n\nFrom b\nS: 2\n\n>From x\n\nFrom c\nS: 3\n\nplain again\n",
         1,
         {{"From a", 0, "S: 1\n\nplain\n"},
          {"From b", 20, "S: 2\n\nFrom x\n"},
          {"From c", 42, "S: 3\n\nplain again\n"}}},
        {"unquoting the first line of a message",
         "From a\n>From x\nS: 1\n\nFrom b\nS: 2\n",
         1,
         {{"From a", 0, "From x\nS: 1\n"}, {"From b", 21, "S: 2\n"}}},
        {"a message larger than an archive's read window between small ones",
         "From a\nS: 1\n\nx\n\nFrom b\nS: big\n\n" + std::string(300000, 'y') +
             "\n\nFrom c\nS: 3\n\nz\n",
         1,
         {{"From a", 0, "S: 1\n\nx\n"},
          {"From b", 16, "S: big\n\n" + std::string(300000, 'y') + "\n"},
          {"From c", 16 + 7 + 8 + 300001 + 1, "S: 3\n\nz\n"}}},
        {"a multipart message inside an archive",
         "From a\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b--\n\n"
         "From c\nS: 2\n",
         0,
         {{"From a", 0, "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b--\n"},
          {"From c", 66, "S: 2\n"}}},
    };
    return table;
}

TEST(Mbox, EveryWayOfReadingSplitsTheSame)
{
    for (const Case &c : cases()) {
        // All four readers run over the same archive and flags, so any difference between them
        // shows up as a mismatch against the same expectation.
        std::vector<Read> ways[] = {from_memory(c.archive, c.flags),
                                    from_file(c.archive, c.flags),
                                    from_trickle(c.archive, c.flags),
                                    from_callback(c.archive, c.flags)};
        const char *names[] = {"memory", "file", "one-byte pipe", "read callback"};
        for (int w = 0; w < 4; ++w) {
            const std::vector<Read> &got = ways[w];
            SCOPED_TRACE(std::string(c.why) + " (" + names[w] + ")");
            // ASSERT returns from the whole test, so a wrong message count also skips the
            // remaining ways and cases.
            ASSERT_EQ(got.size(), c.messages.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].envelope, c.messages[i].envelope) << "message " << i;
                EXPECT_EQ(got[i].offset, c.messages[i].offset) << "message " << i;
                // Comparing walk logs means that framing removal and unquoting must leave exactly
                // the expected bytes for the parser.
                EXPECT_EQ(got[i].log, walk_alone(c.messages[i].message)) << "message " << i;
                // In the unquoting cases, the expected bytes have already lost their '>', so the
                // reported size counts the bytes after unquoting.
                EXPECT_EQ(got[i].size, c.messages[i].message.size()) << "message " << i;
            }
        }
    }
}

TEST(Mbox, EmptyArchiveHoldsNoMessage)
{
    EXPECT_TRUE(from_memory("", 0).empty());
    EXPECT_TRUE(from_file("", 0).empty());
    EXPECT_TRUE(from_trickle("", 0).empty());
    EXPECT_TRUE(from_callback("", 0).empty());
    // A null block of length 0 opens an archive with no messages.
    mox_mbox *box = mox_mbox_open_memory(nullptr, 0, 0);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(mox_mbox_next(box), nullptr);
    EXPECT_EQ(mox_mbox_next(box), nullptr); // the end is final
    mox_mbox_free(box);
    // Opening is refused for a negative descriptor, for a null block with a nonzero length, and
    // for a null callback.
    EXPECT_EQ(mox_mbox_open_fd(-1, 0), nullptr);
    EXPECT_EQ(mox_mbox_open_memory(nullptr, 5, 0), nullptr);
    EXPECT_EQ(mox_mbox_open_read(nullptr, nullptr, 0), nullptr);
}

TEST(Mbox, MessagesLeftUnreadArePassedOver)
{
    // Fifty messages, each with a 3000-byte body line, so most of the archive is body text that
    // the loop never reads.
    std::string archive;
    for (int i = 0; i < 50; ++i)
        archive += "From m" + std::to_string(i) + "\nSubject: " + std::to_string(i) + "\n\n" +
                   std::string(3000, 'x') + "\n\n";
    for (int way = 0; way < 2; ++way) {
        std::vector<char> bytes(archive.begin(), archive.end());
        int fd = way == 0 ? -1 : open(moxtest::write_temp_file(archive).c_str(), O_RDONLY);
        mox_mbox *box = way == 0 ? mox_mbox_open_memory(bytes.data(), bytes.size(), 0)
                                 : mox_mbox_open_fd(fd, 0);
        int count = 0;
        // Odd-numbered messages are left wholly unread and even ones nearly so; mox_mbox_next must
        // pass over the rest itself and still find every envelope.
        for (mox_parser *p; (p = mox_mbox_next(box)) != nullptr; ++count) {
            // Only the first header of every other message is read.
            if (count % 2 == 0) {
                mox_header *h = mox_next_header(p);
                ASSERT_NE(h, nullptr);
                // The first header is Subject, whose value is the message number.
                EXPECT_STREQ(h->value, std::to_string(count).c_str());
            }
            uint64_t n = 0;
            EXPECT_EQ(std::string(mox_mbox_envelope(box, &n)), "From m" + std::to_string(count));
        }
        EXPECT_EQ(count, 50) << (way == 0 ? "memory" : "file");
        mox_mbox_free(box);
        if (fd >= 0)
            close(fd);
    }
}

TEST(Mbox, ReadErrorEndsTheArchiveAndIsReported)
{
    // A directory opens but cannot be read.
    int fd = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    mox_mbox *box = mox_mbox_open_fd(fd, 0);
    EXPECT_EQ(mox_mbox_next(box), nullptr);
    EXPECT_TRUE(mox_mbox_failed(box));
    mox_mbox_free(box);
    close(fd);

    // A callback that fails in the second message: the first comes out
    // whole, then the archive ends and says so.
    const std::string archive = "From a\nS: 1\n\nx\n\nFrom b\nS: 2\n\ny\n";
    Chunks chunks{archive};
    // Offset 23, the start of the second message's header, so the callback returns 7, 7, 7 and 2
    // bytes and then fails.
    chunks.fail_at = archive.find("S: 2");
    box = mox_mbox_open_read(Chunks::read, &chunks, 0);
    ASSERT_NE(box, nullptr);
    ASSERT_NE(mox_mbox_next(box), nullptr);
    // The framing empty line before "From b" is not counted in the first message's size.
    EXPECT_EQ(mox_mbox_message_end(box), 8u); // "S: 1", the empty line, "x"
    EXPECT_FALSE(mox_mbox_failed(box));
    // The second message may or may not be handed out before the failure shows; if it is, none of
    // its bytes were read.
    mox_parser *second = mox_mbox_next(box);
    if (second != nullptr) {
        EXPECT_EQ(mox_mbox_message_end(box), 0u) << "nothing of it could be read";
    }
    EXPECT_EQ(mox_mbox_next(box), nullptr);
    EXPECT_TRUE(mox_mbox_failed(box));
    mox_mbox_free(box);
}

TEST(Mbox, AllocationFailuresEndTheArchiveCleanly)
{
    const std::string archive = "From a\nS: 1\n\nx\n\nFrom b\nS: 2\n\ny\n";
    for (int flags : {0, 1}) {
        for (int way = 0; way < 2; ++way) {
            // For both flag values and both memory and file input, each run of the lambda builds
            // its own box and descriptor and releases them before returning.
            moxtest::alloc_sweep([&](long) {
                std::vector<char> bytes(archive.begin(), archive.end());
                int fd = way == 0 ? -1 : open(moxtest::write_temp_file(archive).c_str(), O_RDONLY);
                mox_mbox *box = way == 0 ? mox_mbox_open_memory(bytes.data(), bytes.size(), flags)
                                         : mox_mbox_open_fd(fd, flags);
                // Either both messages come out whole, or the archive ends
                // early and says so.
                if (box != nullptr) {
                    int count = 0;
                    for (mox_parser *p; (p = mox_mbox_next(box)) != nullptr; ++count)
                        walk(p);
                    EXPECT_TRUE(count == 2 || mox_mbox_failed(box)) << count;
                    mox_mbox_free(box);
                }
                if (fd >= 0)
                    close(fd);
            });
        }
    }
}

// Every corpus message in one archive, each after an envelope line and
// before a framing empty line, split as Python's mailbox module splits it:
// the same envelope offsets and message sizes.
TEST(Mbox, SplitsTheCorpusArchiveAsPythonMailboxDoes)
{
    const std::vector<std::string> files = moxtest::corpus_messages();
    if (files.empty())
        GTEST_SKIP() << "message corpus (../shared/corpus) not found";
    if (std::system("python3 -c 'import mailbox' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with the mailbox module is not available";
    std::string archive;
    for (const std::string &file : files) {
        std::string message = moxtest::read_file(file);
        // Makes sure each message ends in a line end, so the following empty line is a separate
        // framing line.
        if (!message.empty() && message.back() != '\n')
            message += '\n';
        // Each message gets the same envelope line, 49 bytes including its line end.
        archive += "From corpus@example.org Thu Jan  1 00:00:00 1970\n" + message + "\n";
    }
    const std::string path = moxtest::write_temp_file(archive, "corpus.mbox");

    // Python: "offset size" per message, size counted after the envelope line.
    const std::string command = "python3 -c 'import mailbox, sys\n"
                                "box = mailbox.mbox(sys.argv[1], create=False)\n"
                                "box._refresh() if hasattr(box, \"_refresh\") else None\n"
                                "box._generate_toc()\n"
                                "f = open(sys.argv[1], \"rb\")\n"
                                "for k in sorted(box._toc):\n"
                                "    start, stop = box._toc[k]\n"
                                "    f.seek(start); envelope = f.readline()\n"
                                "    print(start, stop - start - len(envelope))\n' '" +
                                path + "'";
    // Python prints one "offset size" line per message, where size counts the bytes after the
    // envelope line.
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string theirs;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        theirs.append(chunk, n);
    // A nonzero status means the Python script failed, and then its output is not compared.
    ASSERT_EQ(pclose(pipe), 0);
    // Python's mailbox drops a bare LF before an envelope line but keeps a
    // CR LF one, which the reader drops as framing too.
    std::istringstream python(theirs);
    std::ostringstream expected;
    for (uint64_t offset, size; python >> offset >> size;) {
        // This works out to the end of the envelope line plus size, which is the first byte after
        // Python's message; at offset 0, the 49-byte envelope and size 100 give 149.
        const uint64_t stop = offset + archive.find('\n', offset) + 1 - offset + size;
        // When the next envelope starts at stop and the message ends in CR LF right after an LF
        // (or is exactly CR LF), that CR LF is the framing line this reader drops, so it is taken
        // off Python's size.
        if (archive.compare(stop, 5, "From ") == 0 && size >= 2 &&
            archive.compare(stop - 2, 2, "\r\n") == 0 && (size == 2 || archive[stop - 3] == '\n'))
            size -= 2;
        expected << offset << ' ' << size << '\n';
    }
    // From here on, Python's output means the adjusted list.
    theirs = expected.str();

    for (int way = 0; way < 2; ++way) {
        std::vector<char> bytes(archive.begin(), archive.end());
        int fd = way == 0 ? -1 : open(path.c_str(), O_RDONLY);
        mox_mbox *box = way == 0 ? mox_mbox_open_memory(bytes.data(), bytes.size(), 0)
                                 : mox_mbox_open_fd(fd, 0);
        std::ostringstream ours;
        // The parser is walked to the end before message_end is asked, just as in read_all.
        for (mox_parser *p; (p = mox_mbox_next(box)) != nullptr;) {
            walk(p);
            ours << mox_mbox_offset(box) << ' ' << mox_mbox_message_end(box) << '\n';
        }
        mox_mbox_free(box);
        if (fd >= 0)
            close(fd);
        // Offsets and sizes are compared as one text, so one missing or extra message fails the
        // whole comparison for that way.
        EXPECT_EQ(ours.str(), theirs) << (way == 0 ? "memory" : "file");
    }
}

} // namespace
