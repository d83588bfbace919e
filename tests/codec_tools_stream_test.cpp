// b64decode and qpdecode on a regular file read it twice (check, then decode
// while writing) and hold nothing but a block; from a pipe they hold the
// output until the input ends.  Both ways must give the same bytes and
// status; the quick answers that skip decoding in the check must agree with
// the line decoders; and a file that changes between the readings must not
// pass for a decoded one.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/line_codecs.h"
#include "mox.h"
#include "programs.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using moxtest::RunResult;
using moxtest::write_temp_file;
using namespace std::string_literals;

std::string repeat(const std::string &s, size_t times)
{
    std::string r;
    r.reserve(s.size() * times);
    for (size_t i = 0; i < times; ++i)
        r += s;
    return r;
}

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

// base64 of bytes in lines of `width` symbols ended by `eol`.
std::string base64_lines(const std::string &bytes, size_t width, const std::string &eol)
{
    mox_buffer *in = mox_buffer_new();
    mox_buffer *out = mox_buffer_new();
    EXPECT_EQ(mox_buffer_append(in, bytes.data(), bytes.size()), 1);
    EXPECT_EQ(mox_base64_encode(out, in), 1);
    std::string flat;
    for (uint64_t i = 0; i < out->length; ++i)
        if (out->data[i] != '\r' && out->data[i] != '\n')
            flat += out->data[i];
    mox_buffer_free(in);
    mox_buffer_free(out);
    std::string text;
    for (size_t at = 0; at < flat.size(); at += width)
        text += flat.substr(at, width) + eol;
    return text;
}

struct ToolCase {
    const char *name;
    std::string input;
    int status;
    std::string out; // what both ways must give
};

// Inputs several read blocks (256 KiB) long, so that the check and the
// decoding each cross block ends with a line cut in two, and failures stand
// far past the first block, where a decoder that wrote as it went would
// have written already.
std::vector<ToolCase> b64_cases()
{
    const std::string bytes = random_bytes(900000, 7);
    const std::string lf = base64_lines(bytes, 76, "\n");
    const std::string crlf = base64_lines(bytes, 76, "\r\n");
    const size_t middle = lf.find('\n', lf.size() / 2) + 1;
    std::string padded; // "=" on every line: none of it goes through the quick check
    std::string padded_out;
    for (int i = 0; i < 30000; ++i) {
        padded += "TWFu TQ==\r\n";
        padded_out += "ManM";
    }
    return {
        {"76 columns, LF", lf, 0, bytes},
        {"76 columns, CR LF", crlf, 0, bytes},
        {"64 columns, blanks and stray bytes", base64_lines(bytes, 64, " \t-\xff\r\n"), 0, bytes},
        {"one line longer than a block", base64_lines(bytes, bytes.size() * 2, ""), 0, bytes},
        {"padding on every line", padded, 0, padded_out},
        {"a NUL in the middle",
         lf.substr(0, middle) + "TWFu\0TW\n"s + lf.substr(middle),
         0,
         bytes.substr(0, middle / 77 * 57) + "Man" + bytes.substr(middle / 77 * 57)},
        // Lines longer than a block are read in pieces.
        {"a long line with padding, then more than a block of junk",
         repeat("TWFu", 100000) + "TQ==" + repeat("junk ", 100000) + "\nTWFu\n",
         0,
         repeat("Man", 100000) + "MMan"},
        {"a long line cut by a NUL, more than a block after it",
         repeat("TWFu", 100000) + "\0"s + repeat("x=", 200000) + "\nTWFu\n",
         0,
         repeat("Man", 100000) + "Man"},
        {"a long line of blanks with few symbols",
         repeat(" ", 300000) + "TWFu" + repeat(" \t", 200000) + "TWFu\r\n",
         0,
         "ManMan"},
        {"a long line with a symbol too many",
         repeat("TWFu", 200000) + "T\nTWFu\n",
         1,
         "Error decoding\n"},
        {"a long line with a lone symbol before padding",
         repeat("TWFu", 200000) + "T=" + repeat("x", 300000) + "\n",
         1,
         "Error decoding\n"},
        {"empty", "", 0, ""},
        {"blank lines only", repeat("\r\n", 300000), 0, ""},
        {"a line cut short in the middle",
         lf.substr(0, middle) + "TWF\n" + lf.substr(middle),
         1,
         "Error decoding\n"},
        {"a lone symbol before padding in the middle",
         lf.substr(0, middle) + "T=\n" + lf.substr(middle),
         1,
         "Error decoding\n"},
        {"trailing garbage", lf + "TWFuT", 1, "Error decoding\n"},
        {"a cut line after the padding lines", padded + "TW\r\n", 1, "Error decoding\n"},
    };
}

std::vector<ToolCase> qp_cases()
{
    std::string text, decoded;
    size_t middle = 0, decoded_middle = 0; // the same line end in both
    for (int i = 0; i < 20000; ++i) {
        if (i == 10000) {
            middle = text.size();
            decoded_middle = decoded.size();
        }
        text += "caf=C3=A9 number " + std::to_string(i) + " with a soft=\r\n break=3D\r\n";
        decoded += "caf\xc3\xa9 number " + std::to_string(i) + " with a soft break=\r\n";
    }
    return {
        {"CR LF lines", text, 0, decoded},
        {"a NUL inside a line in the middle",
         text.substr(0, middle) + "kept\0dropped=\n"s + text.substr(middle),
         0,
         decoded.substr(0, decoded_middle) + "kept" + decoded.substr(decoded_middle)},
        {"one line longer than a block",
         repeat("=41b", 200000) + "\n",
         0,
         repeat("Ab", 200000) + "\n"},
        {"soft line breaks before lines that begin with a line end",
         repeat("soft=\n\nnext=\n\r\nx\n", 30000),
         0,
         repeat("soft\nnext\r\nx\n", 30000)},
        // Lines longer than a block are read in pieces, never cutting an
        // escape or a soft break from the byte it looks at.
        {"a long line of soft breaks inside it",
         repeat("a=\rb=41=\r\r", 100000) + "\n",
         0,
         repeat("abA", 100000) + "\n"},
        {"a long line ending in a soft break",
         repeat("x=3D", 100000) + "=\ny\n",
         0,
         repeat("x=", 100000) + "y\n"},
        {"a long line cut by a NUL, more than a block after it",
         repeat("=41", 100000) + "\0"s + repeat("=4", 300000) + "\nend\n",
         0,
         repeat("A", 100000) + "end\n"},
        {"a long last line ending in half an escape",
         repeat("=41", 200000) + "=4",
         1,
         "Error decoding\n"},
        {"empty", "", 0, ""},
        {"an escape cut by a NUL in the middle",
         text.substr(0, middle) + "cut=4\0\n"s + text.substr(middle),
         1,
         "Error decoding\n"},
        {"trailing garbage", text + "end=", 1, "Error decoding\n"},
        {"trailing half escape", text + "end=4", 1, "Error decoding\n"},
    };
}

void check_both_ways(const char *tool, const ToolCase &c)
{
    SCOPED_TRACE(std::string(tool) + ": " + c.name);
    const std::string file = write_temp_file(c.input);
    RunResult from_file = moxtest::run_program(tool, {file});
    RunResult from_pipe =
        moxtest::run_shell("cat '" + file + "' | '" + moxtest::program_path(tool) + "' /dev/stdin");
    EXPECT_EQ(from_file.status, c.status);
    EXPECT_EQ(from_pipe.status, c.status);
    EXPECT_TRUE(from_file.out == c.out) << "file: " << from_file.out.size() << " bytes, want "
                                        << c.out.size() << ": " << from_file.out.substr(0, 100);
    EXPECT_TRUE(from_pipe.out == c.out) << "pipe: " << from_pipe.out.size() << " bytes, want "
                                        << c.out.size() << ": " << from_pipe.out.substr(0, 100);
    EXPECT_EQ(from_file.err, "");
}

TEST(CodecToolsStream, FileAndPipeAgree)
{
    for (const ToolCase &c : b64_cases())
        check_both_ways("b64decode", c);
    for (const ToolCase &c : qp_cases())
        check_both_ways("qpdecode", c);
}

// The quick check against the line decoder: every line of the run it
// vouches for decodes, the run ends at a line end, and the run decoded in
// one go gives the bytes of its lines decoded one by one.  Lines are drawn
// from few bytes, mostly symbols, at every offset against the 16-byte
// chunks of the quick check.
TEST(CodecToolsStream, QuickCheckAgreesWithLineDecoders)
{
    const std::string b64_bytes = "AAAAAAAAzz++//09 \r\t-=\0\xff"s;
    const std::string qp_bytes = "aaaaaa==3D \r\r\t\0\xff"s;
    mox_base64_table table;
    mox_base64_init(&table);
    programs::Base64Lines base64;
    programs::QpLines qp;
    mox_buffer *one = mox_buffer_new();
    mox_buffer *all = mox_buffer_new();
    size_t vouched_lines = 0, lines_seen = 0;
    for (unsigned seed = 0; seed < 3000; ++seed) {
        std::mt19937 gen(seed);
        const bool b64 = seed % 2 == 0;
        const std::string &alphabet = b64 ? b64_bytes : qp_bytes;
        std::string text;
        const int lines = 1 + static_cast<int>(gen() % 8);
        for (int l = 0; l < lines; ++l) {
            // Mostly lines of whole groups, to be vouched for.
            size_t length = gen() % 3 == 0 ? gen() % 40 : 4 * (gen() % 10);
            for (size_t i = 0; i < length; ++i) {
                bool plain = gen() % 8 != 0;
                text += plain ? "QUJD"[gen() % 4] : alphabet[gen() % alphabet.size()];
            }
            text += "\n";
        }
        if (gen() % 2 == 0)
            text += "TW"; // a last line without LF is never vouched for
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + text);

        size_t run = b64 ? base64.sound_lines(text.data(), text.size())
                         : qp.sound_lines(text.data(), text.size());
        ASSERT_LE(run, text.size());
        ASSERT_TRUE(run == 0 || text[run - 1] == '\n');
        mox_buffer_clear(one);
        for (size_t at = 0; at < run;) {
            size_t next = text.find('\n', at) + 1;
            const std::string line = text.substr(at, next - at);
            int decoded = b64 ? mox_base64_decode(&table, one, line.c_str())
                              : mox_qp_decode(one, line.c_str());
            EXPECT_EQ(decoded, 1) << "vouched for a line that fails: " << line;
            ++vouched_lines;
            at = next;
        }
        lines_seen += static_cast<size_t>(lines);
        // decode_run may take less than the vouched run (never more), and
        // its bytes are those of the lines it took.
        mox_buffer_clear(all);
        bool failed = false;
        size_t took = b64 ? base64.decode_run(all, text.data(), text.size(), failed)
                          : qp.decode_run(all, text.data(), text.size(), failed);
        EXPECT_FALSE(failed);
        ASSERT_LE(took, run);
        ASSERT_TRUE(took == 0 || text[took - 1] == '\n');
        mox_buffer_clear(one);
        for (size_t at = 0; at < took;) {
            size_t next = text.find('\n', at) + 1;
            const std::string line = text.substr(at, next - at);
            if (b64)
                mox_base64_decode(&table, one, line.c_str());
            else
                mox_qp_decode(one, line.c_str());
            at = next;
        }
        EXPECT_EQ(std::string(all->data ? all->data : "", all->length),
                  std::string(one->data ? one->data : "", one->length));
        if (b64) {
            EXPECT_EQ(took, run);
        }
    }
    mox_buffer_free(one);
    mox_buffer_free(all);
    // Not a vacuous pass: a good share of the lines was vouched for.
    EXPECT_GT(vouched_lines, lines_seen / 4);
}

// A line too long to hold is decoded in pieces: the piece, then the rest as
// a line of its own, give the line's bytes and status; or the piece decides
// the line whole.  Lines of few bytes, cut at every place.
TEST(CodecToolsStream, PiecesAgreeWithWholeLines)
{
    const std::string b64_bytes = "QUJDQUJD+/ \r\t-=\0"s;
    const std::string qp_bytes = "ab=3D=\r\r\t\0"s;
    mox_base64_table table;
    mox_base64_init(&table);
    programs::Base64Lines base64;
    programs::QpLines qp;
    mox_buffer *whole = mox_buffer_new();
    mox_buffer *pieces = mox_buffer_new();
    size_t cut = 0, decided = 0;
    for (unsigned seed = 0; seed < 4000; ++seed) {
        std::mt19937 gen(seed);
        const bool b64 = seed % 2 == 0;
        const std::string &alphabet = b64 ? b64_bytes : qp_bytes;
        std::string line(gen() % 24, ' ');
        for (char &c : line)
            c = alphabet[gen() % alphabet.size()];
        line += "\n";
        const size_t n = gen() % line.size(); // the piece never holds the LF
        SCOPED_TRACE("seed " + std::to_string(seed) + ", piece of " + std::to_string(n) + ": " +
                     line);
        auto decode = [&](mox_buffer *out, const std::string &text) {
            return b64 ? mox_base64_decode(&table, out, text.c_str())
                       : mox_qp_decode(out, text.c_str());
        };
        mox_buffer_clear(whole);
        mox_buffer_clear(pieces);
        const int want = decode(whole, line);
        std::string held = line.substr(0, n); // what the reader holds, and a byte to spare
        held.push_back('?');
        size_t taken = 0;
        bool rest_ignored = false;
        int got = b64 ? base64.piece(pieces, held.data(), n, taken, rest_ignored)
                      : qp.piece(pieces, held.data(), n, taken, rest_ignored);
        EXPECT_EQ(held, line.substr(0, n) + "?") << "the bytes were changed";
        ASSERT_LE(taken, n);
        if (rest_ignored) {
            ++decided;
            EXPECT_EQ(got, want);
        } else {
            cut += taken != 0;
            EXPECT_EQ(got, 1);
            EXPECT_EQ(decode(pieces, line.substr(taken)), want);
        }
        EXPECT_EQ(std::string(pieces->data ? pieces->data : "", pieces->length),
                  std::string(whole->data ? whole->data : "", whole->length));
    }
    mox_buffer_free(whole);
    mox_buffer_free(pieces);
    EXPECT_GT(cut, 400u);
    EXPECT_GT(decided, 400u);
}

// A child decoding `file` with its standard output on a pipe that the test
// reads when it likes.
struct Child {
    pid_t pid = -1;
    int out = -1; // read end of its standard output

    Child(const char *tool, const std::string &file)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        const std::string path = moxtest::program_path(tool);
        char *argv[] = {
            const_cast<char *>(path.c_str()), const_cast<char *>(file.c_str()), nullptr};
        if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out = fds[0];
    }

    // Waits until the pipe holds `bytes` unread (the child is then stuck in
    // a write); false when the child ended first.
    bool wait_for_full_pipe(int bytes)
    {
        for (;;) {
            int unread = 0;
            if (ioctl(out, FIONREAD, &unread) == 0 && unread >= bytes)
                return true;
            if (waitpid(pid, nullptr, WNOHANG) != 0)
                return false;
            usleep(1000);
        }
    }

    // Where the child stands in `file`: the offset of its descriptor on it.
    long long offset_in(const std::string &file)
    {
        const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        for (const auto &entry : fs::directory_iterator(dir)) {
            std::error_code ec;
            if (fs::read_symlink(entry.path(), ec) != file)
                continue;
            FILE *info = std::fopen(
                ("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string())
                    .c_str(),
                "r");
            long long pos = -1;
            if (info != nullptr) {
                if (std::fscanf(info, "pos: %lld", &pos) != 1)
                    pos = -1;
                std::fclose(info);
            }
            return pos;
        }
        return -1;
    }

    // Everything it writes until it ends, and its exit status.
    RunResult finish()
    {
        RunResult r;
        char buffer[65536];
        ssize_t n;
        while ((n = read(out, buffer, sizeof buffer)) > 0)
            r.out.append(buffer, static_cast<size_t>(n));
        close(out);
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }
};

// The pipe's default capacity: a child that writes more is stuck.
constexpr int kPipeBytes = 65536;

// A valid file's output comes while the file is read the second time, not
// after the whole file is in memory: when the output pipe is full, the
// decoder stands early in the file.
TEST(CodecToolsStream, ValidFileIsWrittenWhileRead)
{
    if (!fs::exists("/proc/self/fdinfo"))
        GTEST_SKIP() << "no /proc: cannot see where the decoder stands";
    const std::string bytes = random_bytes(3000000, 11);
    std::string qp_text, qp_out;
    for (int i = 0; i < 100000; ++i) {
        qp_text += "line=20" + std::to_string(i) + "=\r\n=3D\n";
        qp_out += "line " + std::to_string(i) + "=\n";
    }
    const std::pair<const char *, std::pair<std::string, std::string>> runs[] = {
        {"b64decode", {base64_lines(bytes, 76, "\r\n"), bytes}},
        {"b64decode", {base64_lines(bytes, bytes.size() * 2, ""), bytes}}, // one line
        {"qpdecode", {qp_text, qp_out}},
    };
    for (const auto &[tool, io] : runs) {
        SCOPED_TRACE(tool);
        const std::string file = fs::canonical(write_temp_file(io.first)).string();
        Child child(tool, file);
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(child.wait_for_full_pipe(kPipeBytes));
        long long pos = child.offset_in(file);
        EXPECT_GE(pos, 0);
        EXPECT_LT(pos, static_cast<long long>(io.first.size()) / 2);
        RunResult r = child.finish();
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out == io.second) << r.out.size() << " bytes, want " << io.second.size();
    }
}

// The file changes while its output is being written: the decoder must not
// end with status 0 as if it had written the file's output, and says so.
TEST(CodecToolsStream, FileChangedBetweenReadings)
{
    if (!fs::exists("/proc/self/fdinfo"))
        GTEST_SKIP() << "no /proc: cannot see where the decoder stands";
    const std::string bytes = random_bytes(3000000, 13);
    const std::string text = base64_lines(bytes, 76, "\n");
    const std::string qp_text = repeat("caf=C3=A9 au lait=\n =3D\n", 150000);
    struct Change {
        const char *name;
        const char *tool;
        std::string text;
        void (*change)(const std::string &file, size_t size);
    };
    const Change changes[] = {
        {"cut to half",
         "b64decode",
         text,
         [](const std::string &file, size_t size) { fs::resize_file(file, size / 2); }},
        {"grown by a valid line",
         "b64decode",
         text,
         [](const std::string &file, size_t) {
             FILE *f = std::fopen(file.c_str(), "ab");
             std::fputs("TWFu\n", f);
             std::fclose(f);
         }},
        {"a line near the end broken in place",
         "b64decode",
         text,
         [](const std::string &file, size_t size) {
             FILE *f = std::fopen(file.c_str(), "r+b");
             std::fseek(f, static_cast<long>(size - 40), SEEK_SET);
             std::fputs("!!!", f);
             std::fclose(f);
         }},
        {"cut to half",
         "qpdecode",
         qp_text,
         [](const std::string &file, size_t size) { fs::resize_file(file, size / 2); }},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(std::string(c.tool) + ", " + c.name);
        const std::string file = fs::canonical(write_temp_file(c.text)).string();
        Child child(c.tool, file);
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(child.wait_for_full_pipe(kPipeBytes));
        c.change(file, c.text.size());
        RunResult r = child.finish();
        EXPECT_EQ(r.status, 1);
        const std::string said = "Error reading\n";
        EXPECT_TRUE(r.out.size() >= said.size() &&
                    r.out.compare(r.out.size() - said.size(), said.size(), said) == 0)
            << "ends: " << r.out.substr(r.out.size() > 40 ? r.out.size() - 40 : 0);
    }
}

} // namespace
