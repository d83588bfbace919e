// Header words (RFC 2047) to UTF-8.  Expected text: RFC 2047 §8 and RFC 2231
// §5 as printed there; the rest agrees with Python's
// str(make_header(decode_header(v))) except where a comment says why not.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "mox.h"
#include "mox.hpp"

namespace {

using namespace std::string_literals;

constexpr int D = MOX_DECODE_DAMAGED;
constexpr int U = MOX_DECODE_UNPADDED;
constexpr int INV = MOX_DECODE_INVALID;
constexpr int GUESS = MOX_DECODE_GUESSED;

struct Case {
    std::string text;
    std::string utf8;
    int flags;
};

// mox_decode_header_text as a string and its flags.
std::pair<std::string, int> header_text(const std::string &text, const char *charset)
{
    size_t length = 12345;
    int flags = -1;
    char *out = mox_decode_header_text(text.data(), text.size(), charset, &length, &flags);
    if (out == nullptr)
        return {"NULL", flags};
    EXPECT_EQ(out[length], '\0');
    std::string got(out, length);
    free(out);
    return {got, flags};
}

// Each case through mox_decode_words, and through mox_decode_header_text,
// which reads words, white space and folds the same way and differs only for
// raw 8-bit text that is not all UTF-8 (none of these cases, except
// "caf\xe9", which both read as windows-1252 without a charset).
void check(const Case &c)
{
    SCOPED_TRACE(testing::PrintToString(c.text));
    size_t length = 12345;
    int flags = -1;
    char *out = mox_decode_words(c.text.data(), c.text.size(), &length, &flags);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, length), c.utf8);
    EXPECT_EQ(out[length], '\0');
    EXPECT_EQ(flags, c.flags);
    free(out);
    EXPECT_EQ(header_text(c.text, nullptr), std::make_pair(c.utf8, c.flags));
    if (c.text != "caf\xe9") {
        EXPECT_EQ(header_text(c.text, "gb2312"), std::make_pair(c.utf8, c.flags));
    }
}

TEST(DecodeWords, Rfc2047Examples)
{
    const Case cases[] = {
        {"(=?ISO-8859-1?Q?a?=)", "(a)", 0},
        {"(=?ISO-8859-1?Q?a?= b)", "(a b)", 0},
        {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)", 0},
        {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", "(ab)", 0},
        {"(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)", "(ab)", 0},
        {"(=?ISO-8859-1?Q?a_b?=)", "(a b)", 0},
        {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)", 0},
        // Python doubles the space before "<"; the RFC does not
        {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>", 0},
        {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>",
         "Keld Jørn Simonsen <keld@dkuug.dk>",
         0},
        {"=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>",
         "André Pirard <PIRARD@vm1.ulg.ac.be>",
         0},
        {"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=\r\n"
         "    =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
         "If you can read this you understand the example.",
         0},
        {"Nathaniel Borenstein <nsb@thumper.bellcore.com> (=?iso-8859-8?b?7eXs+SDv4SDp7Oj08A==?=)",
         "Nathaniel Borenstein <nsb@thumper.bellcore.com> (םולש ןב ילטפנ)",
         0},
        // RFC 2231 §5: a language after the charset (Python: unknown encoding)
        {"=?US-ASCII*EN?Q?Keith_Moore?=", "Keith Moore", 0},
        {"=?utf-8*en-US?q?Hello?=", "Hello", 0},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(DecodeWords, Troublemakers)
{
    const Case cases[] = {
        // a character split between two words, B and Q, labels in either case
        {"=?UTF-8?B?4oI=?= =?UTF-8?B?rA==?=", "€", 0},
        {"=?utf-8?Q?=E2=82?= =?utf-8?Q?=AC?=", "€", 0},
        {"=?UTF-8?B?4oI=?= =?utf-8?B?rA==?=", "€", 0},
        {"=?Shift_JIS?B?k/o=?= =?Shift_JIS?B?lnuM6g==?=", "日本語", 0},
        // split, but other text between: each word alone
        {"=?UTF-8?B?4oI=?= x =?UTF-8?B?rA==?=", "\ufffd x \ufffd", INV},
        // glued to each other and to text, as mail programs accept
        // (Python puts spaces around "bar")
        {"=?utf-8?Q?a?==?utf-8?Q?b?=", "ab", 0},
        {"foo=?utf-8?Q?bar?=baz", "foobarbaz", 0},
        // "=?" inside a word and in text
        {"=?utf-8?Q?a=?b?=", "a=?b", D},
        {"Re: =?utf-8?Q?x?= 50%=?off", "Re: x 50%=?off", 0},
        // lower-case hex and encoding letter
        {"=?utf-8?q?caf=c3=a9?=", "café", 0},
        // base64 without padding and with garbage
        {"=?utf-8?B?w6k?=", "é", U},
        {"=?utf-8?B?w6k*?=", "é", D | U},
        {"=?utf-8?B?w6k=QUJD?=", "é", D},
        {"=?utf-8?Q?bad=G1?=", "bad=G1", D},
        // malformed words stay exactly as they are
        {"=?utf-8?X?abc?=", "=?utf-8?X?abc?=", 0},
        {"=??Q?abc?=", "=??Q?abc?=", 0},
        {"=?*en?Q?abc?=", "=?*en?Q?abc?=", 0},
        {"=?utf-8?Q?abc", "=?utf-8?Q?abc", 0},
        {"=?utf-8?Q?a b?=", "=?utf-8?Q?a b?=", 0},
        {"=?utf 8?Q?ab?=", "=?utf 8?Q?ab?=", 0},
        {"=?utf-8?Q?", "=?utf-8?Q?", 0},
        {"=?", "=?", 0},
        {"a=", "a=", 0},
        {"=?utf-8?Q?\?=", "", 0},
        // white space between words goes only between words
        {" =?utf-8?Q?a?= \t =?utf-8?Q?b?= ", " ab ", 0},
        // a folded value is unfolded (Python turns each fold into one space)
        {"a,\r\n\t=?utf-8?Q?b?=\n c\nd", "a,\tb c\nd", 0},
        {"=?utf-8?Q?a?= =?utf-8?X?b?= =?utf-8?Q?c?=", "a =?utf-8?X?b?= c", 0},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(DecodeWords, Charsets)
{
    const Case cases[] = {
        {"=?KOI8-R?B?8NLJ18XU?=", "Привет", 0},
        {"=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=", "日本語", 0},
        {"=?GB2312?B?1tDOxA==?=", "中文", 0},
        {"=?big5?Q?=C1c=C5=E9?=", "繁體", 0},
        {"=?EUC-KR?B?x9Gxub7u?=", "한국어", 0},
        {"=?UTF-16?B?//5HAHIA/ADfAGUA?=", "Grüße", 0},
        {"=?windows-1252?Q?=93hi=94?=", "“hi”", 0},
        {"=?iso-8859-15?Q?=A4?=", "€", 0},
        {"=?windows-1250?Q?=9Alu=9D?=", "šluť", 0},
        {"=?iso-8859-2?Q?=B1?=", "ą", 0},
        {"=?utf-8?Q?=FF?=", "\ufffd", INV},
        // a pair glibc's CP949 steps past before it fails, at the end
        {"=?euc-kr?Q?=A2=E8?=", "\ufffd", INV},
        {"=?ks_c_5601-1987?Q?=A2=E8?= x", "\ufffd x", INV},
        {"=?x-bogus?Q?caf=E9?=", "café", GUESS},
        // iconv reads "utf+8" as UTF-8 and lets a five-byte form through
        {"=?utf+8?Q?=F8=90=90=90=90A?=", "\ufffdA", INV},
        {"=?x-bogus?Q?caf=C3=A9?=", "café", GUESS},
        // raw text outside words: UTF-8 where valid, else windows-1252
        {"caf\xc3\xa9 =?utf-8?Q?x?=", "café x", 0},
        {"caf\xe9", "café", GUESS},
        {"", "", 0},
    };
    for (const Case &c : cases)
        check(c);
}

// Raw 8-bit text outside words is read one way for the whole value: as
// UTF-8 when all of it is, else all of it in the caller's charset (the
// message's text charset), windows-1252 when that tells nothing.  Read
// sequence by sequence, a GB2312 subject came out as a mix of scripts: its
// pair D0 A1 (小) is also UTF-8 for Cyrillic С.
TEST(DecodeHeaderText, RawTextInOneCharset)
{
    const std::string gb = "\xc4\xe3\xba\xc3 \xd0\xa1\xc3\xf7"; // 你好 小明 in GB2312
    const std::string gb_as_1252 = "ÄãºÃ Ð¡Ã÷";
    const std::string mixed = "caf\xc3\xa9 na\xefve"; // UTF-8, then a Latin-1 byte
    struct HeaderCase {
        std::string text;
        const char *charset;
        std::string utf8;
        int flags;
    };
    const HeaderCase cases[] = {
        {gb, "gb2312", "你好 小明", 0},
        {gb, "GB2312 ", "你好 小明", 0},
        {gb, "gbk", "你好 小明", 0},
        // no charset, or one that says nothing of 8-bit bytes: windows-1252
        {gb, nullptr, gb_as_1252, GUESS},
        {gb, "", gb_as_1252, GUESS},
        {gb, "us-ascii", gb_as_1252, GUESS},
        {gb, "unknown-8bit", gb_as_1252, GUESS},
        {gb, "x-no-such-charset", gb_as_1252, GUESS},
        // UTF-16 would misread the ASCII, ISO-2022-JP is 7-bit
        {gb, "utf-16", gb_as_1252, GUESS},
        {gb, "iso-2022-jp", gb_as_1252, GUESS},
        // named windows-1252: no guess
        {gb, "windows-1252", gb_as_1252, 0},
        {gb, "utf-8", "\ufffd\ufffd\ufffd \u0421\ufffd\ufffd", INV},
        // valid UTF-8 and a stray byte: the whole value in the fallback
        {mixed, nullptr, "cafÃ© naïve", GUESS},
        {mixed, "gb2312", "caf茅 na飗e", 0},
        // all of it UTF-8: UTF-8, whatever the charset (a GB2312 text whose
        // pairs all happen to be UTF-8 too is read as UTF-8)
        {"caf\xc3\xa9", "gb2312", "café", 0},
        {"\xd0\xa1", "gb2312", "\u0421", 0},
        // encoded words beside raw text: each read its own way
        {"=?utf-8?q?caf=C3=A9?= " + gb, "gb2312", "café 你好 小明", 0},
        {"=?utf-8?q?caf=C3=A9?= " + gb, nullptr, "café " + gb_as_1252, GUESS},
        {"\xc4\xe3=?utf-8?q?x?=\xba\xc3", "gb2312", "你x好", 0},
        {"=?gb2312?b?xOO6ww==?= \xd0\xa1\xc3\xf7", "gb2312", "你好 小明", 0},
        // a fold between raw pieces is unfolded
        {"\xc4\xe3\xba\xc3\r\n \xd0\xa1\xc3\xf7", "gb2312", "你好 小明", 0},
        // a byte the fallback cannot convert
        {"\xc4\xe3\xff", "gb2312", "你\ufffd", INV},
        {"plain", "gb2312", "plain", 0},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " in " + (c.charset ? c.charset : "NULL"));
        EXPECT_EQ(header_text(c.text, c.charset), std::make_pair(c.utf8, c.flags));
    }
    // The reading this call is beside: sequence by sequence.
    size_t length = 0;
    char *old = mox_decode_words(gb.data(), gb.size(), &length, nullptr);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(std::string(old, length), "ÄãºÃ \u0421Ã÷");
    free(old);
}

// The C++ layer: decode_words with a charset, and a header's decoded_value,
// which cannot know the text's charset and reads windows-1252.
TEST(DecodeHeaderText, CxxLayer)
{
    const std::string gb = "\xc4\xe3\xba\xc3 \xd0\xa1\xc3\xf7";
    auto in_gb = mox::decode_words(gb, "gb2312");
    ASSERT_TRUE(in_gb);
    EXPECT_EQ(in_gb->view(), "你好 小明");
    EXPECT_TRUE(in_gb->flags().clean());
    auto guessed = mox::decode_words(gb, "");
    ASSERT_TRUE(guessed);
    EXPECT_EQ(guessed->view(), "ÄãºÃ Ð¡Ã÷");
    EXPECT_TRUE(guessed->flags().guessed());

    mox_header *h = mox_header_parse(("Subject: =?utf-8?q?caf=C3=A9?= " + gb).c_str());
    ASSERT_NE(h, nullptr);
    auto value = mox::header(h).decoded_value();
    ASSERT_TRUE(value);
    EXPECT_EQ(value->view(), "café ÄãºÃ Ð¡Ã÷");
    EXPECT_TRUE(value->flags().guessed());
    mox_header_free(h);
}

TEST(DecodeHeaderText, NullTextAndAllocationFailure)
{
    char *out = mox_decode_header_text(nullptr, 5, "gb2312", nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "");
    free(out);
    const std::string text = "=?utf-8?B?4oI=?= =?utf-8?B?rA==?= \xc4\xe3\xba\xc3 caf\xc3\xa9";
    for (const char *charset : {static_cast<const char *>(nullptr), "gb2312", "x-bogus"}) {
        SCOPED_TRACE(charset ? charset : "NULL");
        moxtest::alloc_sweep([&](long) {
            int flags = -1;
            size_t length = 0;
            char *got = mox_decode_header_text(text.data(), text.size(), charset, &length, &flags);
            if (got == nullptr) {
                EXPECT_EQ(flags, MOX_DECODE_NO_MEMORY);
                return;
            }
            EXPECT_EQ(length, strlen(got));
            free(got);
        });
    }
}

TEST(DecodeWords, NullTextAndOptionalOutputs)
{
    char *out = mox_decode_words(nullptr, 5, nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "");
    free(out);
}

TEST(DecodeWords, AllocationFailure)
{
    const std::string texts[] = {
        "plain",
        "=?utf-8?B?4oI=?= =?utf-8?B?rA==?= and =?iso-8859-1?Q?caf=E9?= caf\xe9",
        "=?KOI8-R?B?8NLJ18XU?= =?x-bogus?Q?=E9?=",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        moxtest::alloc_sweep([&](long) {
            int flags = -1;
            size_t length = 0;
            char *out = mox_decode_words(text.data(), text.size(), &length, &flags);
            if (out == nullptr) {
                EXPECT_EQ(flags, MOX_DECODE_NO_MEMORY);
                return;
            }
            EXPECT_EQ(length, strlen(out));
            free(out);
        });
    }
}

} // namespace
