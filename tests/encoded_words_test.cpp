// Header words (RFC 2047) to UTF-8.  Expected text: RFC 2047 §8 and RFC 2231
// §5 as printed there; the rest agrees with Python's
// str(make_header(decode_header(v))) except where a comment says why not.
#include <string>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "mox.h"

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
