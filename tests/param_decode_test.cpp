// Header parameters (RFC 2231) to UTF-8.  Expected values: the examples of
// RFC 2231 §§3-4 as printed there (with the semicolons §4.1 forgets), and
// Python's collapse_rfc2231_value(msg.get_param(...)) for the rest, except
// where a comment says why not.
#include <string>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "mox.h"

namespace {

// In the tables below, D goes with a percent escape that is left as written, INV with bytes that
// are invalid in the named charset and come out as U+FFFD, and GUESS with a charset that is
// unknown or missing, so the bytes were read another way.
constexpr int D = MOX_DECODE_DAMAGED;
constexpr int INV = MOX_DECODE_INVALID;
constexpr int GUESS = MOX_DECODE_GUESSED;

// One expectation: a raw header line, the parameter asked for, the UTF-8 text it should decode to,
// and the flags mox_param_decode should report.
struct Case {
    const char *line;
    const char *name;
    const char *value; // NULL: no such parameter
    int flags;
};

// Parses the line, decodes the parameter and compares the result by length, so the reported length
// must cover the whole value. It also checks for a terminating NUL at that length. An absent
// parameter must give a null result and flags of zero.
void check(const Case &c)
{
    SCOPED_TRACE(c.line);
    mox_header *h = mox_header_parse(c.line);
    ASSERT_NE(h, nullptr);
    // Sentinels: 777 and -1 are not valid answers for these cases, so a decoder that never writes
    // length or flags fails the comparison instead of passing by chance.
    size_t length = 777;
    int flags = -1;
    char *v = mox_param_decode(h, c.name, &length, &flags);
    if (c.value == nullptr) {
        EXPECT_EQ(v, nullptr);
        EXPECT_EQ(flags, 0);
    } else {
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(std::string(v, length), c.value);
        EXPECT_EQ(v[length], '\0');
        EXPECT_EQ(flags, c.flags);
    }
    // The decoded value belongs to the caller and is released here. In the absent case v is null,
    // and free does nothing with it.
    free(v);
    mox_header_free(h);
}

// The first case joins quoted sections. The second reads an extended value that carries a charset
// and a language. The third mixes extended and quoted sections. The last asks for a different
// parameter while a continued one sits next to it.
TEST(ParamDecode, Rfc2231Examples)
{
    const Case cases[] = {
        {"Content-Type: message/external-body; access-type=URL;"
         " URL*0=\"ftp://\"; URL*1=\"cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar\"",
         "URL",
         "ftp://cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar",
         0},
        {"Content-Type: application/x-stuff;"
         " title*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A",
         "title",
         "This is ***fun***",
         0},
        {"Content-Type: application/x-stuff;"
         " title*0*=us-ascii'en'This%20is%20even%20more%20;"
         " title*1*=%2A%2A%2Afun%2A%2A%2A%20; title*2=\"isn't it!\"",
         "title",
         "This is even more ***fun*** isn't it!",
         0},
        {"Content-Type: message/external-body; access-type=URL; URL*0=\"ftp://\"",
         "access-type",
         "URL",
         0},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(ParamDecode, Sections)
{
    // Sections are percent-decoded and joined as bytes before the charset conversion. That way the
    // euro sign's three bytes decode whole even when the sections come in reverse order. Section
    // numbers are sorted as numbers: 0, 2, 10 gives "acd", while string order would put 10 before
    // 2. A repeated section keeps its first value. Parameter names match without regard to case.
    const Case cases[] = {
        // a character split between two sections, in order and not
        {"Content-Type: text/plain; name*0*=utf-8''%E2%82; name*1*=%AC.txt", "name", "€.txt", 0},
        {"Content-Type: text/plain; name*1*=%AC.txt; name*0*=utf-8''%E2%82", "name", "€.txt", 0},
        {"Content-Type: text/plain; name*0*=koi8-r''%F0%D2; name*1*=%C9%D7%C5%D4",
         "name",
         "Привет",
         0},
        {"Content-Disposition: attachment; filename*2=c; filename*10=d; filename*0=a",
         "filename",
         "acd",
         0}, // gaps tolerated, numbers compared as numbers
        {"Content-Type: text/plain; name*0=a; name*0=b; name*1=c", "name", "ac", 0},
        {"Content-Type: text/plain; NAME*0*=UTF-8''%C3%A9; Name*1=t", "name", "ét", 0},
        // name* and name*N look alike but are other parameters
        {"Content-Type: text/plain; names*0=x; name*x=y; name*1x=z; name*=ok", "name", "ok", 0},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(ParamDecode, ValuesAndCharsets)
{
    // An empty quoted value yields an empty string rather than null, which keeps an empty
    // parameter apart from a missing one. A plain section followed by an extended section
    // contributes its text unchanged. Every absent case, including a line without a colon, reports
    // flags of zero.
    const Case cases[] = {
        // the extended form wins over the plain one (Python takes the plain)
        {"Content-Type: text/plain; name=fallback.txt; name*=utf-8''caf%C3%A9.txt",
         "name",
         "café.txt",
         0},
        {"Content-Type: text/plain; name*=iso-8859-1''caf%E9", "name", "café", 0},
        {"Content-Type: text/plain; name*=utf-8'en'%e2%82%ac", "name", "€", 0}, // lower-case hex
        {"Content-Type: text/plain; name*=utf-8''%FF", "name", "\ufffd", INV},
        {"Content-Type: text/plain; name*=x-bogus''caf%E9", "name", "café", GUESS},
        // no charset, or no quotes at all: as a plain value
        {"Content-Type: text/plain; name*=''caf%C3%A9", "name", "café", 0},
        {"Content-Type: text/plain; name*=caf%E9", "name", "café", GUESS},
        {"Content-Type: text/plain; name*0=plain; name*1*=%C3%A9", "name", "plainé", 0},
        // a bad % stays as it is
        {"Content-Type: text/plain; name*=utf-8''50%", "name", "50%", D},
        {"Content-Type: text/plain; name*=utf-8''%G1", "name", "%G1", D},
        // plain values: UTF-8 where valid, else windows-1252; RFC 2047 left alone
        {"Content-Type: text/plain; name=\"a b.txt\"", "name", "a b.txt", 0},
        {"Content-Type: text/plain; name=\"caf\xc3\xa9.pdf\"", "name", "café.pdf", 0},
        {"Content-Type: text/plain; name=\"caf\xe9.pdf\"", "name", "café.pdf", GUESS},
        {"Content-Type: text/plain; name=\"=?utf-8?Q?x?=\"", "name", "=?utf-8?Q?x?=", 0},
        {"Content-Type: text/plain; name=\"\"", "name", "", 0},
        {"Content-Type: text/plain; name*0=\"\"", "name", "", 0},
        // absent
        {"Content-Type: text/plain; charset=us-ascii", "name", nullptr, 0},
        {"Content-Type: text/plain", "name", nullptr, 0},
        {"not a header", "name", nullptr, 0},
    };
    for (const Case &c : cases)
        check(c);
}

// A null header or a null name gives a null result. Null length and flags pointers are accepted,
// and the value is still NUL-terminated, so it can be used as a C string.
TEST(ParamDecode, NullArguments)
{
    EXPECT_EQ(mox_param_decode(nullptr, "name", nullptr, nullptr), nullptr);
    mox_header *h = mox_header_parse("Content-Type: text/plain; name=a");
    EXPECT_EQ(mox_param_decode(h, nullptr, nullptr, nullptr), nullptr);
    char *v = mox_param_decode(h, "name", nullptr, nullptr);
    EXPECT_STREQ(v, "a");
    free(v);
    mox_header_free(h);
}

// The header is parsed once, before the sweep, so the sweep's runs exercise decoding. The three
// lines take the reordered-section path, a charset other than UTF-8 and a guessed plain value.
TEST(ParamDecode, AllocationFailure)
{
    const char *lines[] = {
        "Content-Type: text/plain; name*1*=%AC.txt; name*0*=utf-8''%E2%82",
        "Content-Type: text/plain; name*=koi8-r''%F0%D2",
        "Content-Type: text/plain; name=\"caf\xe9\"",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        mox_header *h = mox_header_parse(line);
        ASSERT_NE(h, nullptr);
        moxtest::alloc_sweep([&](long) {
            int flags = -1;
            // Each run either gets a complete value or gets null together with
            // MOX_DECODE_NO_MEMORY; a null result with any other flag fails the test.
            char *v = mox_param_decode(h, "name", nullptr, &flags);
            if (v == nullptr) {
                EXPECT_EQ(flags, MOX_DECODE_NO_MEMORY);
                return;
            }
            free(v);
        });
        mox_header_free(h);
    }
}

} // namespace
