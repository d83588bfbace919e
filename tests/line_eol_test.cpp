// How each body line ended, top level and in parts, read from memory, from
// a file and from a pipe that delivers one byte per read (so that a CR and
// its LF arrive in different reads).  The expected line ends are read off
// the message text.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mox.h"
#include "programs.h"

namespace {

using Lines = std::vector<std::pair<std::string, mox_eol>>;

Lines walk(mox_parser *p)
{
    Lines lines;
    while (mox_next_header(p) != nullptr) {
    }
    for (char *line; (line = mox_next_line(p)) != nullptr;)
        lines.emplace_back(std::string(line, mox_line_length(p)), mox_line_eol(p));
    while ((p->content_type & MOX_CT_MULTIPART) && !mox_is_eof(p) && mox_part_begin(p)) {
        while (mox_part_next_header(p) != nullptr) {
        }
        for (char *line; (line = mox_part_next_line(p)) != nullptr;)
            lines.emplace_back(std::string(line, mox_line_length(p)), mox_line_eol(p));
    }
    return lines;
}

Lines from_memory(const std::string &text)
{
    std::string copy = text; // the block must end in NUL
    mox_block block{copy.data(), copy.size()};
    mox_parser *p = mox_begin(MOX_SRC_BUFFER, &block);
    EXPECT_NE(p, nullptr);
    Lines lines = walk(p);
    mox_end(p);
    return lines;
}

Lines from_fd(int fd)
{
    int32_t descriptor = fd;
    mox_parser *p = mox_begin(MOX_SRC_FD, &descriptor);
    EXPECT_NE(p, nullptr);
    Lines lines = walk(p);
    mox_end(p);
    return lines;
}

Lines from_file(const std::string &text)
{
    int fd = open(moxtest::write_temp_file(text).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    Lines lines = from_fd(fd);
    close(fd);
    return lines;
}

Lines from_trickle(const std::string &text)
{
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    std::thread writer([&text, out = ends[1]] {
        for (char c : text)
            if (write(out, &c, 1) != 1)
                break;
        close(out);
    });
    Lines lines = from_fd(ends[0]);
    writer.join();
    close(ends[0]);
    return lines;
}

constexpr mox_eol LF = MOX_EOL_LF, CRLF = MOX_EOL_CRLF, NONE = MOX_EOL_NONE;

TEST(LineEol, EveryLineSaysHowItEnded)
{
    struct Case {
        const char *name;
        std::string text;
        Lines lines;
    };
    const Case cases[] = {
        {"plain, mixed",
         "Subject: x\r\n\r\none\r\ntwo\n\nthree\r\n\r\nlast",
         {{"one", CRLF}, {"two", LF}, {"", LF}, {"three", CRLF}, {"", CRLF}, {"last", NONE}}},
        {"plain, ends in a break", "Subject: x\n\na\r\nb\n", {{"a", CRLF}, {"b", LF}}},
        {"a lone CR stays in its line", "Subject: x\n\na\rb\r\n", {{"a\rb", CRLF}}},
        {"multipart",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\npre\n--b\r\n"
         "Content-Type: text/plain\n\none\r\ntwo\n\r\n--b\n\nz\r\n--b--\r\nepi\n",
         {{"pre", LF}, {"one", CRLF}, {"two", LF}, {"", CRLF}, {"z", CRLF}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(from_memory(c.text), c.lines) << "memory";
        EXPECT_EQ(from_file(c.text), c.lines) << "file";
        EXPECT_EQ(from_trickle(c.text), c.lines) << "pipe, a byte per read";
    }
}

TEST(LineEol, LinesWithTheirBreaksRebuildTheBody)
{
    // Long lines and CR LF pairs on every side of the 1000-byte read block.
    std::string body;
    for (int i = 0; i < 300; ++i)
        body += std::string(static_cast<size_t>(i * 7 % 120), 'x') + (i % 3 ? "\r\n" : "\n");
    body += "tail";
    const std::string text = "Subject: x\n\n" + body;
    for (const Lines &lines : {from_memory(text), from_file(text), from_trickle(text)}) {
        std::string rebuilt;
        for (const auto &[line, eol] : lines)
            rebuilt += line + (eol == CRLF ? "\r\n" : eol == LF ? "\n" : "");
        EXPECT_EQ(rebuilt, body);
    }
}

// Every corpus message that is not multipart: its body, rebuilt from its
// lines and their ends, is the message's bytes after the header block.
TEST(LineEol, CorpusBodiesComeBackByteForByte)
{
    const std::vector<std::string> files = moxtest::corpus_messages();
    if (files.empty())
        GTEST_SKIP() << "message corpus (../shared/corpus) not found";
    int checked = 0;
    for (const std::string &file : files) {
        std::string message = moxtest::read_file(file);
        if (message.empty())
            continue;
        mox_block block{message.data(), message.size()};
        mox_parser *p = mox_begin(MOX_SRC_BUFFER, &block);
        ASSERT_NE(p, nullptr);
        while (mox_next_header(p) != nullptr) {
        }
        // The header block ends at the first empty line.
        size_t end = message.find("\n\n");
        const size_t crlf = message.find("\n\r\n");
        if (crlf != std::string::npos && (end == std::string::npos || crlf < end))
            end = crlf + 1;
        if (!(p->content_type & MOX_CT_MULTIPART) && end != std::string::npos) {
            std::string body;
            for (char *line; (line = mox_next_line(p)) != nullptr;) {
                body.append(line, mox_line_length(p));
                const mox_eol eol = mox_line_eol(p);
                body += eol == MOX_EOL_CRLF ? "\r\n" : eol == MOX_EOL_LF ? "\n" : "";
            }
            EXPECT_EQ(body, message.substr(message.find('\n', end + 1) + 1)) << file;
            ++checked;
        }
        mox_end(p);
    }
    EXPECT_GT(checked, 0);
}

} // namespace
