// The MIME part reader: the call-by-call walk of a two-part message, how
// parts end, nested walks, every input path (descriptor, memory, pipes that
// deliver a byte at a time or split anywhere, the 999-byte block edge) and a
// whole walk under allocation failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fail.h"
#include "mox.h"
#include "programs.h"

using namespace std::string_literals;

namespace {

std::string show(const char *text) { return text ? text : "-"; }

std::string stack_of(const mox_parser *parser)
{
    if (!parser->boundaries)
        return "none";
    std::string s;
    for (const mox_boundary *e = parser->boundaries->head->next; e; e = e->next)
        s += std::string(e->text) + "(" + std::to_string(e->depth) + ") ";
    return s + "/" + std::to_string(parser->boundaries->depth);
}

std::string part_state(const mox_parser *parser)
{
    const mox_part *part = parser->part;
    if (!part)
        return "no part";
    return "ct=" + std::to_string(part->content_type) + " ctv=" + show(part->content_type_value) +
           " enc=" + std::to_string(part->encoding) + " disp=" +
           std::to_string(part->disposition) + " file=" + show(part->filename) +
           " depth=" + std::to_string(part->depth) + " end=" + show(part->boundary_line) +
           " stack=" + stack_of(parser) + " eof=" + std::to_string(mox_is_eof(parser));
}

std::string header_item(const char *tag, const mox_parser *parser, const mox_header *header)
{
    if (header->name && header->value)
        return std::string(tag) + ":[" + show(header->raw) + "]";
    // Records that are not headers are handed out too; the line shows what
    // they were made of.
    return std::string(tag) + "-:[" + show(parser->line) + "]";
}

std::string line_item(const char *tag, const mox_parser *parser, const char *line)
{
    return std::string(tag) + ":[" + std::string(line, mox_line_length(parser)) + "]";
}

// Everything the pull interface hands out for one message, in order, with
// the state of the parser and each part at the points that matter.
// `check`, when given, runs after every call.
std::vector<std::string> walk(mox_parser *parser, const std::function<void()> &check = {})
{
    std::vector<std::string> log;
    auto after = [&] {
        if (check)
            check();
    };
    while (mox_header *h = mox_next_header(parser)) {
        log.push_back(header_item("H", parser, h));
        after();
    }
    after();
    while (char *line = mox_next_line(parser)) {
        log.push_back(line_item("L", parser, line));
        after();
    }
    after();
    log.push_back("top: ct=" + std::to_string(parser->content_type) +
                  " ctv=" + show(parser->content_type_value) + " line=" + show(parser->line) +
                  " stack=" + stack_of(parser) + " eof=" + std::to_string(mox_is_eof(parser)));
    for (int parts = 0; !mox_is_eof(parser) && (parser->content_type & MOX_CT_MULTIPART); ++parts) {
        if (parts == 10000) {
            ADD_FAILURE() << "the walk does not end";
            break;
        }
        if (!mox_part_begin(parser)) {
            log.push_back("begin failed");
            after();
            break;
        }
        after();
        log.push_back("P: boundary=" + show(parser->part->boundary) +
                      " depth=" + std::to_string(parser->part->depth));
        while (mox_header *h = mox_part_next_header(parser)) {
            log.push_back(header_item("MH", parser, h));
            after();
        }
        after();
        while (char *line = mox_part_next_line(parser)) {
            log.push_back(line_item("ML", parser, line));
            after();
        }
        after();
        log.push_back("E: " + part_state(parser));
    }
    return log;
}

// Once the walk is over, nothing more comes out of the parser.
void expect_exhausted(mox_parser *parser)
{
    EXPECT_EQ(mox_is_eof(parser), 1);
    EXPECT_EQ(mox_next_line(parser), nullptr);
    EXPECT_EQ(mox_next_header(parser), nullptr);
    if (parser->part) {
        EXPECT_EQ(mox_part_next_line(parser), nullptr);
        EXPECT_EQ(mox_part_next_header(parser), nullptr);
    }
}

std::vector<std::string> walk_memory(std::string message)
{
    mox_block block{message.data(), message.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    if (!parser)
        return {"begin failed"};
    auto log = walk(parser);
    expect_exhausted(parser);
    mox_end(parser);
    return log;
}

std::vector<std::string> walk_fd(int32_t fd)
{
    mox_parser *parser = mox_begin(MOX_SRC_FD, &fd);
    if (!parser)
        return {"begin failed"};
    auto log = walk(parser);
    expect_exhausted(parser);
    mox_end(parser);
    return log;
}

// A file in memory, read from its start like a regular file.
std::vector<std::string> walk_file(const std::string &message)
{
    int fd = memfd_create("message", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    lseek(fd, 0, SEEK_SET);
    auto log = walk_fd(fd);
    close(fd);
    return log;
}

// Feeds the message through a pipe in the given chunks, each written only
// once the reader has taken everything before it, so every chunk arrives
// in reads of its own.
std::vector<std::string> walk_pipe(const std::string &message, const std::vector<size_t> &chunks)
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
    auto log = walk_fd(fds[0]);
    done = true;
    close(fds[0]);
    writer.join();
    EXPECT_FALSE(cannot_wait) << "cannot tell when the pipe is empty: chunks may merge";
    return log;
}

using Log = std::vector<std::string>;

// ---------------------------------------------------------------------------
// The walk of a two-part message, call by call.

const std::string kTwoParts = "Subject: demo\n"
                              "Content-Type: multipart/mixed; boundary=XY\n"
                              "\n"
                              "preamble\n"
                              "--XY\n"
                              "Content-Type: text/plain; name=a.txt\n"
                              "\n"
                              "first\n"
                              "--XY\n"
                              "Content-Type: text/html\n"
                              "Content-Disposition: attachment; filename=b.html\n"
                              "\n"
                              "second\n"
                              "--XY--\n"
                              "epilogue\n";

enum Call { NextHeader, NextLine, PartBegin, PartHeader, PartLine };

struct Step {
    Call call;
    const char *result; // raw header, line, "1"/"0", or nullptr for NULL
    const char *state;  // part_state() afterwards, or nullptr: not checked
};

const Step kTwoPartSteps[] = {
    {NextHeader, "Subject: demo", nullptr},
    {NextHeader, "Content-Type: multipart/mixed; boundary=XY", nullptr},
    {NextHeader, nullptr, nullptr},
    {NextLine, "preamble", nullptr},
    {NextLine, nullptr, nullptr},
    {PartBegin, "1",
     "ct=1 ctv=- enc=1 disp=0 file=- depth=1 end=- stack=XY(1) /1 eof=0"},
    {PartHeader, "Content-Type: text/plain; name=a.txt",
     "ct=1 ctv=text/plain enc=1 disp=0 file=a.txt depth=1 end=- stack=XY(1) /1 eof=0"},
    {PartHeader, nullptr, nullptr},
    {PartLine, "first", "ct=1 ctv=text/plain enc=1 disp=0 file=a.txt depth=1 end=- stack=XY(1) /1 eof=0"},
    {PartLine, nullptr,
     "ct=1 ctv=text/plain enc=1 disp=0 file=a.txt depth=1 end=--XY stack=XY(1) /1 eof=0"},
    {PartBegin, "1", "ct=1 ctv=- enc=1 disp=0 file=- depth=1 end=- stack=XY(1) /1 eof=0"},
    {PartHeader, "Content-Type: text/html",
     "ct=1 ctv=text/html enc=1 disp=0 file=- depth=1 end=- stack=XY(1) /1 eof=0"},
    {PartHeader, "Content-Disposition: attachment; filename=b.html",
     "ct=1 ctv=text/html enc=1 disp=2 file=b.html depth=1 end=- stack=XY(1) /1 eof=0"},
    {PartHeader, nullptr, nullptr},
    {PartLine, "second", nullptr},
    {PartLine, nullptr,
     "ct=1 ctv=text/html enc=1 disp=2 file=b.html depth=-1 end=--XY-- stack=/0 eof=1"},
    {NextLine, nullptr, nullptr},
    {PartLine, nullptr, nullptr},
    {NextHeader, nullptr, nullptr},
};

TEST(PartWalk, TwoPartMessageCallByCall)
{
    std::string message = kTwoParts;
    mox_block block{message.data(), message.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    ASSERT_NE(parser, nullptr);
    int i = 0;
    for (const Step &step : kTwoPartSteps) {
        SCOPED_TRACE("step " + std::to_string(++i));
        std::string got;
        const char *result = nullptr;
        switch (step.call) {
        case NextHeader:
        case PartHeader: {
            mox_header *h =
                step.call == NextHeader ? mox_next_header(parser) : mox_part_next_header(parser);
            result = h ? h->raw : nullptr;
            break;
        }
        case NextLine:
            result = mox_next_line(parser);
            break;
        case PartLine:
            result = mox_part_next_line(parser);
            break;
        case PartBegin:
            got = std::to_string(mox_part_begin(parser));
            result = got.c_str();
            break;
        }
        EXPECT_EQ(show(result), show(step.result));
        if (step.state) {
            EXPECT_EQ(part_state(parser), step.state);
        }
        if (i == 2) {
            EXPECT_EQ(parser->content_type, MOX_CT_MULTIPART);
            EXPECT_STREQ(parser->content_type_value, "multipart/mixed");
            EXPECT_EQ(stack_of(parser), "XY(1) /1");
        }
        if (i == 5) { // the separator stays in line, the stack untouched
            EXPECT_STREQ(parser->line, "--XY");
        }
    }
    // The epilogue was never read.
    EXPECT_STREQ(parser->line, "--XY--");
    mox_end(parser);
}

// ---------------------------------------------------------------------------
// Whole walks: how parts end, nesting, header functions.

struct WalkCase {
    const char *name;
    std::string message;
    Log log;
};

const WalkCase kWalkCases[] = {
    {"two parts",
     kTwoParts,
     {"H:[Subject: demo]", "H:[Content-Type: multipart/mixed; boundary=XY]", "L:[preamble]",
      "top: ct=2 ctv=multipart/mixed line=--XY stack=XY(1) /1 eof=0", "P: boundary=XY depth=1",
      "MH:[Content-Type: text/plain; name=a.txt]", "ML:[first]",
      "E: ct=1 ctv=text/plain enc=1 disp=0 file=a.txt depth=1 end=--XY stack=XY(1) /1 eof=0",
      "P: boundary=XY depth=1", "MH:[Content-Type: text/html]",
      "MH:[Content-Disposition: attachment; filename=b.html]", "ML:[second]",
      "E: ct=1 ctv=text/html enc=1 disp=2 file=b.html depth=-1 end=--XY-- stack=/0 eof=1"}},
    {"nested multipart; outer separator right after the inner closing line",
     "Content-Type: multipart/mixed; boundary=A\n\npre\n--A\n"
     "Content-Type: multipart/alternative; boundary=B\n\n--B\nContent-Type: text/plain\n\n"
     "plain\n--B\nContent-Type: text/html\n\nhtml\n--B--\n--A\n"
     "Content-Type: application/octet-stream; name=x.bin\nContent-Transfer-Encoding: base64\n\n"
     "AAAA\n--A--\nepi\n",
     {"H:[Content-Type: multipart/mixed; boundary=A]", "L:[pre]",
      "top: ct=2 ctv=multipart/mixed line=--A stack=A(1) /1 eof=0", "P: boundary=A depth=1",
      "MH:[Content-Type: multipart/alternative; boundary=B]",
      "E: ct=2 ctv=multipart/alternative enc=1 disp=0 file=- depth=1 end=--B stack=A(1) B(2) "
      "/2 eof=0",
      "P: boundary=B depth=2", "MH:[Content-Type: text/plain]", "ML:[plain]",
      "E: ct=1 ctv=text/plain enc=1 disp=0 file=- depth=2 end=--B stack=A(1) B(2) /2 eof=0",
      "P: boundary=B depth=2", "MH:[Content-Type: text/html]", "ML:[html]",
      "E: ct=1 ctv=text/html enc=1 disp=0 file=- depth=-1 end=--B-- stack=A(1) /1 eof=0",
      "P: boundary=A depth=1", "MH-:[--A]",
      "MH:[Content-Type: application/octet-stream; name=x.bin]",
      "MH:[Content-Transfer-Encoding: base64]", "ML:[AAAA]",
      "E: ct=0 ctv=application/octet-stream enc=2 disp=0 file=x.bin depth=-1 end=--A-- "
      "stack=/0 eof=1"}},
    {"inner closing line followed by an empty line: a part without headers or lines",
     "Content-Type: multipart/mixed; boundary=A\n\n--A\n"
     "Content-Type: multipart/alternative; boundary=B\n\n--B\n\ninner\n--B--\n\n--A--\n",
     {"H:[Content-Type: multipart/mixed; boundary=A]",
      "top: ct=2 ctv=multipart/mixed line=--A stack=A(1) /1 eof=0", "P: boundary=A depth=1",
      "MH:[Content-Type: multipart/alternative; boundary=B]",
      "E: ct=2 ctv=multipart/alternative enc=1 disp=0 file=- depth=1 end=--B stack=A(1) B(2) "
      "/2 eof=0",
      "P: boundary=B depth=2", "ML:[inner]",
      "E: ct=1 ctv=- enc=1 disp=0 file=- depth=-1 end=--B-- stack=A(1) /1 eof=0",
      "P: boundary=A depth=1",
      "E: ct=1 ctv=- enc=1 disp=0 file=- depth=-1 end=--A-- stack=/0 eof=1"}},
    {"outer closing line while the inner boundary is open",
     "Content-Type: multipart/mixed; boundary=A\n\n--A\n"
     "Content-Type: multipart/alternative; boundary=B\n\n--B\n\ninner\n--A\n--A--\n"
     "after outer close\n--B\nContent-Type: text/plain\n\nstill B\n--B\n--B--\nnever\n",
     {"H:[Content-Type: multipart/mixed; boundary=A]",
      "top: ct=2 ctv=multipart/mixed line=--A stack=A(1) /1 eof=0", "P: boundary=A depth=1",
      "MH:[Content-Type: multipart/alternative; boundary=B]",
      "E: ct=2 ctv=multipart/alternative enc=1 disp=0 file=- depth=1 end=--B stack=A(1) B(2) "
      "/2 eof=0",
      "P: boundary=B depth=2", "ML:[inner]", "ML:[--A]",
      "E: ct=1 ctv=- enc=1 disp=0 file=- depth=-1 end=--A-- stack=B(2) /1 eof=0",
      "P: boundary=- depth=-1", "MH-:[after outer close]", "MH-:[--B]",
      "MH:[Content-Type: text/plain]", "ML:[still B]", "ML:[--B]",
      "E: ct=1 ctv=text/plain enc=1 disp=0 file=- depth=-1 end=--B-- stack=/0 eof=1"}},
    {"missing closing line; a part without headers",
     "Content-Type: multipart/mixed; boundary=XY\n\n--XY\nContent-Type: text/plain\n\none\n"
     "--XY\n\ntwo\n",
     {"H:[Content-Type: multipart/mixed; boundary=XY]",
      "top: ct=2 ctv=multipart/mixed line=--XY stack=XY(1) /1 eof=0", "P: boundary=XY depth=1",
      "MH:[Content-Type: text/plain]", "ML:[one]",
      "E: ct=1 ctv=text/plain enc=1 disp=0 file=- depth=1 end=--XY stack=XY(1) /1 eof=0",
      "P: boundary=XY depth=1", "ML:[two]",
      "E: ct=1 ctv=- enc=1 disp=0 file=- depth=1 end=- stack=XY(1) /1 eof=1"}},
    {"message ends in a part's header block",
     "Content-Type: multipart/mixed; boundary=XY\n\n--XY\nContent-Type: text/plain",
     {"H:[Content-Type: multipart/mixed; boundary=XY]",
      "top: ct=2 ctv=multipart/mixed line=--XY stack=XY(1) /1 eof=0", "P: boundary=XY depth=1",
      "MH:[Content-Type: text/plain]",
      "E: ct=1 ctv=text/plain enc=1 disp=0 file=- depth=1 end=- stack=XY(1) /1 eof=1"}},
    {"part header functions: case, repeats, empty values, file name order",
     "Content-Type: multipart/mixed; boundary=XY\n\n--XY\n"
     "content-TYPE: text/plain; name=first.txt\nContent-Type: text/html; name=second.txt\n"
     "Content-Transfer-Encoding: base64\nContent-Transfer-Encoding:   \n"
     "Content-Disposition: attachment; filename=disp.txt\nContent-Disposition:  \n"
     "X-Other: value\n\nbody\n--XY\n"
     "Content-Disposition: inline; filename=d.txt\nContent-Type: text/plain; name=n.txt\n\n"
     "--XY\nCONTENT-TRANSFER-ENCODING: Quoted-Printable\nContent-Type: multipart/related\n\n"
     "--XY\nContent-Type:    \n\n--XY--\n",
     {"H:[Content-Type: multipart/mixed; boundary=XY]",
      "top: ct=2 ctv=multipart/mixed line=--XY stack=XY(1) /1 eof=0", "P: boundary=XY depth=1",
      "MH:[content-TYPE: text/plain; name=first.txt]",
      "MH:[Content-Type: text/html; name=second.txt]", "MH:[Content-Transfer-Encoding: base64]",
      "MH:[Content-Transfer-Encoding:   ]",
      "MH:[Content-Disposition: attachment; filename=disp.txt]", "MH:[Content-Disposition:  ]",
      "MH:[X-Other: value]", "ML:[body]",
      "E: ct=1 ctv=text/html enc=1 disp=0 file=first.txt depth=1 end=--XY stack=XY(1) /1 eof=0",
      "P: boundary=XY depth=1", "MH:[Content-Disposition: inline; filename=d.txt]",
      "MH:[Content-Type: text/plain; name=n.txt]",
      "E: ct=1 ctv=text/plain enc=1 disp=1 file=d.txt depth=1 end=--XY stack=XY(1) /1 eof=0",
      "P: boundary=XY depth=1", "MH:[CONTENT-TRANSFER-ENCODING: Quoted-Printable]",
      "MH:[Content-Type: multipart/related]",
      "E: ct=2 ctv=multipart/related enc=16 disp=0 file=- depth=1 end=--XY stack=XY(1) /1 "
      "eof=0",
      "P: boundary=XY depth=1", "MH:[Content-Type:    ]",
      "E: ct=1 ctv=- enc=1 disp=0 file=- depth=-1 end=--XY-- stack=/0 eof=1"}},
    {"lines that look like boundary lines",
     "Content-Type: multipart/mixed; boundary=XY\n\n--xy\n\n--XY \n--XY-- \n-- XY\n--XYZ\n"
     "-XY\n--XY-\n--xy--\nnever\n",
     {"H:[Content-Type: multipart/mixed; boundary=XY]",
      "top: ct=2 ctv=multipart/mixed line=--xy stack=XY(1) /1 eof=0", "P: boundary=XY depth=1",
      "ML:[--XY ]", "ML:[--XY-- ]", "ML:[-- XY]", "ML:[--XYZ]", "ML:[-XY]", "ML:[--XY-]",
      "E: ct=1 ctv=- enc=1 disp=0 file=- depth=-1 end=--xy-- stack=/0 eof=1"}},
    {"a separator of the outer boundary while the inner one is open is a body line",
     "Content-Type: multipart/mixed; boundary=A\n\n--A\n"
     "Content-Type: multipart/alternative; boundary=B\n\n--B\n\nx\n--A\ny\n--B--\n--A--\n",
     {"H:[Content-Type: multipart/mixed; boundary=A]",
      "top: ct=2 ctv=multipart/mixed line=--A stack=A(1) /1 eof=0", "P: boundary=A depth=1",
      "MH:[Content-Type: multipart/alternative; boundary=B]",
      "E: ct=2 ctv=multipart/alternative enc=1 disp=0 file=- depth=1 end=--B stack=A(1) B(2) "
      "/2 eof=0",
      "P: boundary=B depth=2", "ML:[x]", "ML:[--A]", "ML:[y]",
      "E: ct=1 ctv=- enc=1 disp=0 file=- depth=-1 end=--B-- stack=A(1) /1 eof=0",
      "P: boundary=A depth=1", "MH-:[--A--]",
      "E: ct=1 ctv=- enc=1 disp=0 file=- depth=1 end=- stack=A(1) /1 eof=1"}},
    {"top-level body ends at a closing line: the entry stays",
     "Content-Type: multipart/mixed; boundary=XY\n\npre\n--XY--\nContent-Type: text/plain\n\n"
     "rest\n",
     {"H:[Content-Type: multipart/mixed; boundary=XY]", "L:[pre]",
      "top: ct=2 ctv=multipart/mixed line=--XY-- stack=XY(1) /1 eof=0", "P: boundary=XY depth=1",
      "MH:[Content-Type: text/plain]", "ML:[rest]",
      "E: ct=1 ctv=text/plain enc=1 disp=0 file=- depth=1 end=- stack=XY(1) /1 eof=1"}},
    {"nested multipart reusing its parent's boundary",
     "Content-Type: multipart/mixed; boundary=X\n\n--X\n"
     "Content-Type: multipart/mixed; boundary=X\n\n--X\nContent-Type: text/plain\n\na\n--X--\n"
     "Content-Type: text/plain\n\nb\n--X--\nnever\n",
     {"H:[Content-Type: multipart/mixed; boundary=X]",
      "top: ct=2 ctv=multipart/mixed line=--X stack=X(1) /1 eof=0", "P: boundary=X depth=1",
      "MH:[Content-Type: multipart/mixed; boundary=X]", "ML:[--X]",
      "ML:[Content-Type: text/plain]", "ML:[]", "ML:[a]",
      "E: ct=2 ctv=multipart/mixed enc=1 disp=0 file=- depth=-1 end=--X-- stack=X(2) /1 eof=0",
      "P: boundary=- depth=-1", "MH:[Content-Type: text/plain]", "ML:[b]",
      "E: ct=1 ctv=text/plain enc=1 disp=0 file=- depth=-1 end=--X-- stack=/0 eof=1"}},
    {"part multipart without a boundary parameter is cut by the enclosing boundary",
     "Content-Type: multipart/mixed; boundary=XY\n\n--XY\nContent-Type: multipart/mixed\n\n"
     "--ZZ\n--XY--\n",
     {"H:[Content-Type: multipart/mixed; boundary=XY]",
      "top: ct=2 ctv=multipart/mixed line=--XY stack=XY(1) /1 eof=0", "P: boundary=XY depth=1",
      "MH:[Content-Type: multipart/mixed]", "ML:[--ZZ]",
      "E: ct=2 ctv=multipart/mixed enc=1 disp=0 file=- depth=-1 end=--XY-- stack=/0 eof=1"}},
    {"boundary line holding a NUL byte is a body line",
     "Content-Type: multipart/mixed; boundary=XY\n\n--XY\n\n--XY\0junk\na\0b\n--XY--\n"s,
     {"H:[Content-Type: multipart/mixed; boundary=XY]",
      "top: ct=2 ctv=multipart/mixed line=--XY stack=XY(1) /1 eof=0", "P: boundary=XY depth=1",
      "ML:[--XY\0junk]"s, "ML:[a\0b]"s,
      "E: ct=1 ctv=- enc=1 disp=0 file=- depth=-1 end=--XY-- stack=/0 eof=1"}},
    {"CR LF line ends; last body line without LF",
     "Content-Type: multipart/mixed;\r\n boundary=\"Q R\"\r\n\r\n--Q R\r\n"
     "Content-Type: text/plain\r\n\r\nx\r\n--Q R--\r\n",
     {"H:[Content-Type: multipart/mixed;boundary=\"Q R\"]",
      "top: ct=2 ctv=multipart/mixed line=--Q R stack=Q R(1) /1 eof=0", "P: boundary=Q R depth=1",
      "MH:[Content-Type: text/plain]", "ML:[x]",
      "E: ct=1 ctv=text/plain enc=1 disp=0 file=- depth=-1 end=--Q R-- stack=/0 eof=1"}},
    {"not multipart: lines beginning with -- are body lines",
     "Content-Type: text/plain\n\n--XY\n--XY--\nlast",
     {"H:[Content-Type: text/plain]", "L:[--XY]", "L:[--XY--]", "L:[last]",
      "top: ct=1 ctv=text/plain line=last stack=none eof=1"}},
    {"multipart without a boundary parameter: no stack, every line is a body line",
     "Content-Type: multipart/mixed\n\n--XY\n--XY--\n",
     {"H:[Content-Type: multipart/mixed]", "L:[--XY]", "L:[--XY--]",
      "top: ct=2 ctv=multipart/mixed line=--XY-- stack=none eof=1"}},
};

TEST(PartWalk, Table)
{
    for (const WalkCase &c : kWalkCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk_memory(c.message), c.log);
    }
}

TEST(PartWalk, PartBeginWithoutUsableBoundary)
{
    // No stack at all (not multipart), and a stack emptied by its closing
    // line: the part has no boundary and depth -1.
    for (const char *message : {"Subject: x\n\nbody\n",
                                "Content-Type: multipart/mixed; boundary=XY\n\n--XY\n\n--XY--\n"}) {
        std::string text = message;
        mox_block block{text.data(), text.size()};
        mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
        ASSERT_NE(parser, nullptr);
        while (mox_next_header(parser)) {
        }
        if (parser->boundaries) {
            ASSERT_EQ(mox_next_line(parser), nullptr);
            ASSERT_EQ(mox_part_begin(parser), 1);
            ASSERT_EQ(mox_part_next_header(parser), nullptr);
            ASSERT_EQ(mox_part_next_line(parser), nullptr);
            ASSERT_EQ(parser->boundaries->depth, 0);
        }
        ASSERT_EQ(mox_part_begin(parser), 1);
        EXPECT_EQ(parser->part->depth, -1);
        EXPECT_EQ(parser->part->boundary, nullptr);
        EXPECT_EQ(parser->part->content_type, MOX_CT_TEXT);
        EXPECT_EQ(parser->part->encoding, MOX_ENC_UNSET);
        EXPECT_EQ(parser->part->disposition, MOX_DISP_NONE);
        mox_end(parser);
    }
}

TEST(PartWalk, ReadsWithoutCurrentPartGiveNull)
{
    std::string text = "Content-Type: multipart/mixed; boundary=XY\n\n--XY\nA: b\n\nline\n";
    mox_block block{text.data(), text.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    ASSERT_NE(parser, nullptr);
    while (mox_next_header(parser)) {
    }
    ASSERT_EQ(mox_next_line(parser), nullptr);
    EXPECT_EQ(mox_part_next_header(parser), nullptr);
    EXPECT_EQ(mox_part_next_line(parser), nullptr);
    // Nothing was consumed: the part, once begun, reads its header.
    ASSERT_EQ(mox_part_begin(parser), 1);
    mox_header *h = mox_part_next_header(parser);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->raw, "A: b");
    mox_end(parser);
}

TEST(PartWalk, NestingDeeperThanTheStackNeverWraps)
{
    // 130 nested multiparts: pushes beyond 127 are refused, and their
    // boundaries are then plain body lines.
    const int levels = 130;
    std::string m = "Content-Type: multipart/mixed; boundary=b1\n\n";
    for (int i = 1; i < levels; ++i)
        m += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=b" +
             std::to_string(i + 1) + "\n\n";
    m += "--b" + std::to_string(levels) + "\n\ntext\n";
    for (int i = levels; i >= 1; --i)
        m += "--b" + std::to_string(i) + "--\n";
    mox_block block{m.data(), m.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    ASSERT_NE(parser, nullptr);
    int most = 0;
    std::vector<std::string> lines;
    walk(parser, [&] {
        if (parser->boundaries) {
            most = std::max<int>(most, parser->boundaries->depth);
            ASSERT_GE(parser->boundaries->depth, 0);
        }
        if (parser->part) {
            ASSERT_TRUE(parser->part->depth == -1 ||
                        (parser->part->depth >= 1 && parser->part->depth <= MOX_BOUNDARY_MAX));
        }
    });
    EXPECT_EQ(most, MOX_BOUNDARY_MAX);
    expect_exhausted(parser);
    mox_end(parser);
}

// ---------------------------------------------------------------------------
// Allocation failures of single operations.

TEST(PartAllocation, BeginWithoutRecordOrBoundaryCopy)
{
    std::string text = "Content-Type: multipart/mixed; boundary=XY\n\n--XY\nA: b\n\nx\n";
    mox_block block{text.data(), text.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    ASSERT_NE(parser, nullptr);
    while (mox_next_header(parser)) {
    }
    ASSERT_EQ(mox_next_line(parser), nullptr);
    ASSERT_EQ(mox_part_begin(parser), 1);
    {
        moxtest::AllocFailure failure(1); // the record
        EXPECT_EQ(mox_part_begin(parser), 0);
        EXPECT_EQ(parser->part, nullptr); // the previous part is gone too
    }
    EXPECT_EQ(mox_part_next_header(parser), nullptr);
    EXPECT_EQ(mox_part_next_line(parser), nullptr);
    {
        moxtest::AllocFailure failure(2); // the boundary copy
        ASSERT_EQ(mox_part_begin(parser), 1);
        EXPECT_EQ(parser->part->boundary, nullptr);
        EXPECT_EQ(parser->part->depth, 1);
    }
    // Nothing was consumed meanwhile: the part reads its header.
    mox_header *h = mox_part_next_header(parser);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->raw, "A: b");
    mox_end(parser);
}

TEST(PartAllocation, FailedEndingLineCopyStillEndsThePart)
{
    for (const char *ending : {"--XY", "--XY--"}) {
        SCOPED_TRACE(ending);
        std::string text = "Content-Type: multipart/mixed; boundary=XY\n\n--XY\n\n" +
                           std::string(ending) + "\nafter\n";
        mox_block block{text.data(), text.size()};
        mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
        ASSERT_NE(parser, nullptr);
        while (mox_next_header(parser)) {
        }
        ASSERT_EQ(mox_next_line(parser), nullptr);
        ASSERT_EQ(mox_part_begin(parser), 1);
        ASSERT_EQ(mox_part_next_header(parser), nullptr);
        {
            // The copy kept in `line` reuses the block of the line before,
            // so the copy of the ending line is the first allocation.
            moxtest::AllocFailure failure(1);
            EXPECT_EQ(mox_part_next_line(parser), nullptr);
            EXPECT_TRUE(failure.injected());
        }
        EXPECT_EQ(parser->part->boundary_line, nullptr);
        bool closing = std::string(ending) == "--XY--";
        EXPECT_EQ(parser->part->depth, closing ? -1 : 1);
        EXPECT_EQ(parser->boundaries->depth, closing ? 0 : 1);
        EXPECT_EQ(mox_is_eof(parser), closing ? 1 : 0);
        mox_end(parser);
    }
}

struct HeaderFunctionCase {
    mox_header_action action;
    const char *line;
    const char *expected; // part fields after the call on a new part
};

std::string fields(const mox_part *part)
{
    return "ct=" + std::to_string(part->content_type) + " ctv=" + show(part->content_type_value) +
           " enc=" + std::to_string(part->encoding) + " disp=" +
           std::to_string(part->disposition) + " file=" + show(part->filename);
}

const HeaderFunctionCase kHeaderFunctionCases[] = {
    {mox_part_content_type, "Content-Type: text/html; name=\"a b.txt\"",
     "ct=1 ctv=text/html enc=1 disp=0 file=a b.txt"},
    {mox_part_content_type, "Content-Type: image/png; NAME=p.png; name=q.png",
     "ct=0 ctv=image/png enc=1 disp=0 file=p.png"},
    // The first parameter is the main value, named or not.
    {mox_part_content_type, "Content-Type: ; name=x", "ct=0 ctv=x enc=1 disp=0 file=x"},
    {mox_part_content_type, "Content-Type: text/plain; name=", "ct=1 ctv=text/plain enc=1 disp=0 file=-"},
    {mox_part_transfer_encoding, "Content-Transfer-Encoding: BASE64", "ct=1 ctv=- enc=2 disp=0 file=-"},
    {mox_part_transfer_encoding, "Content-Transfer-Encoding: x-uuencode", "ct=1 ctv=- enc=0 disp=0 file=-"},
    {mox_part_disposition, "Content-Disposition: attachment; filename=f.pdf",
     "ct=1 ctv=- enc=1 disp=2 file=f.pdf"},
    {mox_part_disposition, "Content-Disposition: inline; name=n.txt", "ct=1 ctv=- enc=1 disp=1 file=-"},
    {mox_part_disposition, "Content-Disposition: form-data; filename=\"\"", "ct=1 ctv=- enc=1 disp=1 file=-"},
};

TEST(PartHeaderFunctions, TableAndFailedCopies)
{
    for (const HeaderFunctionCase &c : kHeaderFunctionCases) {
        SCOPED_TRACE(c.line);
        mox_header *header = mox_header_parse(c.line);
        ASSERT_NE(header, nullptr);
        mox_part part{};
        part.content_type = MOX_CT_TEXT;
        part.encoding = MOX_ENC_UNSET;
        c.action(nullptr, header, &part);
        EXPECT_EQ(fields(&part), c.expected);
        // A failed copy leaves that string NULL; the codes are set all the same.
        moxtest::alloc_sweep([&](long k) {
            mox_part p{};
            p.content_type = MOX_CT_TEXT;
            p.encoding = MOX_ENC_UNSET;
            c.action(nullptr, header, &p);
            EXPECT_EQ(p.content_type, part.content_type) << k;
            EXPECT_EQ(p.encoding, part.encoding) << k;
            EXPECT_EQ(p.disposition, part.disposition) << k;
            if (p.content_type_value) {
                EXPECT_STREQ(p.content_type_value, part.content_type_value) << k;
            }
            if (p.filename) {
                EXPECT_STREQ(p.filename, part.filename) << k;
            }
            free(p.content_type_value);
            free(p.filename);
        });
        free(part.content_type_value);
        free(part.filename);
        mox_header_free(header);
    }
}

// ---------------------------------------------------------------------------
// Every input path gives the same items.

std::vector<std::pair<std::string, std::string>> fixtures()
{
    std::vector<std::pair<std::string, std::string>> all;
    for (const WalkCase &c : kWalkCases)
        all.emplace_back(c.name, c.message);
    std::string dir = std::string(MOX_SOURCE_DIR) + "/tests/data";
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".eml")
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    for (const auto &f : files)
        all.emplace_back(f, moxtest::read_file(f));
    all.emplace_back("sample", moxtest::read_file(std::string(MOX_SOURCE_DIR) + "/examples/sample.eml"));
    return all;
}

TEST(PartWalkInput, DescriptorAndMemoryAgree)
{
    for (const auto &[name, message] : fixtures()) {
        SCOPED_TRACE(name);
        Log memory = walk_memory(message);
        ASSERT_GT(memory.size(), 1u);
        EXPECT_EQ(walk_file(message), memory);
    }
}

TEST(PartWalkInput, PipeDeliveringOneByteAtATime)
{
    for (const auto &[name, message] : fixtures()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(walk_pipe(message, std::vector<size_t>(message.size(), 1)),
                  walk_memory(message));
    }
}

TEST(PartWalkInput, PipeSplitAtEveryPosition)
{
    for (const auto &[name, message] : fixtures()) {
        Log memory = walk_memory(message);
        for (size_t at = 1; at < message.size(); ++at) {
            SCOPED_TRACE(name + " split at " + std::to_string(at));
            ASSERT_EQ(walk_pipe(message, {at}), memory);
        }
    }
}

// Shifts each byte of the message in turn onto the edge of the 999-byte
// reads with a padding header, and reads the file by descriptor.
TEST(PartWalkInput, EveryByteOnTheBlockEdge)
{
    const size_t edge = MOX_READ_BLOCK - 1;
    for (const auto &[name, message] : fixtures()) {
        for (size_t at = 0; at < message.size(); ++at) {
            size_t pad = edge - at % edge;
            if (pad < 8)
                pad += edge;
            std::string padded = "X-Pad: " + std::string(pad - 8, 'p') + "\n" + message;
            SCOPED_TRACE(name + " byte " + std::to_string(at) + " at the edge");
            ASSERT_EQ(walk_file(padded), walk_memory(padded));
        }
    }
}

// The boundary line itself split across two reads, CR and LF apart.
TEST(PartWalkInput, CrLfAndBoundaryAcrossReads)
{
    std::string body = "Content-Type: multipart/mixed; boundary=XY\r\n\r\n--XY\r\n\r\nx\r\n"
                       "--XY--\r\n";
    Log expected = {"H:[Content-Type: multipart/mixed; boundary=XY]",
                    "top: ct=2 ctv=multipart/mixed line=--XY stack=XY(1) /1 eof=0",
                    "P: boundary=XY depth=1", "ML:[x]",
                    "E: ct=1 ctv=- enc=1 disp=0 file=- depth=-1 end=--XY-- stack=/0 eof=1"};
    for (size_t at = 1; at < body.size(); ++at) {
        SCOPED_TRACE("split at " + std::to_string(at));
        ASSERT_EQ(walk_pipe(body, {at}), expected);
    }
}

// ---------------------------------------------------------------------------
// Allocation failure across a whole walk of a nested message.

// Every physical line of the message, and every logical line that the
// unfolder could build starting at any of them.
std::set<std::string> message_lines(const std::string &message)
{
    std::vector<std::string> physical;
    size_t start = 0;
    while (start < message.size()) {
        size_t lf = message.find('\n', start);
        size_t end = lf == std::string::npos ? message.size() : lf;
        std::string line = message.substr(start, end - start);
        if (!line.empty() && line.back() == '\r' && lf != std::string::npos)
            line.pop_back();
        physical.push_back(line);
        start = end + 1;
    }
    std::set<std::string> lines(physical.begin(), physical.end());
    for (size_t i = 0; i < physical.size(); ++i) {
        std::string logical = physical[i][0] == ' ' || physical[i][0] == '\t'
                                  ? physical[i].substr(1)
                                  : physical[i];
        for (size_t j = i + 1;
             j < physical.size() && (physical[j][0] == ' ' || physical[j][0] == '\t'); ++j)
            logical += physical[j].substr(1);
        lines.insert(logical);
    }
    return lines;
}

// One walk with some allocation failing: whatever comes out is a line of
// the message, the copy in `line` is such a line or NULL, a part that could
// not be begun is absent, the walk ends, and the caller's block is left
// as it was.
Log checked_walk(const std::string &message, bool by_descriptor, long k)
{
    const std::set<std::string> lines = message_lines(message);
    std::string copy = message;
    mox_block block{copy.data(), copy.size()};
    int32_t fd = -1;
    std::string path;
    if (by_descriptor) {
        path = moxtest::write_temp_file(message);
        fd = open(path.c_str(), O_RDONLY);
    }
    mox_parser *parser =
        by_descriptor ? mox_begin(MOX_SRC_FD, &fd) : mox_begin(MOX_SRC_BUFFER, &block);
    Log log = {"begin failed"};
    if (parser) {
        long calls = 0;
        log = walk(parser, [&] {
            ASSERT_LT(++calls, 1000) << "walk does not end with allocation " << k << " failing";
            if (parser->line) {
                EXPECT_TRUE(lines.count(parser->line)) << "k=" << k << ": " << parser->line;
            }
        });
        for (const std::string &item : log) {
            size_t open_bracket = item.find(":[");
            // A record that is not a header shows `line`, which may be NULL.
            if (open_bracket != std::string::npos && item.back() == ']' &&
                item.find("-:[-]") == std::string::npos) {
                std::string text = item.substr(open_bracket + 2, item.size() - open_bracket - 3);
                EXPECT_TRUE(lines.count(text)) << "k=" << k << ": " << item;
            }
            if (item == "begin failed") {
                EXPECT_EQ(parser->part, nullptr) << "k=" << k;
            }
        }
        mox_end(parser);
    }
    if (fd >= 0)
        close(fd);
    EXPECT_EQ(copy, message) << "the caller's block was written";
    if (!path.empty())
        std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    return log;
}

// A part line too long for the memory left must end the input, as it does at
// the top level: otherwise every walk loop begins part after part on the same
// unread bytes and never ends.
TEST(PartWalkAllocation, LineThatCannotBeHeldEndsTheWalk)
{
    const std::string message = "Content-Type: multipart/mixed; boundary=XY\n\n--XY\nA: b\n\n" +
                                std::string(200000, 'a') + "\nafter\n--XY\nB: c\n\nlast\n--XY--\n";
    Log log;
    {
        moxtest::AllocFailure failure(moxtest::AllocFailure::SizeLimit{100000});
        log = walk_memory(message);
        EXPECT_TRUE(failure.injected());
    }
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().rfind("E: ", 0), 0u) << log.back();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string &item) { return item.rfind("P:", 0) == 0; }),
              1);
}

TEST(PartWalkAllocation, NestedWalkUnderEveryFailure)
{
    const std::string message =
        moxtest::read_file(std::string(MOX_SOURCE_DIR) + "/examples/sample.eml");
    const Log clean = walk_memory(message);
    for (bool by_descriptor : {false, true}) {
        SCOPED_TRACE(by_descriptor ? "descriptor" : "memory");
        Log last;
        long runs = moxtest::alloc_sweep(
            [&](long k) { last = checked_walk(message, by_descriptor, k); });
        // The last run is the one without a failure: the full walk.
        EXPECT_EQ(last, clean);
        // A walk allocates for every line it hands out, so the sweep is long.
        EXPECT_GT(runs, 100);
    }
}

} // namespace
