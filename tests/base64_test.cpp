/*
 * Tests the library's base64 codec: the decode table that mox_base64_init fills, decoding text
 * into a mox_buffer, encoding with its line shape, round trips, and behaviour when allocations
 * fail. A fixture fills one table before each test and sends every decode through it. Each decode
 * and encode case runs once for every entry of kTargets, and the output must keep that target's
 * prefix ahead of the new bytes. The allocation tests use alloc_sweep and accept only the full
 * result or a strict prefix of it.
 */
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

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

// A fixed seed gives the same bytes on every run, so a failure can be repeated; each byte is the
// low eight bits of one mt19937 draw.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

// Joins times copies of s; a count of zero gives the empty string.
std::string repeat(const std::string &s, size_t times)
{
    std::string r;
    for (size_t i = 0; i < times; ++i)
        r += s;
    return r;
}

// SetUp fills the table afresh before each test, and decode passes text.c_str(), so an embedded
// NUL ends the text the decoder sees: "TWFu\0TWFu"s decodes to just "Man".
class Base64 : public ::testing::Test {
  protected:
    void SetUp() override { mox_base64_init(&table); }

    int decode(mox_buffer *out, const std::string &text)
    {
        return mox_base64_decode(&table, out, text.c_str());
    }

    // Holds the valid and digit arrays indexed by byte value, as InitTable checks them.
    mox_base64_table table;
};

TEST_F(Base64, InitTable)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        // The symbols are the 64 alphabet characters; every other byte, '=' included, must be
        // invalid with digit 0. For example, 'a' sits at 26, so valid['a'] is 1 and digit['a'] is
        // 26.
        size_t at = alphabet.find(static_cast<char>(byte));
        bool symbol = byte != 0 && at != std::string::npos;
        EXPECT_EQ(table.valid[byte], symbol ? 1 : 0);
        EXPECT_EQ(table.digit[byte], symbol ? at : 0u);
    }
    // Filling twice, or over garbage, gives the same table.
    mox_base64_table again;
    // Filling with 0xA5 first means the memcmp only passes if init writes every byte of the table,
    // rather than relying on zeroed memory.
    std::memset(&again, 0xA5, sizeof again);
    mox_base64_init(&again);
    EXPECT_EQ(std::memcmp(&again, &table, sizeof table), 0);
}

TEST_F(Base64, Decode)
{
    struct Case {
        std::string text;
        std::string bytes;
        int result;
    };
    // A result of 1 is success and 0 is failure; bytes is what must follow the prefix even on
    // failure, because complete groups decoded before the fault stay. For example, "TWFuT" leaves
    // "Man" and returns 0.
    const Case cases[] = {
        // nothing to decode
        {"", "", 1},
        {" \t\r\n", "", 1},
        {"\r\n\r\n", "", 1},
        // complete groups, separators anywhere
        {"TWFu", "Man", 1},
        {"TWFu\n", "Man", 1},
        {"TWFu\r\n", "Man", 1},
        {"T W\tF-u\n", "Man", 1},
        {" TWFu", "Man", 1},
        {"TWF uTWFu", "ManMan", 1},
        {"TWFu\x80\xffTWFu", "ManMan", 1},
        {"TWFu\nTWFu\n", "ManMan", 1}, // several lines in one call: one run of groups
        {"TWFuTWFuTW Fu\n", "ManManMan", 1},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
         "\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b"
         "\x71\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7"
         "\xe3\x9e\xbb\xf3\xdf\xbf"s,
         1},
        // padding
        {"TQ==", "M", 1},
        {"TQ==\r\n", "M", 1},
        {"TQ=", "M", 1},
        {"TWE=", "Ma", 1},
        {"TWE==", "Ma", 1},
        {"TWFuTQ==", "ManM", 1},
        {"TR==", "M", 1},  // discarded bits not zero
        {"TWF=", "Ma", 1}, // likewise
        {"T=", "", 0},     // one symbol before the padding
        {"TWFuT=", "Man", 0},
        {"TWFu=", "Man", 1}, // "=" right after a complete group
        {"=", "", 1},
        {"====", "", 1},
        {"TWFu==TWFu", "Man", 1}, // nothing after the first "=" is looked at
        {"TQ==TWFu", "M", 1},
        {"TQ=x", "M", 1},
        {"T=WFu", "", 0},
        // text ending inside a group
        {"T", "", 0},
        {"TWF", "", 0},
        {"TWFuT", "Man", 0},
        {"TWFuTWFuT\n", "ManMan", 0},
        {"TWFuTWFuTWF", "ManMan", 0},
        // a NUL ends the text
        {"TWFu\0TWFu"s, "Man", 1},
        {"TW\0Fu"s, "", 0},
    };
    for (const Case &c : cases) {
        for (const Target &t : kTargets) {
            SCOPED_TRACE("text \"" + c.text + "\" into " + t.name);
            BufferPtr out;
            prepare(out.buffer, t);
            EXPECT_EQ(decode(out.buffer, c.text), c.result);
            EXPECT_EQ(content(out.buffer), t.prefix + c.bytes);
            // Whenever the buffer has storage, the byte just past length must be NUL after a
            // decode.
            if (out.buffer->data != nullptr) {
                EXPECT_EQ(out.buffer->data[out.buffer->length], '\0');
            }
        }
    }
}

TEST_F(Base64, DecodeLongText)
{
    // Texts far longer than a line, in one call: complete groups decoded
    // before a failure stay in the buffer.
    const std::string bytes = random_bytes(30000, 7);
    BufferPtr in, text;
    // Encoding the random bytes gives wrapped text with CR LF breaks, the shape the decoder meets
    // in practice.
    ASSERT_EQ(mox_buffer_append(in.buffer, bytes.data(), bytes.size()), 1);
    ASSERT_EQ(mox_base64_encode(text.buffer, in.buffer), 1);
    const std::string encoded = content(text.buffer);
    // The same symbols with every CR and LF removed, so decoding has to work without any line
    // breaks.
    std::string unwrapped;
    for (char c : encoded)
        if (c != '\r' && c != '\n')
            unwrapped += c;

    struct Case {
        std::string text;
        std::string bytes;
        int result;
    };
    // 30000 bytes make 40000 symbols with no padding. Appending "Q" ends the text inside a group,
    // so the call fails but keeps all the bytes. The break at 9999 puts a space inside a group,
    // which is skipped. 20000 symbols are 5000 groups, or 15000 bytes, so the "==" there ends
    // decoding successfully at 15000 bytes.
    const Case cases[] = {
        {encoded, bytes, 1},
        {unwrapped, bytes, 1},
        {unwrapped + "Q", bytes, 0},
        {unwrapped.substr(0, 9999) + " " + unwrapped.substr(9999), bytes, 1},
        {unwrapped.substr(0, 20000) + "==" + unwrapped.substr(20000), bytes.substr(0, 15000), 1},
    };
    for (const Case &c : cases) {
        for (const Target &t : kTargets) {
            SCOPED_TRACE(std::to_string(c.text.size()) + " characters into " + t.name);
            BufferPtr out;
            prepare(out.buffer, t);
            EXPECT_EQ(decode(out.buffer, c.text), c.result);
            EXPECT_TRUE(content(out.buffer) == t.prefix + c.bytes);
        }
    }
}

TEST_F(Base64, Encode)
{
    // 18 groups of 4 symbols make 72 characters before the CR LF.
    const std::string line = repeat("TWFu", 18) + "\r\n"; // 54 bytes of "Man"
    struct Case {
        std::string bytes;
        std::string text;
    };
    // A lone padded group gets no break ("M" gives "TQ=="), but once it shares a line it does
    // ("Mans" gives "TWFucw==\r\n"). 17 "Man" plus "M" fills 68 + 4 = 72 characters, a full line,
    // so it ends in CR LF.
    const Case cases[] = {
        {"", ""},
        {"M", "TQ=="},
        {"Ma", "TWE="},
        {"Man", "TWFu"},
        {"Mans", "TWFucw==\r\n"},
        {"Mans!", "TWFucyE=\r\n"},
        {"ManMan", "TWFuTWFu"},
        {"\0\0\0"s, "AAAA"},
        {"\xfb\xff", "+/8="},
        {"\xfb\xff\xbf", "+/+/"},
        {repeat("Man", 17), repeat("TWFu", 17)},
        {repeat("Man", 17) + "M", repeat("TWFu", 17) + "TQ==\r\n"},
        {repeat("Man", 18), line},
        {repeat("Man", 18) + "M", line + "TQ=="},
        {repeat("Man", 18) + "Ma", line + "TWE="},
        {repeat("Man", 18) + "Man", line + "TWFu"},
        {repeat("Man", 18) + "ManM", line + "TWFuTQ==\r\n"},
        {repeat("Man", 36), line + line},
        {repeat("Man", 36) + "Ma", line + line + "TWE="},
    };
    for (const Case &c : cases) {
        for (const Target &t : kTargets) {
            SCOPED_TRACE(std::to_string(c.bytes.size()) + " bytes into " + t.name);
            BufferPtr in, out;
            ASSERT_EQ(mox_buffer_append(in.buffer, c.bytes.data(), c.bytes.size()), 1);
            prepare(out.buffer, t);
            EXPECT_EQ(mox_base64_encode(out.buffer, in.buffer), 1);
            EXPECT_EQ(content(out.buffer), t.prefix + c.text);
            EXPECT_EQ(content(in.buffer), c.bytes); // input untouched
        }
    }
}

TEST_F(Base64, EncodeLineShape)
{
    // Whatever the length: lines of at most 72 characters, full lines of
    // exactly 72, and a final CR LF exactly when the last line holds 72
    // characters or the padded group shares its line with others.
    struct Case {
        size_t length;
        size_t lines;
        bool final_break;
    };
    const Case cases[] = {
        {0, 0, false},     {1, 1, false},      {2, 1, false},      {3, 1, false},
        {4, 1, true},      {5, 1, true},       {51, 1, false},     {52, 1, true},
        {53, 1, true},     {54, 1, true},      {55, 2, false},     {56, 2, false},
        {57, 2, false},    {58, 2, true},      {107, 2, true},     {108, 2, true},
        {109, 3, false},   {110, 3, false},    {111, 3, false},    {112, 3, true},
        {5400, 100, true}, {5401, 101, false}, {9999, 186, false}, {10000, 186, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        const std::string bytes = random_bytes(c.length, static_cast<unsigned>(c.length));
        BufferPtr in, out;
        ASSERT_EQ(mox_buffer_append(in.buffer, bytes.data(), bytes.size()), 1);
        ASSERT_EQ(mox_base64_encode(out.buffer, in.buffer), 1);
        const std::string text = content(out.buffer);

        std::vector<std::string> lines;
        // Splits on CR LF; a trailing CR LF yields no empty last line because start then reaches
        // the end of the text.
        for (size_t start = 0; start < text.size();) {
            size_t crlf = text.find("\r\n", start);
            size_t end = crlf == std::string::npos ? text.size() : crlf;
            lines.push_back(text.substr(start, end - start));
            start = crlf == std::string::npos ? text.size() : crlf + 2;
        }
        ASSERT_EQ(lines.size(), c.lines);
        for (size_t i = 0; i + 1 < lines.size(); ++i)
            EXPECT_EQ(lines[i].size(), 72u) << "line " << i;
        if (!lines.empty()) {
            EXPECT_LE(lines.back().size(), 72u);
            // A lone LF on the last line would mean the break was not written as a CR LF pair.
            EXPECT_EQ(lines.back().find('\n'), std::string::npos);
        }
        bool ends_crlf = text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
        EXPECT_EQ(ends_crlf, c.final_break);
        // Every group complete, padding only at the very end.
        std::string symbols;
        for (const std::string &l : lines)
            symbols += l;
        // Every group is four symbols: length 5 gives (5 + 2) / 3 = 2 groups, or 8 symbols.
        EXPECT_EQ(symbols.size(), (c.length + 2) / 3 * 4);
        // Length 5 leaves 5 % 3 = 2 bytes, so one '='; a length divisible by 3 must contain no '='
        // at all.
        size_t padding = (3 - c.length % 3) % 3;
        EXPECT_EQ(symbols.find('='), padding ? symbols.size() - padding : std::string::npos);
    }
}

TEST_F(Base64, RoundTrip)
{
    // Line by line, as the tools do, and the whole text in one call.
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 300; ++n)
        sizes.push_back(n);
    // Sizes around 4096 and some much larger ones, beyond the small sizes covered one by one.
    sizes.insert(sizes.end(), {4095, 4096, 4097, 65536, 100001});
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        const std::string bytes = random_bytes(n, static_cast<unsigned>(n) + 1000);
        BufferPtr in, text, by_line, at_once;
        ASSERT_EQ(mox_buffer_append(in.buffer, bytes.data(), bytes.size()), 1);
        ASSERT_EQ(mox_base64_encode(text.buffer, in.buffer), 1);
        const std::string encoded = content(text.buffer);
        // Each piece keeps its own LF, and successive calls append to by_line; since a full line
        // holds 18 whole groups, no group is split between calls.
        for (size_t start = 0; start < encoded.size();) {
            size_t lf = encoded.find('\n', start);
            size_t end = lf == std::string::npos ? encoded.size() : lf + 1;
            ASSERT_EQ(decode(by_line.buffer, encoded.substr(start, end - start)), 1);
            start = end;
        }
        ASSERT_EQ(decode(at_once.buffer, encoded), 1);
        EXPECT_TRUE(content(by_line.buffer) == bytes);
        EXPECT_TRUE(content(at_once.buffer) == bytes);
    }
}

TEST_F(Base64, DecodeAllocationFailure)
{
    // A failed append is a failure of the call; what the buffer then holds is
    // a prefix of the bytes, never bytes with a gap.
    const std::string bytes = random_bytes(20000, 3);
    // The encoding runs in its own scope, so its buffers are released before the sweep begins.
    std::string text;
    {
        BufferPtr in, encoded;
        ASSERT_EQ(mox_buffer_append(in.buffer, bytes.data(), bytes.size()), 1);
        ASSERT_EQ(mox_base64_encode(encoded.buffer, in.buffer), 1);
        text = content(encoded.buffer);
    }
    // mox_buffer_new itself may fail during the sweep, hence the null check; a failed decode must
    // leave a strict prefix of the bytes, never a gap.
    long runs = moxtest::alloc_sweep([&](long) {
        mox_buffer *out = mox_buffer_new();
        if (out == nullptr)
            return;
        int result = decode(out, text);
        std::string got = content(out);
        if (result == 1)
            EXPECT_TRUE(got == bytes);
        else
            EXPECT_TRUE(got.size() < bytes.size() && bytes.compare(0, got.size(), got) == 0);
        mox_buffer_free(out);
    });
    // The sweep must have run the body more than twice.
    EXPECT_GT(runs, 2);
}

TEST_F(Base64, EncodeAllocationFailure)
{
    const std::string bytes = random_bytes(20000, 4);
    BufferPtr in, whole;
    ASSERT_EQ(mox_buffer_append(in.buffer, bytes.data(), bytes.size()), 1);
    ASSERT_EQ(mox_base64_encode(whole.buffer, in.buffer), 1);
    // The output of an encode with no failures, against which each swept run is compared.
    const std::string text = content(whole.buffer);
    long runs = moxtest::alloc_sweep([&](long) {
        mox_buffer *out = mox_buffer_new();
        if (out == nullptr)
            return;
        int result = mox_base64_encode(out, in.buffer);
        std::string got = content(out);
        if (result == 1)
            EXPECT_EQ(got, text);
        else
            EXPECT_TRUE(got.size() < text.size() && text.compare(0, got.size(), got) == 0);
        mox_buffer_free(out);
    });
    EXPECT_GT(runs, 2);
}

} // namespace
