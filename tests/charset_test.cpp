// Charsets to UTF-8.  Expected text: the strings Python's codecs encoded
// into the byte columns (the UTF-8 column is what was encoded), and
// Python's decode(..., "replace") for the replacement cases.  Each case is
// converted in one piece and streamed whole, byte by byte and cut at every
// position.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "charset_names.h"
#include "mox.h"
#include "utf8.h"

namespace {

using namespace std::string_literals;

constexpr int INV = MOX_DECODE_INVALID;
constexpr int GUESS = MOX_DECODE_GUESSED;

struct Case {
    const char *charset;
    std::string bytes;
    std::string utf8;
    int flags;
};

int append(void *context, const char *bytes, size_t n)
{
    static_cast<std::string *>(context)->append(bytes, n);
    return 1;
}

std::string stream(const char *charset, const std::vector<std::string> &pieces, int *flags)
{
    std::string out;
    mox_charset_decoder *d = mox_charset_decoder_new(charset, append, &out);
    EXPECT_NE(d, nullptr);
    if (d == nullptr)
        return "";
    for (const std::string &piece : pieces)
        EXPECT_EQ(mox_charset_decoder_feed(d, piece.data(), piece.size()), 1);
    EXPECT_EQ(mox_charset_decoder_finish(d), 1);
    *flags = mox_charset_decoder_flags(d);
    mox_charset_decoder_free(d);
    return out;
}

void check(const Case &c)
{
    SCOPED_TRACE(std::string(c.charset ? c.charset : "(null)") + " " +
                 testing::PrintToString(c.bytes));
    size_t length = 0;
    int flags = -1;
    char *text = mox_charset_to_utf8(c.charset, c.bytes.data(), c.bytes.size(), &length, &flags);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, length), c.utf8);
    EXPECT_EQ(text[length], '\0');
    EXPECT_EQ(flags, c.flags);
    free(text);

    int f = -1;
    EXPECT_EQ(stream(c.charset, {c.bytes}, &f), c.utf8) << "streamed whole";
    EXPECT_EQ(f, c.flags);
    std::vector<std::string> bytes;
    for (char ch : c.bytes)
        bytes.emplace_back(1, ch);
    EXPECT_EQ(stream(c.charset, bytes, &f), c.utf8) << "byte by byte";
    EXPECT_EQ(f, c.flags);
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
        EXPECT_EQ(stream(c.charset, {c.bytes.substr(0, cut), c.bytes.substr(cut)}, &f), c.utf8)
            << "cut at " << cut;
        EXPECT_EQ(f, c.flags);
    }
}

TEST(Charset, ToUtf8)
{
    const Case cases[] = {
        {"UTF-8",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac"s,
         "Grüße € 日本",
         0},
        {"utf8",
         "Gr\xc3\xbc\xc3\x9f"
         "e"s,
         "Grüße",
         0},
        {" Utf-8 ", "\xf0\x9f\x98\x80"s, "😀", 0},
        {"ISO-8859-1",
         "Gr\xfc\xdf"
         "e \xe0\xe9\xee\xf5\xfc"s,
         "Grüße àéîõü",
         0},
        {"latin1",
         "Gr\xfc\xdf"
         "e"s,
         "Grüße",
         0},
        {"ISO-8859-2", "Za\xbf\xf3\xb3\xe6 g\xea\xb6l\xb1"s, "Zażółć gęślą", 0},
        {"ISO-8859-15", "\xa4 \xbd \xbe \xa6"s, "€ œ Ÿ Š", 0},
        {"windows-1250", "P\xf8\xedli\x9a \x9elu\x9dou\xe8k\xfd"s, "Příliš žluťoučký", 0},
        {"windows-1252",
         "\x93quoted\x94 \x96 \x80"
         "5 \x99"s,
         "“quoted” – €5 ™",
         0},
        {"CP1252", "\x93quoted\x94"s, "“quoted”", 0},
        {"KOI8-R", "\xf0\xd2\xc9\xd7\xc5\xd4, \xcd\xc9\xd2"s, "Привет, мир", 0},
        {"GB2312", "\xd6\xd0\xce\xc4\xd3\xca\xbc\xfe"s, "中文邮件", 0},
        {"GBK", "\xd6\xd0\xce\xc4\xe0]\xbc\xfe"s, "中文郵件", 0},
        {"gb2312", "\xe0]"s, "郵", 0}, // GBK beyond GB2312, as senders write it
        {"Big5",
         "\xc1"
         "c\xc5\xe9\xa4\xa4\xa4\xe5"s,
         "繁體中文",
         0},
        {"Shift_JIS", "\x93\xfa\x96{\x8c\xea\x82\xcc\x83\x81\x81[\x83\x8b"s, "日本語のメール", 0},
        {"ISO-2022-JP",
         "\x1b$BF|K\x5c"
         "8l$N%a!<%k\x1b(B"s,
         "日本語のメール",
         0},
        {"iso-2022-jp", "\x1b$BF|\x1b(Bx"s, "日x", 0},
        {"EUC-KR", "\xc7\xd1\xb1\xb9\xbe\xee \xb8\xde\xc0\xcf"s, "한국어 메일", 0},
        {"ks_c_5601-1987", "\xc7\xd1\xb1\xb9\xbe\xee \xb8\xde\xc0\xcf"s, "한국어 메일", 0},
        {"UTF-16",
         "\xff\xfeG\x00r\x00\xfc\x00\xdf\x00"
         "e\x00 \x00\xe5"
         "e,g"s,
         "Grüße 日本",
         0},
        {"UTF-16LE",
         "G\x00r\x00\xfc\x00\xdf\x00"
         "e\x00"s,
         "Grüße",
         0},
        {"us-ascii", "plain"s, "plain", 0},
        {"", ""s, "", GUESS},
    };
    for (const Case &c : cases)
        check(c);
}

// Converts the text after a piece of it in the same charset cut short (in
// a shift state, or halfway through a character); the whole text must read
// as if converted first.
void check_after_cut(const Case &c)
{
    SCOPED_TRACE(c.charset);
    size_t length = 0;
    int flags = -1;
    char *cut =
        mox_charset_to_utf8(c.charset, c.bytes.data(), c.bytes.size() / 2 + 1, &length, &flags);
    ASSERT_NE(cut, nullptr);
    free(cut);
    char *text = mox_charset_to_utf8(c.charset, c.bytes.data(), c.bytes.size(), &length, &flags);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, length), c.utf8);
    EXPECT_EQ(flags, c.flags);
    free(text);
}

// More charsets through iconv than a thread keeps converters for, so that
// they are replaced as they come and go.
const Case kConverted[] = {
    {"KOI8-R", "\xf0\xd2\xc9\xd7\xc5\xd4, \xcd\xc9\xd2"s, "Привет, мир", 0},
    {"ISO-2022-JP", "\x1b$BF|K\x5c\x1b(Bx"s, "日本x", 0},
    {"GB2312", "\xd6\xd0\xce\xc4\xd3\xca\xbc\xfe"s, "中文邮件", 0},
    {"Shift_JIS", "\x93\xfa\x96{\x8c\xea"s, "日本語", 0},
    {"EUC-KR", "\xc7\xd1\xb1\xb9\xbe\xee"s, "한국어", 0},
    {"Big5", "\xc1\x63\xc5\xe9\xa4\xa4\xa4\xe5"s, "繁體中文", 0},
    {"ISO-8859-2", "Za\xbf\xf3\xb3\xe6"s, "Zażółć", 0},
    {"windows-1250", "P\xf8\xedli\x9a"s, "Příliš", 0},
    {"ISO-8859-15", "\xa4 \xbd"s, "€ œ", 0},
    {"UTF-16LE", "G\x00r\x00\xfc\x00"s, "Grü", 0},
    {"ISO-2022-KR", "\x1b$)C\x0e\x47\x51\x31\x39\x0f"s, "한국", 0},
};

TEST(Charset, ConvertersKeptBetweenTextsStartAfresh)
{
    // One-shot conversions keep their iconv converters from text to text:
    // nothing the text before left behind may show in the next.
    for (int round = 0; round < 3; ++round)
        for (const Case &c : kConverted)
            check_after_cut(c);
}

TEST(Charset, ConvertersAreKeptByEachThread)
{
    // Each thread converts with converters of its own, at the same time
    // as the others, in another order.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int round = 0; round < 20; ++round)
                for (size_t i = 0; i < std::size(kConverted); ++i)
                    check_after_cut(
                        kConverted[(i + static_cast<size_t>(t) * 3) % std::size(kConverted)]);
        });
    for (std::thread &thread : threads)
        thread.join();
}

TEST(Charset, LettersHeldForACombiningMarkAreWrittenAtTheEnd)
{
    // windows-1258 and TCVN hold the last letter back in case a combining
    // mark follows; the end of the text lets it out.
    const Case cases[] = {
        {"windows-1258",
         "Vi\xea"
         "t"s,
         "Viêt",
         0},
        {"windows-1258", "a\xec"s, "\u00e1", 0}, // a + U+0301, composed by iconv
        {"TCVN5712-1", "abc"s, "abc", 0},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(Charset, Latin1IsReadAsWindows1252)
{
    // Bytes 0x80..0x9F in mail labelled Latin-1 are the Windows characters
    // (Python's cp1252 codec); the five bytes cp1252 leaves unassigned are
    // the C1 controls of the same value (Python's latin-1).
    const Case cases[] = {
        {"ISO-8859-1", "\x80\x93\x94\x9f"s, "€“”Ÿ", 0},
        {"iso_8859-1:1987", "\x85"s, "…", 0},
        {"windows-1252", "\x81\x8d\x8f\x90\x9d"s, "\u0081\u008d\u008f\u0090\u009d", 0},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(Charset, InvalidBytesBecomeReplacementCharacters)
{
    const Case cases[] = {
        {"UTF-8",
         "a\xff"
         "b"s,
         "a\ufffdb",
         INV},
        {"UTF-8", "\xe2\x82x"s, "\ufffdx", INV},               // one per maximal subpart
        {"UTF-8", "\xed\xa0\x80"s, "\ufffd\ufffd\ufffd", INV}, // a surrogate
        {"UTF-8", "ok \xf0\x9f\x98"s, "ok \ufffd", INV},       // cut at the end
        // damage right after runs of two- and three-byte characters
        {"UTF-8",
         "\xd0\x9f\xd1\x80\xd0"
         "x"s,
         "Пр\ufffdx",
         INV},
        {"UTF-8", "\xd0\x9f\xd1\x80\xd1\xff"s, "Пр\ufffd\ufffd", INV},
        {"UTF-8", "日本\xed\xa0\x80語"s, "日本\ufffd\ufffd\ufffd語", INV},
        {"UTF-8", "日本\xe6\x97"s, "日本\ufffd", INV},
        {"EUC-KR",
         "\xc7"
         "A"s,
         "\ufffdA",
         INV},
        {"Shift_JIS", "x\x82"s, "x\ufffd", INV},
        // glibc's CP949 steps past a pair it cannot map before it fails:
        // one U+FFFD for the pair, at the end, in the middle, before a
        // good character, and twice in a row (Python gives one per byte)
        {"euc-kr", "\xa2\xe8"s, "\ufffd", INV},
        {"ks_c_5601-1987", "x\xa2\xe8y"s, "x\ufffdy", INV},
        {"euc-kr", "\xa2\xe8\xb0\xa1"s, "\ufffd가", INV},
        {"euc-kr", "\xa2\xe8\xa2\xe8"s, "\ufffd\ufffd", INV},
        // where a bad byte follows such a pair, the two make one U+FFFD,
        // however the text is cut
        {"euc-kr",
         "x\xa2\xe8\x80"
         "y"s,
         "x\ufffdy",
         INV},
        // a converter that stops at the bad byte: one U+FFFD a byte
        {"ISO-8859-6",
         "a\xa1\xa1"
         "b"s,
         "a\ufffd\ufffdb",
         INV},
        {"UTF-16LE", "G\x00r"s, "G\ufffd", INV},
        // beyond U+10FFFF: iconv writes it, and it is replaced as one character
        {"UCS-4BE",
         "\x00\x11\x00\x00\x00\x00\x00"
         "A"s,
         "\ufffdA",
         INV},
        // US-ASCII is read as an unknown charset beyond 0x7F, flagged
        {"us-ascii", "caf\xc3\xa9"s, "café", INV},
        {"ASCII", "caf\xe9"s, "café", INV},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(Charset, UnknownIsUtf8WhereValidElseWindows1252)
{
    const Case cases[] = {
        {"x-unknown", "caf\xc3\xa9"s, "café", GUESS},
        {"unknown-8bit", "caf\xe9"s, "café", GUESS},
        {"x-no-such-charset", "\xc3\xa9 \xe9 \x80"s, "é é €", GUESS},
        {nullptr, "caf\xe9"s, "café", GUESS},
        {"utf-8//IGNORE", "caf\xe9"s, "café", GUESS}, // never handed to iconv
        {"x-no-such-charset", "\xe2\x82"s, "â‚", GUESS},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(Charset, LongTextsAcrossTheOutputArea)
{
    // Runs far longer than the converter's staging area, with a character
    // on every seam of a 4096-byte feed.
    std::string utf8, latin1;
    for (int i = 0; i < 9000; ++i) {
        utf8 += "abcé";
        latin1 += "abc\xe9";
    }
    for (const Case &c : {Case{"UTF-8", utf8, utf8, 0},
                          Case{"latin1", latin1, utf8, 0},
                          Case{"ISO-8859-15", latin1, utf8, 0}}) {
        SCOPED_TRACE(c.charset);
        std::vector<std::string> pieces;
        for (size_t at = 0; at < c.bytes.size(); at += 4095)
            pieces.push_back(c.bytes.substr(at, 4095));
        int f = -1;
        EXPECT_EQ(stream(c.charset, pieces, &f), c.utf8);
        EXPECT_EQ(f, 0);
        char *text = mox_charset_to_utf8(c.charset, c.bytes.data(), c.bytes.size(), nullptr, &f);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text, c.utf8);
        free(text);
    }
}

// Every charset name, every two bytes from 80 00 to FF FF at the end of a
// short text: whatever the converter does with a pair it cannot read, the
// output is UTF-8 and ends.  The names are shared out over a few tests so
// that they run side by side.
constexpr int kNameShares = 8;

class EveryCharset : public testing::TestWithParam<int> {};

TEST_P(EveryCharset, EndsInValidUtf8WhateverPairEndsTheText)
{
    static const std::vector<std::string> names = moxtest::every_charset_name();
    ASSERT_GT(names.size(), 50u);
    std::string out;
    // A runaway converter is stopped rather than left to fill memory.
    auto write = [](void *context, const char *bytes, size_t n) {
        auto *o = static_cast<std::string *>(context);
        o->append(bytes, n);
        return o->size() <= 64 ? 1 : 0;
    };
    for (size_t i = static_cast<size_t>(GetParam()); i < names.size(); i += kNameShares) {
        const std::string &name = names[i];
        mox_charset_decoder *d = mox_charset_decoder_new(name.c_str(), write, &out);
        ASSERT_NE(d, nullptr) << name;
        for (int first = 0x80; first <= 0xFF; ++first) {
            for (int second = 0x00; second <= 0xFF; ++second) {
                const char text[] = {
                    'o', 'k', ' ', static_cast<char>(first), static_cast<char>(second)};
                out.clear();
                bool ended = mox_charset_decoder_feed(d, text, sizeof text) == 1 &&
                             mox_charset_decoder_finish(d) == 1;
                if (!ended || !moxtest::valid_utf8(out.data(), out.size())) {
                    ADD_FAILURE() << name << ": " << testing::PrintToString(std::string(text, 5))
                                  << " gave " << testing::PrintToString(out);
                    mox_charset_decoder_free(d);
                    return;
                }
            }
        }
        mox_charset_decoder_free(d);
        // The one-shot call on the pair that started this: A2 E8.
        size_t length = 0;
        int flags = 0;
        char *text = mox_charset_to_utf8(name.c_str(), "ok \xa2\xe8", 5, &length, &flags);
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(moxtest::valid_utf8(text, length)) << name;
        EXPECT_LE(length, 64u) << name;
        free(text);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, EveryCharset, testing::Range(0, kNameShares));

TEST(Charset, AllocationFailure)
{
    for (const char *charset : {"UTF-8", "latin1", "KOI8-R", "x-unknown"}) {
        SCOPED_TRACE(charset);
        moxtest::alloc_sweep([&](long) {
            int flags = -1;
            size_t length = 7;
            char *text = mox_charset_to_utf8(charset, "\xe9t\xe9", 3, &length, &flags);
            if (text == nullptr) {
                EXPECT_EQ(flags, MOX_DECODE_NO_MEMORY);
                return;
            }
            EXPECT_EQ(length, strlen(text));
            free(text);
        });
        std::string out;
        moxtest::alloc_sweep([&](long) {
            mox_charset_decoder *d = mox_charset_decoder_new(charset, append, &out);
            if (d == nullptr)
                return;
            EXPECT_EQ(mox_charset_decoder_feed(d, "\xe9t\xe9", 3), 1);
            EXPECT_EQ(mox_charset_decoder_finish(d), 1);
            mox_charset_decoder_free(d);
        });
    }
    EXPECT_EQ(mox_charset_decoder_new("UTF-8", nullptr, nullptr), nullptr);
    mox_charset_decoder_free(nullptr);
}

} // namespace
