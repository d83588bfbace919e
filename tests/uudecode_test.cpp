// Uuencode: the begin and end lines, and the streaming transfer decoder for
// MOX_ENC_UUENCODE.  Each decoder case is fed whole, byte by byte, cut at
// every position, in chunks of a few sizes and line by line through
// mox_decoder_feed_line; all must give the same bytes and flags.  The
// encoded texts of the small cases agree with Python's binascii.b2a_uu.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "decoder_runs.h"
#include "mox.h"

namespace {

using namespace std::string_literals;

constexpr int D = MOX_DECODE_DAMAGED;

// ---------------------------------------------------------------------------
// Begin and end lines

TEST(UuLines, BeginLine)
{
    struct Case {
        std::string line;
        int is_begin;
        uint32_t mode;
        std::string name;
    };
    const Case cases[] = {
        {"begin 644 cat.txt", 1, 0644, "cat.txt"},
        {"begin 0755 a b.txt  \r\n", 1, 0755, "a b.txt"}, // a name with spaces
        {"begin 600 x\n", 1, 0600, "x"},
        {"begin 644 x\r", 1, 0644, "x"},
        {"begin  644\t\tname", 1, 0644, "name"},
        {"begin 777 \t x y \t", 1, 0777, "x y"},
        {"begin", 0, 0, ""},
        {"begin ", 0, 0, ""},
        {"begin 644", 0, 0, ""},
        {"begin 644 ", 0, 0, ""},
        {"begin 644 \t \r\n", 0, 0, ""},
        {"beginning of text", 0, 0, ""},
        {"begin-base64 644 x", 0, 0, ""},
        {"begin 64 x", 0, 0, ""},    // too few digits
        {"begin 06444 x", 0, 0, ""}, // too many
        {"begin 648 x", 0, 0, ""},   // not octal
        {"begin 644x y", 0, 0, ""},
        {"begin x644 y", 0, 0, ""},
        {" begin 644 x", 0, 0, ""},
        {"BEGIN 644 x", 0, 0, ""},
        {"", 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        uint32_t mode = 12345;
        const char *name = nullptr;
        size_t name_length = 999;
        EXPECT_EQ(mox_uu_begin_line(c.line.data(), c.line.size(), &mode, &name, &name_length),
                  c.is_begin);
        if (c.is_begin) {
            EXPECT_EQ(mode, c.mode);
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(std::string(name, name_length), c.name);
        } else {
            EXPECT_EQ(mode, 12345u) << "nothing is written";
            EXPECT_EQ(name, nullptr);
            EXPECT_EQ(name_length, 999u);
        }
        EXPECT_EQ(mox_uu_begin_line(c.line.data(), c.line.size(), nullptr, nullptr, nullptr),
                  c.is_begin);
    }
    // The length is the line's: nothing past it is read.
    const char *name = nullptr;
    size_t name_length = 0;
    EXPECT_EQ(mox_uu_begin_line("begin 644 xyz", 11, nullptr, &name, &name_length), 1);
    EXPECT_EQ(std::string(name, name_length), "x");
    EXPECT_EQ(mox_uu_begin_line("begin 644 xyz", 10, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(mox_uu_begin_line(nullptr, 0, nullptr, nullptr, nullptr), 0);
}

TEST(UuLines, EndLine)
{
    const std::pair<std::string, int> cases[] = {
        {"end", 1},
        {"end\n", 1},
        {"end \t\r\n", 1},
        {"end\r", 1},
        {"ends", 0},
        {" end", 0},
        {"END", 0},
        {"end x", 0},
        {"en", 0},
        {"", 0},
        {"`end", 0},
        {"end\0"s, 0},
    };
    for (const auto &[line, is_end] : cases)
        EXPECT_EQ(mox_uu_end_line(line.data(), line.size()), is_end)
            << testing::PrintToString(line);
    EXPECT_EQ(mox_uu_end_line("endless", 3), 1);
    EXPECT_EQ(mox_uu_end_line(nullptr, 0), 0);
}

// ---------------------------------------------------------------------------
// The decoder

using moxtest::chunks;
using Result = moxtest::DecodeResult;

Result run(const std::vector<std::string> &pieces)
{
    return moxtest::decode_pieces(MOX_ENC_UUENCODE, MOX_LINES_ASIS, pieces);
}

// The input as a parser hands it out: lines without their breaks.
Result run_lines(const std::string &input)
{
    return moxtest::decode_lines(MOX_ENC_UUENCODE, MOX_LINES_ASIS, input);
}

void check(const std::string &input, const Result &want)
{
    SCOPED_TRACE(testing::PrintToString(input.substr(0, 100)));
    EXPECT_EQ(run({input}), want) << "whole";
    EXPECT_EQ(run(chunks(input, 1)), want) << "byte by byte";
    for (size_t size : {2, 3, 7, 61, 62, 63, 64, 500})
        EXPECT_EQ(run(chunks(input, size)), want) << "in chunks of " << size;
    for (size_t cut = 1; cut < input.size() && input.size() < 1500; ++cut)
        EXPECT_EQ(run({input.substr(0, cut), input.substr(cut)}), want) << "cut at " << cut;
    EXPECT_EQ(run_lines(input), want) << "line by line";
}

const std::string kBegin = "begin 644 cat.txt\n";

TEST(UuDecoder, Files)
{
    const std::pair<std::string, Result> cases[] = {
        {kBegin + "#0V%T\n`\nend\n", {"Cat", 0}},
        {"begin 644 cat.txt\r\n#0V%T\r\n`\r\nend\r\n", {"Cat", 0}},
        {kBegin + "#0V%T\n`\nend", {"Cat", 0}}, // no break after "end"
        {kBegin + ",2&5L;&\\L('=O<FQD\n`\nend\n", {"Hello, world", 0}},
        {kBegin + "&0V%T0V%T\n`\nend\n", {"CatCat", 0}},
        // "`" and space both stand for 0, as does an empty line of count 0
        {kBegin + "#````\n`\nend\n", {"\0\0\0"s, 0}},
        {kBegin + "#    \n \nend\n", {"\0\0\0"s, 0}},
        {kBegin + "$__X`@```\n\nend\n", {"\xff\xfe\x00\x80"s, 0}},
        {kBegin + "$__X @   \n`\nend\n", {"\xff\xfe\x00\x80"s, 0}},
        // the last group's padding may be missing (stripped blanks); the
        // count's bytes are all there
        {kBegin + "!00\n`\nend\n", {"A", 0}},
        {kBegin + "\"2&D\n`\nend\n", {"Hi", 0}},
        // characters past the count's are ignored (a check character)
        {kBegin + "#0V%TXY\n`\nend\n", {"Cat", 0}},
        {kBegin + "!00``  \t\n`\nend \n", {"A", 0}},
        // "end" also ends the data without the line of count 0
        {kBegin + "#0V%T\nend\n", {"Cat", 0}},
        // text before "begin", between the data and "end", after "end"
        {"From: a@b\n\nHere it is:\n\nbegin 600 x\n#0V%T\n`\nstray\nend\nbye\n#9&]G\n", {"Cat", 0}},
        // files back to back come out joined
        {kBegin + "#0V%T\n`\nend\ntext between\nbegin 600 dog\n#9&]G\n`\nend\n", {"Catdog", 0}},
        {kBegin + "#0V%T\n`\nend\n" + kBegin + "#9&]G\n`\nend\n", {"Catdog", 0}},
        // "begin-base64" opens nothing
        {"begin-base64 644 x\n#0V%T\n`\nend\n", {"", D}},
    };
    for (const auto &[input, want] : cases)
        check(input, want);
}

TEST(UuDecoder, BrokenMail)
{
    const std::pair<std::string, Result> cases[] = {
        // a character outside the alphabet: the bytes before it
        {kBegin + "&0V%T0VaT\n#9&]G\n`\nend\n", {"CatCdog", D}},
        {kBegin + "#0V\r%T\r\n`\nend\n", {"C", D}}, // a CR inside the line
        {kBegin + "#0V~T\n`\nend\n", {"C", D}},
        {kBegin + "#~V%T\n`\nend\n", {"", D}},
        // fewer characters than the count needs
        {kBegin + "&0V%T0V\n#9&]G\n`\nend\n", {"CatCdog", D}},
        {kBegin + "#\n`\nend\n", {"", D}},
        // a line with no count character is skipped
        {kBegin + "#0V%T\nhello\n#9&]G\n`\nend\n", {"Catdog", D}},
        {kBegin + "#0V%T\n\t#9&]G\n`\nend\n", {"Cat", D}},
        // no "end"
        {kBegin + "#0V%T\n`\n", {"Cat", D}},
        {kBegin + "#0V%T\n", {"Cat", D}},
        {kBegin + "#0V%T", {"Cat", D}},
        {kBegin, {"", D}},
        {kBegin + "#0V%T\n`\nen\n", {"Cat", D}},
        // a "begin" before the "end": the first file is cut short
        {kBegin + "#0V%T\n" + kBegin + "#9&]G\n`\nend\n", {"Catdog", D}},
        {kBegin + "#0V%T\n`\n" + kBegin + "#9&]G\n`\nend\n", {"Catdog", D}},
        // no "begin" at all: nothing is decoded
        {"#0V%T\n`\nend\n", {"", D}},
        {"", {"", D}},
        {"plain text\r\n", {"", D}},
    };
    for (const auto &[input, want] : cases)
        check(input, want);
}

TEST(UuDecoder, LongLinesAreCutAt512Bytes)
{
    const std::string m = "M" + std::string(60, '0'); // "0000" is 0x41 0x04 0x10
    std::string m_bytes;
    for (int i = 0; i < 15; ++i)
        m_bytes += "\x41\x04\x10"s;
    const std::string tail = "#0V%T\n`\nend\n";
    const std::pair<std::string, Result> cases[] = {
        // text lines of any length before "begin" are skipped quietly
        {std::string(5000, 'x') + "\n" + kBegin + tail, {"Cat", 0}},
        {std::string(511, 'x') + "\r\n" + kBegin + tail, {"Cat", 0}},
        // a "begin" line past the limit is not taken as one
        {"begin 644 " + std::string(503, 'n') + "\n" + tail, {"", D}},
        {"begin 644 " + std::string(502, 'n') + "\r\n" + tail, {"", D}},
        {"begin 644 " + std::string(502, 'n') + "\n" + tail, {"Cat", 0}},
        {"begin 644 " + std::string(501, 'n') + "\r\n" + tail, {"Cat", 0}},
        // a line of data past the limit: its start is decoded
        {kBegin + m + std::string(500, '0') + "\n" + tail, {m_bytes + "Cat", D}},
        {kBegin + m + std::string(452, ' ') + "\n" + tail, {m_bytes + "Cat", D}},
        {kBegin + m + std::string(451, ' ') + "\n" + tail, {m_bytes + "Cat", 0}},
        // an "end" past the limit is not taken as one
        {kBegin + "#0V%T\n`\nend" + std::string(600, ' ') + "\n", {"Cat", D}},
    };
    for (const auto &[input, want] : cases)
        check(input, want);
}

// An encoder for the tests: lines of 45 bytes, "M" and 60 characters.
std::string uuencode(const std::string &bytes, const char *eol = "\n", char zero = '`')
{
    auto symbol = [&](unsigned v) { return v == 0 ? zero : static_cast<char>(32 + v); };
    std::string out = "begin 644 data.bin"s + eol;
    for (size_t at = 0; at < bytes.size(); at += 45) {
        const size_t n = std::min<size_t>(45, bytes.size() - at);
        out += symbol(static_cast<unsigned>(n));
        for (size_t i = 0; i < n; i += 3) {
            unsigned v = 0;
            for (size_t k = 0; k < 3; ++k)
                v = v << 8 | (i + k < n ? static_cast<unsigned char>(bytes[at + i + k]) : 0u);
            for (int shift = 18; shift >= 0; shift -= 6)
                out += symbol(v >> shift & 63);
        }
        out += eol;
    }
    return out + symbol(0) + eol + "end" + eol;
}

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

TEST(UuDecoder, WholeLinesAndTheirEdges)
{
    // Full lines go through the fast loop where the input holds them whole;
    // every cut, and a bad character in a full line, must not change a byte.
    const std::string bytes = random_bytes(200, 3);
    for (const char *eol : {"\n", "\r\n"}) {
        const std::string text = uuencode(bytes, eol);
        check(text, {bytes, 0});
        std::string spaces = uuencode(bytes, eol, ' ');
        check(spaces, {bytes, 0});
        // The second line's 31st character (in its 8th group) made bad:
        // that line gives its first 22 bytes.
        std::string broken = text;
        const size_t second = broken.find(eol, broken.find(eol) + 1) + std::strlen(eol);
        broken[second + 1 + 30] = 'a';
        check(broken, {bytes.substr(0, 45 + 22) + bytes.substr(90), D});
    }
}

TEST(UuDecoder, RoundTripInRandomPieces)
{
    std::mt19937 rng(11);
    for (size_t n : {0u, 1u, 2u, 3u, 44u, 45u, 46u, 90u, 4095u, 100000u}) {
        SCOPED_TRACE(n);
        const std::string bytes = random_bytes(n, static_cast<unsigned>(n));
        for (const char *eol : {"\n", "\r\n"}) {
            const std::string text = "Some text first.\n" + uuencode(bytes, eol) + "-- \n";
            std::vector<std::string> pieces;
            for (size_t at = 0; at < text.size();) {
                size_t len = std::min<size_t>(rng() % 200, text.size() - at);
                pieces.push_back(text.substr(at, len));
                at += len;
            }
            EXPECT_EQ(run(pieces), (Result{bytes, 0}));
            EXPECT_EQ(run(chunks(text, 65536)), (Result{bytes, 0}));
            EXPECT_EQ(run_lines(text), (Result{bytes, 0}));
        }
    }
}

TEST(UuDecoder, FinishStartsANewInputAndKeepsTheFlags)
{
    std::string out;
    mox_decoder *d =
        mox_decoder_new(MOX_ENC_UUENCODE, MOX_LINES_ASIS, moxtest::append_to_string, &out);
    ASSERT_NE(d, nullptr);
    const std::string cut = kBegin + "#0V%T\n#9&]";
    EXPECT_EQ(mox_decoder_feed(d, cut.data(), cut.size()), 1);
    EXPECT_EQ(mox_decoder_finish(d), 1);
    EXPECT_EQ(out, "Catdo");
    EXPECT_EQ(mox_decoder_flags(d), D);
    mox_decoder_clear_flags(d);
    // The new input starts before any "begin": its data lines are skipped.
    const std::string headless = "#0V%T\n`\nend\n";
    EXPECT_EQ(mox_decoder_feed(d, headless.data(), headless.size()), 1);
    EXPECT_EQ(mox_decoder_finish(d), 1);
    EXPECT_EQ(out, "Catdo");
    EXPECT_EQ(mox_decoder_flags(d), D);
    mox_decoder_clear_flags(d);
    const std::string whole = kBegin + "#9&]G\n`\nend\n";
    EXPECT_EQ(mox_decoder_feed(d, whole.data(), whole.size()), 1);
    EXPECT_EQ(mox_decoder_finish(d), 1);
    EXPECT_EQ(out, "Catdodog");
    EXPECT_EQ(mox_decoder_flags(d), 0);
    mox_decoder_free(d);
}

int stop_at_second(void *context, const char *bytes, size_t n)
{
    auto *s = static_cast<std::string *>(context);
    if (!s->empty())
        return 0;
    s->append(bytes, n);
    return 1;
}

TEST(UuDecoder, CallbackStopsTheDecoder)
{
    std::string out;
    mox_decoder *d = mox_decoder_new(MOX_ENC_UUENCODE, MOX_LINES_ASIS, stop_at_second, &out);
    ASSERT_NE(d, nullptr);
    const std::string first = kBegin + "#0V%T\n";
    const std::string second = uuencode(random_bytes(100000, 5));
    EXPECT_EQ(mox_decoder_feed(d, first.data(), first.size()), 1);
    EXPECT_EQ(mox_decoder_feed(d, second.data(), second.size()), 0);
    EXPECT_EQ(mox_decoder_feed(d, first.data(), first.size()), 0);
    EXPECT_EQ(mox_decoder_finish(d), 0);
    EXPECT_EQ(out, "Cat") << "nothing is written once stopped";
    mox_decoder_free(d);
}

TEST(UuDecoder, OneAllocationThenNone)
{
    std::string out;
    long runs = moxtest::alloc_sweep([&](long k) {
        mox_decoder *d =
            mox_decoder_new(MOX_ENC_UUENCODE, MOX_LINES_ASIS, moxtest::append_to_string, &out);
        if (k == 1) {
            EXPECT_EQ(d, nullptr);
        }
        mox_decoder_free(d);
    });
    EXPECT_EQ(runs, 2) << "one allocation, then none while decoding";

    mox_decoder *d =
        mox_decoder_new(MOX_ENC_UUENCODE, MOX_LINES_ASIS, moxtest::append_to_string, &out);
    ASSERT_NE(d, nullptr);
    const std::string bytes = random_bytes(100000, 9);
    const std::string text = uuencode(bytes, "\r\n") + std::string(3000, 'x') + "\nbegin 6";
    {
        moxtest::AllocFailure failure(1, true);
        for (const std::string &piece : chunks(text, 777))
            EXPECT_EQ(mox_decoder_feed(d, piece.data(), piece.size()), 1);
        EXPECT_EQ(mox_decoder_finish(d), 1);
        EXPECT_EQ(mox_uu_begin_line("begin 644 x", 11, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(mox_uu_end_line("end", 3), 1);
        EXPECT_FALSE(failure.injected());
    }
    EXPECT_EQ(out, bytes);
    mox_decoder_free(d);
}

} // namespace
