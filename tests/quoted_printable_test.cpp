#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "buffers.h"
#include "mox.h"

namespace {

using namespace std::string_literals;

using moxtest::BufferPtr;
using moxtest::content;
using moxtest::kTargets;
using moxtest::prepare;
using moxtest::Target;

struct Case {
    std::string text;
    std::string bytes;
    int result;
};

void check_decode(const Case &c)
{
    for (const Target &t : kTargets) {
        SCOPED_TRACE(std::string(t.name) + ": \"" + c.text.substr(0, 60) + "\"");
        BufferPtr out;
        prepare(out.buffer, t);
        EXPECT_EQ(mox_qp_decode(out.buffer, c.text.c_str()), c.result);
        EXPECT_EQ(content(out.buffer), t.prefix + c.bytes);
        if (out.buffer->data != nullptr) {
            EXPECT_EQ(out.buffer->data[out.buffer->length], '\0');
        }
    }
}

TEST(QpHexValue, DigitRule)
{
    const std::pair<unsigned char, int> cases[] = {
        {'0', 0},  {'5', 5}, {'9', 9}, {'a', 10}, {'c', 12}, {'f', 15}, {'A', 10}, {'C', 12},
        {'F', 15}, {'g', 0}, {'G', 0}, {'Z', 0},  {'z', 0},  {'/', 0},  {':', 0},  {'@', 0},
        {'`', 0},  {' ', 0}, {'=', 0}, {'\0', 0}, {'\n', 0}, {0xB0, 0}, {0xC1, 0}, {0xFF, 0},
    };
    for (auto [ch, value] : cases) {
        SCOPED_TRACE(int{ch});
        EXPECT_EQ(mox_qp_hex_value(ch), value);
    }
}

TEST(QpHexPair, HighThenLow)
{
    struct PairCase {
        unsigned char high, low, byte;
    };
    const PairCase cases[] = {
        {'3', 'D', '='},
        {'3', 'd', '='},
        {'4', '1', 'A'},
        {'f', 'F', 0xFF},
        {'0', '0', 0},
        {'G', '1', 1},
        {'4', '\n', 64},
        {' ', '\n', 0},
    };
    for (const PairCase &c : cases) {
        SCOPED_TRACE((std::string{char(c.high), char(c.low)}));
        EXPECT_EQ(mox_qp_hex_pair(c.high, c.low), c.byte);
    }
}

TEST(QpDecode, Lines)
{
    const Case cases[] = {
        {"", "", 1},
        // literal text, line break and white space included
        {"hello world\n", "hello world\n", 1},
        {"hello\r\n", "hello\r\n", 1},
        {"trailing \t \n", "trailing \t \n", 1},
        {"caf\xe9 \xff\r\n", "caf\xe9 \xff\r\n", 1},
        {"\n", "\n", 1},
        // escapes
        {"=3D", "=", 1},
        {"=3d\n", "=\n", 1},
        {"=41=42", "AB", 1},
        {"a=41b=42c\n", "aAbBc\n", 1},
        {"=00", "\0"s, 1},
        {"=FF=fe", "\xff\xfe", 1},
        {"=G1", "\x01", 1},
        {"=4\n", "@", 1},   // the LF is the low digit
        {"= \n", "\0"s, 1}, // a space and an LF: value 0, no line break
        {"==41",
         "\x04"
         "1",
         1},
        // soft line breaks
        {"soft=\n", "soft", 1},
        {"soft=\r\n", "soft", 1},
        {"soft=\r", "soft", 1},
        {"=\n\n", "", 1},
        {"=\r\r", "", 1},
        {"=\n\r", "", 1},
        {"=\n\nx", "x", 1},
        {"=\r=41", "A", 1},
        {"a=\nb\n", "ab\n", 1},
        {"=\r\n=\r\n", "", 1},
        // the text ends inside an escape
        {"end=", "end", 0},
        {"end=4", "end", 0},
        {"=41=", "A", 0},
        {"=", "", 0},
        {"=A", "", 0},
        // a NUL ends the text
        {"ab\0cd"s, "ab", 1},
        {"=4\0"
         "1"s,
         "",
         0},
    };
    for (const Case &c : cases)
        check_decode(c);
}

TEST(QpDecode, LongLines)
{
    // Lines longer than the decoder's output staging, with escapes, soft
    // breaks and the end of the text falling on and around its edge.
    for (size_t n = 4085; n <= 4100; ++n) {
        SCOPED_TRACE(n);
        const std::string run(n, 'x');
        const Case cases[] = {
            {run + "=41" + run + "\n", run + "A" + run + "\n", 1},
            {run + "=\r\n", run, 1},
            {run + "=4", run, 0},
            {run + "=", run, 0},
            {run + "==41=42",
             run + "\x04"
                   "1B",
             1},
        };
        for (const Case &c : cases)
            check_decode(c);
    }
}

TEST(QpDecode, LinesCollectInOneBuffer)
{
    // A soft break suppresses only its own line break; the next call's
    // text follows directly.
    const char *lines[] = {"Caf=C3=A9 au =\n", "lait=\r\n", " tr=E8s bon\r\n", "fin\n"};
    BufferPtr out;
    for (const char *line : lines)
        ASSERT_EQ(mox_qp_decode(out.buffer, line), 1) << line;
    EXPECT_EQ(content(out.buffer), "Caf\xc3\xa9 au lait tr\xe8s bon\r\nfin\n");
}

TEST(QpDecode, AllocationFailure)
{
    // A failed append is a failure of the call; what the buffer then holds is
    // a prefix of the decoded text, never text with a gap.
    std::string text, bytes;
    for (int i = 0; i < 3000; ++i) {
        text += "line " + std::to_string(i) + " caf=C3=A9 =3D=\r\n";
        bytes += "line " + std::to_string(i) + " caf\xc3\xa9 =";
    }
    long runs = moxtest::alloc_sweep([&](long) {
        mox_buffer *out = mox_buffer_new();
        if (out == nullptr)
            return;
        int result = mox_qp_decode(out, text.c_str());
        std::string got = content(out);
        if (result == 1)
            EXPECT_TRUE(got == bytes);
        else
            EXPECT_TRUE(got.size() < bytes.size() && bytes.compare(0, got.size(), got) == 0);
        mox_buffer_free(out);
    });
    EXPECT_GT(runs, 2);
}

} // namespace
