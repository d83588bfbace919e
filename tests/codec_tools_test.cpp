// b64decode, b64encode and qpdecode run as programs: messages, statuses,
// round trips, and agreement with other implementations on valid input.
#include <sys/wait.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mox.h"
#include "programs.h"

namespace {

using moxtest::run_program;
using moxtest::RunResult;
using moxtest::write_temp_file;
using namespace std::string_literals;

// Runs b64decode, b64encode and qpdecode as separate processes on temporary input files, then
// checks the exit status, standard output and an empty standard error. Table cases go through
// check_tool, which writes each input with write_temp_file by way of run_on. A failure shows up as
// a fixed message on standard output together with status 1. Round trips feed b64encode's output
// to b64decode, and large files are compared with the library's one-call mox_base64_encode.
// Comparisons with coreutils base64 and Python's quopri run through the shell and are skipped when
// have() cannot find them.
const char *const kTools[] = {"b64decode", "b64encode", "qpdecode"};

// Writes the bytes to a fresh temporary file and runs the tool with that path as its only
// argument. A non-empty stdout_path is passed on to run_program, which lets a test send the tool's
// output somewhere else, such as /dev/full.
RunResult run_on(const std::string &tool, const std::string &bytes,
                 const std::string &stdout_path = "")
{
    return run_program(tool, {write_temp_file(bytes)}, "", stdout_path);
}

// Asks the shell's command -v whether a program is on the PATH. Both of its output streams are
// thrown away, so only exit status 0 counts as found.
bool have(const std::string &program)
{
    return moxtest::run_shell("command -v " + program + " >/dev/null 2>&1").status == 0;
}

// Deterministic pseudo-random bytes: the same seed always gives the same string, and each byte is
// the low 8 bits of one mt19937 draw.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

// The library's encoding of the whole file in one call.
std::string encode_whole(const std::string &bytes)
{
    // Both buffers are freed before returning. The EXPECT_EQ checks only record a failure and do
    // not return early, so the frees still run.
    mox_buffer *in = mox_buffer_new();
    mox_buffer *out = mox_buffer_new();
    EXPECT_EQ(mox_buffer_append(in, bytes.data(), bytes.size()), 1);
    EXPECT_EQ(mox_base64_encode(out, in), 1);
    // A null data pointer is read as an empty literal rather than dereferenced.
    std::string text(out->data ? out->data : "", out->length);
    mox_buffer_free(in);
    mox_buffer_free(out);
    return text;
}

std::string repeat(const std::string &s, size_t times)
{
    std::string r;
    for (size_t i = 0; i < times; ++i)
        r += s;
    return r;
}

// One expected run: the bytes of the input file, the exact standard output and the exit status.
struct FileCase {
    std::string input;
    std::string out;
    int status;
};

void check_tool(const std::string &tool, const FileCase &c)
{
    // Only the first 80 bytes of the input go into the trace, so a multi-megabyte case still gives
    // a readable failure message.
    SCOPED_TRACE(tool + " on \"" + c.input.substr(0, 80) + "\"");
    RunResult r = run_on(tool, c.input);
    EXPECT_EQ(r.status, c.status);
    // EXPECT_TRUE is used instead of EXPECT_EQ so that a mismatch on large output prints only its
    // size and first 200 bytes, not both strings in full.
    EXPECT_TRUE(r.out == c.out) << "got " << r.out.size() << " bytes: " << r.out.substr(0, 200);
    EXPECT_EQ(r.err, "");
}

TEST(CodecTools, NoArgumentOrNoFile)
{
    for (const char *tool : kTools) {
        SCOPED_TRACE(tool);
        // Three ways of having no readable file: no argument at all, a path under a directory that
        // does not exist, and a missing name inside a freshly made directory. Every one of them
        // must give status 1 and print nothing on either stream.
        const std::vector<std::vector<std::string>> argument_lists = {
            {}, {"/nonexistent/input"}, {moxtest::make_temp_dir() + "/missing"}};
        for (const auto &args : argument_lists) {
            RunResult r = run_program(tool, args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(CodecTools, EmptyFile)
{
    // An empty file is valid input for every tool and produces empty output with status 0.
    for (const char *tool : kTools)
        check_tool(tool, {"", "", 0});
}

TEST(CodecTools, UnreadableInput)
{
    // A directory opens but cannot be read: a failure, not an empty file.
    for (const char *tool : kTools) {
        SCOPED_TRACE(tool);
        RunResult r = run_program(tool, {moxtest::make_temp_dir()});
        EXPECT_EQ(r.status, 1);
        // Unlike a missing file, a read failure prints a message on standard output.
        EXPECT_EQ(r.out, "Error reading\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(CodecTools, StandardOutputFails)
{
    const std::pair<const char *, std::string> inputs[] = {
        {"b64decode", "TWFu\n"}, {"b64encode", "Man"}, {"qpdecode", "caf=C3=A9\n"}};
    for (const auto &[tool, input] : inputs) {
        SCOPED_TRACE(tool);
        // Writing to /dev/full fails with ENOSPC on Linux, so the tool must report failure through
        // its status. Standard output is not checked because it is the device.
        RunResult r = run_on(tool, input, "/dev/full");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
    }
}

TEST(CodecTools, B64decode)
{
    // 1000 groups of four symbols, 4000 characters in all, on one line, which decodes to 1000
    // copies of "Man".
    const std::string long_line = repeat("TWFu", 1000); // one line, no line break
    // An error case expects only the message: anything decoded from the good lines before the bad
    // one must not appear. In the third-from-last case, a 4000-character line repeated 300 times
    // is one line of 300000 groups. With the first line and "TQ==", that gives 300001 copies of
    // "Man" plus "M".
    const FileCase cases[] = {
        {"TWFu\n", "Man", 0},
        {"TWFu\nTWFu\n", "ManMan", 0},
        {"TWFu\r\nTWFu\r\n", "ManMan", 0},
        {"TW Fu\tTW-Fu\n", "ManMan", 0}, // white space and punctuation inside a line
        {"TWFu", "Man", 0},              // last line without a line break
        {"\n\n\r\n", "", 0},
        {"TQ==\nTWE=\n", "MMa", 0},
        {"TQ==TWFu\nTWFu\n", "MMan", 0}, // padding ends its line only
        {"AAEC/w==\n", "\0\1\2\xff"s, 0},
        {"TWFu\0junk\nTWFu\n"s, "ManMan", 0}, // a line is seen up to a NUL byte
        {long_line, repeat("Man", 1000), 0},
        {long_line + "\n" + long_line, repeat("Man", 2000), 0},
        {"TWFu\n" + repeat(long_line, 300) + "\r\nTQ==", repeat("Man", 300001) + "M", 0},
        // nothing decoded is written when any line fails
        {"TWFu\nTWFuT\n", "Error decoding\n", 1},
        {"TWFu\nTWF", "Error decoding\n", 1},
        {"T=\n", "Error decoding\n", 1},
        {repeat("TWFu\n", 100000) + "TWFuTW\n" + repeat("TWFu\n", 10), "Error decoding\n", 1},
        {long_line + "T", "Error decoding\n", 1},
    };
    for (const FileCase &c : cases)
        check_tool("b64decode", c);
}

TEST(CodecTools, Qpdecode)
{
    // 200 copies of a 10-character pattern. Each copy decodes to five bytes, "caf", the two
    // escaped bytes and a space.
    const std::string long_line = repeat("caf=C3=A9 ", 200);
    // In the long-line case the "=" at the end of the first line is a soft break, so the two lines
    // join into 400 decoded patterns with a single final line break. The last error case puts the
    // fault after 100000 good lines, so output must be held back across them.
    const FileCase cases[] = {
        {"plain text\n", "plain text\n", 0},
        {"a=3D b\r\nc\n", "a= b\r\nc\n", 0}, // line ends kept as they are
        {"trailing  \t\n", "trailing  \t\n", 0},
        {"soft=\nbreak\n", "softbreak\n", 0},
        {"soft=\r\nbreak\r\n", "softbreak\r\n", 0},
        {"no final break", "no final break", 0},
        {"=00=FF\n", "\0\xff\n"s, 0},
        {"ab\0cd\nef\n"s, "abef\n", 0}, // a line is seen up to a NUL byte
        {long_line + "=\n" + long_line + "\n", repeat("caf\xc3\xa9 ", 400) + "\n", 0},
        {"x\n" + repeat(long_line, 200) + "\r\ny",
         "x\n" + repeat("caf\xc3\xa9 ", 40000) + "\r\ny",
         0},
        // nothing decoded is written when any line fails
        {"fine\nlast=", "Error decoding\n", 1},
        {"fine\nlast=4", "Error decoding\n", 1},
        {repeat("line=20\n", 100000) + "end=", "Error decoding\n", 1},
    };
    for (const FileCase &c : cases)
        check_tool("qpdecode", c);
}

TEST(CodecTools, B64encode)
{
    // 18 groups of four symbols are 72 characters, which encode 54 input bytes, so a full line
    // holds 54 bytes and ends with CR LF. The expected texts pin down exactly where CR LF appears
    // after the last, shorter line.
    const std::string line = repeat("TWFu", 18) + "\r\n";
    const FileCase cases[] = {
        {"Man", "TWFu", 0},
        {"Mans", "TWFucw==\r\n", 0},
        {repeat("Man", 18), line, 0},
        {repeat("Man", 18) + "Mans", line + "TWFucw==\r\n", 0},
        {repeat("Man", 19), line + "TWFu", 0},
        {repeat("Man", 18) + "M", line + "TQ==", 0},
    };
    for (const FileCase &c : cases)
        check_tool("b64encode", c);
}

TEST(CodecTools, B64encodeLargeFiles)
{
    // Large files are encoded piecewise; the text must be that of the whole
    // file, padding only at the very end, whatever the size.
    const size_t sizes[] = {5001,
                            54 * 2048 - 1,
                            54 * 2048,
                            54 * 2048 + 1,
                            54 * 2048 + 2,
                            54 * 2048 + 54,
                            2 * 54 * 2048,
                            2 * 54 * 2048 + 1,
                            1000000};
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        // The size doubles as the seed, so each size gets its own but reproducible content.
        const std::string bytes = random_bytes(n, static_cast<unsigned>(n));
        RunResult r = run_on("b64encode", bytes);
        EXPECT_EQ(r.status, 0);
        // The reference is the library encoding the whole file at once, so any seam between pieces
        // in the tool's output shows up as a difference.
        EXPECT_TRUE(r.out == encode_whole(bytes));
    }
}

TEST(CodecTools, RoundTrip)
{
    std::vector<size_t> sizes;
    // Every length from 0 to 300 covers all three remainders modulo 3 and several 54-byte line
    // boundaries. The one large size adds a file over 3 MiB with remainder 1.
    for (size_t n = 0; n <= 300; ++n)
        sizes.push_back(n);
    sizes.push_back(3 * 1024 * 1024 + 7);
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        const std::string bytes = random_bytes(n, static_cast<unsigned>(n) * 31 + 5);
        RunResult encoded = run_on("b64encode", bytes);
        // ASSERT stops this size here, because decoding the output of a failed encode would prove
        // nothing.
        ASSERT_EQ(encoded.status, 0);
        RunResult decoded = run_on("b64decode", encoded.out);
        EXPECT_EQ(decoded.status, 0);
        EXPECT_TRUE(decoded.out == bytes);
    }
}

TEST(CodecTools, B64decodeAgreesWithCoreutils)
{
    if (!have("base64"))
        GTEST_SKIP() << "coreutils base64 not found; cannot compare with it";
    // With no wrapping, 48 bytes fill 64 characters and 57 bytes fill 76. The neighbouring sizes
    // put the last group just before and just after a line end.
    const size_t sizes[] = {0, 1, 2, 3, 47, 48, 49, 57, 1000, 100000};
    // Widths 64, 72 and 76 wrap the lines; width 0 tells GNU base64 not to wrap at all, so the
    // whole text is one line.
    for (int width : {64, 72, 76, 0}) {
        for (size_t n : sizes) {
            SCOPED_TRACE("width " + std::to_string(width) + ", " + std::to_string(n) + " bytes");
            const std::string bytes = random_bytes(n, static_cast<unsigned>(n + width));
            RunResult text = moxtest::run_shell("base64 -w " + std::to_string(width) + " " +
                                                write_temp_file(bytes));
            ASSERT_EQ(text.status, 0);
            const std::string file = write_temp_file(text.out);
            RunResult peer = moxtest::run_shell("base64 -d " + file);
            ASSERT_EQ(peer.status, 0);
            RunResult ours = run_program("b64decode", {file});
            EXPECT_EQ(ours.status, 0);
            // The output must match both the peer's decoding and the original bytes, so a fault
            // shared by the two decoders still fails.
            EXPECT_TRUE(ours.out == peer.out);
            EXPECT_TRUE(ours.out == bytes);
        }
    }
}

TEST(CodecTools, QpdecodeAgreesWithPython)
{
    if (!have("python3"))
        GTEST_SKIP() << "python3 not found; cannot compare with its quopri module";
    // A shell command prefix that is completed with either encodestring or decodestring. The file
    // is read as bytes and the result goes out through the binary stdout buffer, so no text
    // encoding changes any byte.
    const std::string quopri = "python3 -c 'import quopri, sys; f = open(sys.argv[1], \"rb\"); "
                               "sys.stdout.buffer.write(quopri.";

    std::vector<std::string> texts = {
        "Hello, world!\n",
        "caf=C3=A9 cr=E8me br=FBl=E9e\n",
        "A line that goes on and on and on and on and on and on and on and o=\nn.\n",
        "CR LF line ends=0D=0A stay as they are\r\nsecond=\r\n line\r\n",
        "=3D=3d=41=62 lower and upper case digits\n",
        "tab\tinside and =09 escaped, space at the end=20\n",
        "no line break at the end",
        "\n\n\n",
        "8-bit =FF=00=80 bytes\n",
    };
    // Encoded by the peer itself, so valid by construction: random text-like
    // bytes with trailing blanks, "=", 8-bit bytes and long lines.  (A bare
    // CR would pass its encoder unescaped, which is not valid text.)
    const std::string alphabet = "abcdefgh XYZ0189\t=.\n\n\xe9\xff";
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937 gen(seed);
        // Seeds 1 to 6 give texts of 20000 to 120000 bytes.
        std::string raw(seed * 20000, ' ');
        for (char &c : raw)
            c = alphabet[gen() % alphabet.size()];
        RunResult encoded =
            moxtest::run_shell(quopri + "encodestring(f.read()))' " + write_temp_file(raw));
        ASSERT_EQ(encoded.status, 0);
        texts.push_back(encoded.out);
        // The same encoded text with every LF turned into CR LF, to check that both line-end
        // styles decode as the peer decodes them.
        std::string crlf;
        for (char c : encoded.out)
            crlf += c == '\n' ? "\r\n" : std::string(1, c);
        texts.push_back(crlf);
    }
    for (const std::string &text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        const std::string file = write_temp_file(text);
        // Whatever the peer decodes is the expected output, and ASSERT stops the loop if the peer
        // itself fails.
        RunResult peer = moxtest::run_shell(quopri + "decodestring(f.read()))' " + file);
        ASSERT_EQ(peer.status, 0);
        RunResult ours = run_program("qpdecode", {file});
        EXPECT_EQ(ours.status, 0);
        EXPECT_TRUE(ours.out == peer.out)
            << "ours: " << ours.out.substr(0, 200) << "\npeer: " << peer.out.substr(0, 200);
    }
}

} // namespace
