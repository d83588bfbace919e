// The body reader: one body's lines in, its content out, with the last line
// break held back for the boundary, CR LF kept where nothing is decoded,
// base64 and quoted-printable decoded with the library's one policy, text
// converted to UTF-8 on request, and the decoded size counted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mox.h"

namespace {

struct Line {
    std::string text;
    mox_eol eol;
};

int append(void *context, const char *bytes, size_t n)
{
    static_cast<std::string *>(context)->append(bytes, n);
    return 1;
}

struct Result {
    std::string content;
    uint64_t size;
    uint64_t counted; // the size a reader without a callback counts
    int flags;
};

Result read(int32_t encoding, int form, const char *charset, bool keeps_last_break,
            const std::vector<Line> &lines)
{
    Result r{};
    mox_body_reader *writer = mox_body_reader_new(append, &r.content);
    mox_body_reader *counter = mox_body_reader_new(nullptr, nullptr);
    EXPECT_TRUE(writer && counter);
    for (mox_body_reader *reader : {writer, counter}) {
        EXPECT_TRUE(mox_body_reader_begin(
            reader, encoding, form, charset, MOX_LINES_ASIS, keeps_last_break));
        for (const Line &line : lines)
            EXPECT_TRUE(mox_body_reader_line(reader, line.text.data(), line.text.size(), line.eol));
        EXPECT_TRUE(mox_body_reader_end(reader));
    }
    r.size = mox_body_reader_size(writer);
    r.counted = mox_body_reader_size(counter);
    r.flags = mox_body_reader_flags(writer);
    mox_body_reader_free(writer);
    mox_body_reader_free(counter);
    return r;
}

TEST(BodyReader, ContentByEncoding)
{
    constexpr mox_eol LF = MOX_EOL_LF, CRLF = MOX_EOL_CRLF, NONE = MOX_EOL_NONE;
    struct Case {
        const char *name;
        int32_t encoding;
        bool keeps_last_break;
        std::vector<Line> lines;
        std::string content;
        int flags;
    };
    const std::vector<Case> cases = {
        // A binary file keeps every CR; the break before the boundary is
        // the boundary's (RFC 2046 section 5.1.1).
        {"binary CR LF",
         MOX_ENC_BINARY,
         false,
         {{"line1", CRLF}, {"line2", CRLF}},
         "line1\r\nline2",
         0},
        {"8bit LF", MOX_ENC_8BIT, false, {{"a", LF}, {"", LF}, {"b", LF}}, "a\n\nb", 0},
        {"unset, message runs to the end",
         MOX_ENC_UNSET,
         true,
         {{"a", LF}, {"b", LF}},
         "a\nb\n",
         0},
        {"unset, no final break", MOX_ENC_UNSET, true, {{"a", LF}, {"b", NONE}}, "a\nb", 0},
        {"unknown encoding passes through", MOX_ENC_OTHER, false, {{"x=41", CRLF}}, "x=41", 0},
        // RFC 2045 section 6.7 (2) and (3): a bad escape stays as it
        // stands, white space at the end of an encoded line goes.
        {"quoted-printable damaged",
         MOX_ENC_QP,
         false,
         {{"A=4G B  ", LF}},
         "A=4G B",
         MOX_DECODE_DAMAGED},
        {"quoted-printable soft break",
         MOX_ENC_QP,
         false,
         {{"caf=", LF}, {"=C3=A9", CRLF}},
         "caf\xc3\xa9",
         0},
        {"quoted-printable hard breaks",
         MOX_ENC_QP,
         true,
         {{"a", CRLF}, {"b", CRLF}},
         "a\r\nb\r\n",
         0},
        {"base64 across lines",
         MOX_ENC_BASE64,
         false,
         {{"aGVs", CRLF}, {"bG8=", CRLF}},
         "hello",
         0},
        {"base64 unpadded", MOX_ENC_BASE64, false, {{"aGk", LF}}, "hi", MOX_DECODE_UNPADDED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = read(c.encoding, MOX_BODY_BYTES, nullptr, c.keeps_last_break, c.lines);
        EXPECT_EQ(r.content, c.content);
        EXPECT_EQ(r.size, c.content.size());
        EXPECT_EQ(r.counted, c.content.size());
        EXPECT_EQ(r.flags, c.flags);
    }
}

TEST(BodyReader, TextIsConvertedAfterDecoding)
{
    const Result latin1 =
        read(MOX_ENC_QP, MOX_BODY_TEXT, "iso-8859-1", false, {{"caf=E9 =80", MOX_EOL_LF}});
    EXPECT_EQ(latin1.content, "caf\xc3\xa9 \xe2\x82\xac");
    EXPECT_EQ(latin1.size, 6u) << "the size is the decoded bytes', before conversion";
    EXPECT_EQ(latin1.flags, 0);

    const Result invalid =
        read(MOX_ENC_8BIT, MOX_BODY_TEXT, "utf-8", false, {{"a\xff", MOX_EOL_LF}});
    EXPECT_EQ(invalid.content, "a\xef\xbf\xbd");
    EXPECT_EQ(invalid.flags, MOX_DECODE_INVALID);
}

TEST(BodyReader, StopsWhenTheCallbackSaysSoAndStartsAfresh)
{
    int calls = 0;
    mox_body_reader *reader = mox_body_reader_new(
        [](void *context, const char *, size_t) {
            ++*static_cast<int *>(context);
            return 0;
        },
        &calls);
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(mox_body_reader_begin(reader, MOX_ENC_8BIT, MOX_BODY_BYTES, nullptr, 0, 0));
    EXPECT_FALSE(mox_body_reader_line(reader, "a", 1, MOX_EOL_LF));
    EXPECT_FALSE(mox_body_reader_line(reader, "b", 1, MOX_EOL_LF));
    EXPECT_FALSE(mox_body_reader_end(reader));
    EXPECT_EQ(calls, 1);
    // A new body begins with nothing of the last one held.
    ASSERT_TRUE(mox_body_reader_begin(reader, MOX_ENC_BASE64, MOX_BODY_BYTES, nullptr, 0, 0));
    EXPECT_EQ(mox_body_reader_size(reader), 0u);
    EXPECT_EQ(mox_body_reader_flags(reader), 0);
    mox_body_reader_free(reader);
}

// One reader through bodies in more charsets than it keeps converters
// for, each twice, in turn: every text converts as on its own, and a text
// the callback stopped leaves nothing behind for the next in its charset
// (iso-2022-jp stopped inside a shifted run, its converter reused).
TEST(BodyReader, KeptConvertersStartEachTextClean)
{
    struct Text {
        const char *charset;
        std::string bytes;
    };
    const std::vector<Text> texts = {
        {"koi8-r", "\xf0\xd2\xc9"},
        {"iso-8859-2", "\xb1\xe6"},
        {"iso-8859-15", "\xa4"},
        {"iso-2022-jp", "\x1b$B$3$s\x1b(B!"},
        {"euc-jp", "\xa4\xb3"},
        {"utf-16le", std::string("a\0b\0", 4)},
        {"utf-16be", std::string("\0a\0b", 4)},
        {"windows-1251", "\xcf"},
        {"iso-8859-7", "\xe1"},
        {"cp850", "\x82"},
        {"gb2312", "\xc4\xe3"},
        {"big5", "\xa4\xa4"},
        {"shift_jis", "\x82\xa0"},
        {"us-ascii", "plain"},
        {"utf-8", "caf\xc3\xa9"},
    };
    std::string out;
    mox_body_reader *reader = mox_body_reader_new(append, &out);
    ASSERT_NE(reader, nullptr);
    for (int round = 0; round < 2; ++round) {
        for (const Text &t : texts) {
            SCOPED_TRACE(t.charset);
            size_t n = 0;
            int want_flags = 0;
            char *want =
                mox_charset_to_utf8(t.charset, t.bytes.data(), t.bytes.size(), &n, &want_flags);
            ASSERT_NE(want, nullptr);
            out.clear();
            ASSERT_TRUE(
                mox_body_reader_begin(reader, MOX_ENC_8BIT, MOX_BODY_TEXT, t.charset, 0, 0));
            EXPECT_TRUE(mox_body_reader_line(reader, t.bytes.data(), t.bytes.size(), MOX_EOL_LF));
            EXPECT_TRUE(mox_body_reader_end(reader));
            EXPECT_EQ(out, std::string(want, n));
            EXPECT_EQ(mox_body_reader_flags(reader), want_flags);
            std::free(want);
        }
    }
    mox_body_reader_free(reader);

    // Stopped inside a shifted run, then the same charset again.
    std::string kept;
    int budget = 1;
    struct Sink {
        std::string *text;
        int *budget;
    } sink{&kept, &budget};
    mox_body_reader *stopping = mox_body_reader_new(
        [](void *context, const char *bytes, size_t n) {
            auto *s = static_cast<Sink *>(context);
            if (*s->budget == 0)
                return 0;
            --*s->budget;
            s->text->append(bytes, n);
            return 1;
        },
        &sink);
    ASSERT_NE(stopping, nullptr);
    ASSERT_TRUE(mox_body_reader_begin(stopping, MOX_ENC_8BIT, MOX_BODY_TEXT, "iso-2022-jp", 0, 0));
    budget = 0;
    EXPECT_FALSE(mox_body_reader_line(stopping, "\x1b$B$3", 5, MOX_EOL_LF));
    mox_body_reader_end(stopping);
    budget = 1000;
    kept.clear();
    ASSERT_TRUE(mox_body_reader_begin(stopping, MOX_ENC_8BIT, MOX_BODY_TEXT, "iso-2022-jp", 0, 0));
    EXPECT_TRUE(mox_body_reader_line(stopping, "$3!", 3, MOX_EOL_LF));
    EXPECT_TRUE(mox_body_reader_end(stopping));
    EXPECT_EQ(kept, "$3!") << "the new text starts in ASCII, not in the stopped run";
    EXPECT_EQ(mox_body_reader_flags(stopping), 0);
    mox_body_reader_free(stopping);
}

} // namespace
