// Message records (mox_record_write): whole records of small messages, the
// fields one by one, the body selection of RFC 8621 section 4.1.4, memory
// and descriptor input alike, exhausted memory, and agreement with the
// reference script (Python's email package) on every corpus message.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "body_selection_cases.h"
#include "json_check.h"
#include "mox.h"
#include "programs.h"

namespace {

uint64_t fixed_size(void *context)
{
    return *static_cast<uint64_t *>(context);
}

struct Options {
    int32_t flags = 0;
    uint64_t max_body = 0;
    const char *file = "m.eml";
    int64_t offset = 0;
};

// The record of a message held in memory; "(failed)" when the call failed.
std::string record(const std::string &message, const Options &o = {})
{
    std::string bytes = message;
    mox_block block{bytes.data(), bytes.size()};
    mox_parser *p = mox_begin(MOX_SRC_BUFFER, &block);
    if (p == nullptr)
        return "(no parser)";
    mox_buffer *out = mox_buffer_new();
    mox_record_options options{o.flags, o.max_body, o.file, o.offset, nullptr, nullptr};
    const int ok = mox_record_write(p, &options, out);
    std::string text = ok ? std::string(out->data, out->length) : "(failed)";
    mox_buffer_free(out);
    mox_end(p);
    return text;
}

// The record of a message read from a pipe, its size given by the caller.
std::string record_from_pipe(const std::string &message, const Options &o = {})
{
    int fds[2];
    if (pipe(fds) != 0)
        return "(no pipe)";
    std::thread writer([&] {
        size_t at = 0;
        while (at < message.size()) {
            const ssize_t n = write(fds[1], message.data() + at, message.size() - at);
            if (n <= 0)
                break;
            at += static_cast<size_t>(n);
        }
        close(fds[1]);
    });
    int32_t fd = fds[0];
    mox_parser *p = mox_begin(MOX_SRC_FD, &fd);
    mox_buffer *out = mox_buffer_new();
    uint64_t size = message.size();
    mox_record_options options{o.flags, o.max_body, o.file, o.offset, fixed_size, &size};
    const int ok = p ? mox_record_write(p, &options, out) : 0;
    std::string text = ok ? std::string(out->data, out->length) : "(failed)";
    // Whatever the walk left unread, so that the writer can finish.
    char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
    writer.join();
    close(fds[0]);
    mox_buffer_free(out);
    if (p)
        mox_end(p);
    return text;
}

// The text of the member `key` of the record's top-level object ("" when
// absent).
std::string member(const std::string &json, const std::string &key)
{
    const std::string want = "\"" + key + "\":";
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (depth == 1 && json.compare(i, want.size(), want) == 0) {
            const size_t start = i + want.size();
            int d = 0;
            bool s = false;
            for (size_t k = start; k < json.size(); ++k) {
                const char e = json[k];
                if (s) {
                    if (e == '\\')
                        ++k;
                    else if (e == '"')
                        s = false;
                    continue;
                }
                if (e == '"')
                    s = true;
                else if (e == '{' || e == '[')
                    ++d;
                else if (e == '}' || e == ']')
                    --d;
                if (d < 0 || (d == 0 && e == ','))
                    return json.substr(start, k - start);
            }
            return "";
        }
        if (c == '"')
            in_string = true;
        else if (c == '{' || c == '[')
            ++depth;
        else if (c == '}' || c == ']')
            --depth;
    }
    return "";
}

// The part ids listed in an array of parts.
std::string ids(const std::string &parts)
{
    std::string out;
    for (size_t at = 0; (at = parts.find("\"partId\":\"", at)) != std::string::npos;) {
        at += 10;
        out += (out.empty() ? "" : ",") + parts.substr(at, parts.find('"', at) - at);
    }
    return out;
}

std::string selection(const std::string &json)
{
    return "text=" + ids(member(json, "textBody")) + " html=" + ids(member(json, "htmlBody")) +
           " att=" + ids(member(json, "attachments")) + " has=" + member(json, "hasAttachment");
}

const std::string kMessage =
    "From: =?utf-8?q?J=C3=B6rg?= <j@example.com>\n"
    "To: \"Smith, Ann\" <ann@example.com>, bob@example.com (Bob)\n"
    "Cc: team: x@example.com, y@example.com;\n"
    "Subject: =?iso-8859-1?q?caf=E9?= menu\n"
    "Date: Tue, 1 Jul 2003 10:52:37 +0200\n"
    "Message-ID: <a1@example.com>\n"
    "In-Reply-To: <a0@example.com>\n"
    "References: <a-1@example.com>\n"
    " <a0@example.com>\n"
    "Content-Type: multipart/mixed; boundary=\"XY\"\n"
    "\n"
    "preamble\n"
    "--XY\n"
    "Content-Type: text/plain; charset=iso-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "Caf=E9 at  noon,\n"
    "soft=\n"
    " break\n"
    "--XY\n"
    "Content-Type: application/pdf; name=\"=?utf-8?q?r=C3=A9sum=C3=A9.pdf?=\"\n"
    "Content-Disposition: attachment; filename*=utf-8''menu%20%C3%A9t%C3%A9.pdf\n"
    "Content-Transfer-Encoding: base64\n"
    "Content-ID: < part1@example.com >\n"
    "\n"
    "SGVsbG8sIHdvcmxkIQ==\n"
    "--XY--\n"
    "epilogue\n";

// Every field of one record: addresses with a comment as name and a group
// flattened, words decoded, ids without brackets, the date with its
// offset; the quoted-printable text part of 25 decoded bytes ("Caf\xe9 at
// noon,\nsoft break": the soft break joins, the last line break is the
// boundary's) and the base64 attachment of 13, named by its RFC 2231
// filename over the Content-Type name.
TEST(Record, WholeRecord)
{
    const std::string part1 =
        "{\"partId\":\"1\",\"type\":\"text/plain\",\"charset\":\"iso-8859-1\","
        "\"disposition\":null,\"name\":null,\"cid\":null,\"size\":25";
    const std::string part2 =
        "{\"partId\":\"2\",\"type\":\"application/pdf\",\"charset\":null,"
        "\"disposition\":\"attachment\",\"name\":\"menu \xc3\xa9t\xc3\xa9.pdf\","
        "\"cid\":\"part1@example.com\",\"size\":13";
    const std::string expected =
        "{\"messageId\":[\"a1@example.com\"],\"inReplyTo\":[\"a0@example.com\"],"
        "\"references\":[\"a-1@example.com\",\"a0@example.com\"],\"sender\":null,"
        "\"from\":[{\"name\":\"J\xc3\xb6rg\",\"email\":\"j@example.com\"}],"
        "\"to\":[{\"name\":\"Smith, Ann\",\"email\":\"ann@example.com\"},"
        "{\"name\":\"Bob\",\"email\":\"bob@example.com\"}],"
        "\"cc\":[{\"name\":null,\"email\":\"x@example.com\"},{\"name\":null,\"email\":\"y@example."
        "com\"}],"
        "\"bcc\":null,\"replyTo\":null,\"subject\":\"caf\xc3\xa9 menu\","
        "\"sentAt\":\"2003-07-01T10:52:37+02:00\",\"size\":" +
        std::to_string(kMessage.size()) +
        ",\"hasAttachment\":true,"
        "\"preview\":\"Caf\xc3\xa9 at noon, soft break\","
        "\"bodyStructure\":{\"partId\":null,\"type\":\"multipart/mixed\",\"charset\":null,"
        "\"disposition\":null,\"name\":null,\"cid\":null,\"size\":0,\"subParts\":[" +
        part1 + ",\"subParts\":null}," + part2 + ",\"subParts\":null}]}," + "\"textBody\":[" +
        part1 + "}],\"htmlBody\":[" + part1 + "}],\"attachments\":[" + part2 +
        "}],\"source\":{\"file\":\"m.eml\",\"offset\":0}}";
    EXPECT_EQ(record(kMessage), expected);

    // The options: groups kept, every header raw, the text decoded.
    Options all;
    all.flags = MOX_RECORD_GROUPS | MOX_RECORD_HEADERS | MOX_RECORD_BODIES;
    all.file = nullptr;
    all.offset = -1;
    const std::string r = record(kMessage, all);
    EXPECT_EQ(member(r, "cc"),
              "[{\"name\":\"team\",\"addresses\":[{\"name\":null,\"email\":"
              "\"x@example.com\"},{\"name\":null,\"email\":\"y@example.com\"}]}]");
    EXPECT_EQ(member(r, "to"),
              "[{\"name\":null,\"addresses\":[{\"name\":\"Smith, Ann\",\"email\":"
              "\"ann@example.com\"},{\"name\":\"Bob\",\"email\":\"bob@example.com\"}]}]");
    EXPECT_EQ(member(r, "source"), "{\"file\":null,\"offset\":null}");
    EXPECT_EQ(member(r, "bodyValues"),
              "{\"1\":{\"value\":\"Caf\xc3\xa9 at  noon,\\nsoft break\","
              "\"isEncodingProblem\":false,\"isTruncated\":false}}");
    const std::string headers = member(r, "headers");
    EXPECT_NE(
        headers.find("{\"name\":\"References\",\"value\":\"<a-1@example.com> <a0@example.com>\"}"),
        std::string::npos)
        << headers;
    EXPECT_NE(headers.find("{\"name\":\"Subject\",\"value\":\"=?iso-8859-1?q?caf=E9?= menu\"}"),
              std::string::npos)
        << headers;
    EXPECT_NE(headers.find(
                  "{\"name\":\"Content-Type\",\"value\":\"multipart/mixed; boundary=\\\"XY\\\"\"}"),
              std::string::npos)
        << headers;

    // From a pipe the record is the same.
    EXPECT_EQ(record_from_pipe(kMessage), expected);
    EXPECT_EQ(record_from_pipe(kMessage, all), r);
}

struct FieldCase {
    const char *why;
    const char *message;
    const char *key;
    const char *expected;
};

TEST(Record, Fields)
{
    const FieldCase cases[] = {
        {"no Subject field", "From: a@b.c\n\nx\n", "subject", "null"},
        {"the last Subject counts", "Subject: one\nSubject:  two \n\nx\n", "subject", "\"two\""},
        {"a folded subject keeps the blank of its fold (RFC 5322 section 2.2.3)",
         "Subject: a long\n subject\r\n\tfolded twice\n\nx\n",
         "subject",
         "\"a long subject\\tfolded twice\""},
        {"a folded display name",
         "From: \"Ann\n Lee\" <a@b.c>\n\nx\n",
         "from",
         "[{\"name\":\"Ann Lee\",\"email\":\"a@b.c\"}]"},
        {"a pair the converter steps past before it fails",
         "Subject: =?euc-kr?Q?=A2=E8?=\n\nx\n",
         "subject",
         "\"\ufffd\""},
        {"a date that cannot be read", "Date: yesterday\n\nx\n", "sentAt", "null"},
        {"an obsolete zone",
         "Date: 21 Nov 97 09:55:06 GMT\n\nx\n",
         "sentAt",
         "\"1997-11-21T09:55:06+00:00\""},
        {"-0000: the local zone unknown",
         "Date: Tue, 1 Jul 2003 10:52:37 -0000\n\nx\n",
         "sentAt",
         "\"2003-07-01T10:52:37-00:00\""},
        {"an id without brackets", "Message-ID: a@b\n\nx\n", "messageId", "null"},
        {"white space inside an id", "Message-ID: < a @b >\n\nx\n", "messageId", "[\"a@b\"]"},
        {"an address field without addresses", "To: undisclosed-recipients:;\n\nx\n", "to", "[]"},
        {"no To field", "From: a@b.c\n\nx\n", "to", "null"},
        {"a name in quotes with a comma",
         "From: \"Doe, J\" <j@d.c>\n\nx\n",
         "from",
         "[{\"name\":\"Doe, J\",\"email\":\"j@d.c\"}]"},
        {"a comment with a comma",
         "From: j@d.c (Doe, J)\n\nx\n",
         "from",
         "[{\"name\":\"Doe, J\",\"email\":\"j@d.c\"}]"},
        {"an encoded display name",
         "From: =?utf-8?b?SsO2cmc=?= <j@d.c>\n\nx\n",
         "from",
         "[{\"name\":\"J\xc3\xb6rg\",\"email\":\"j@d.c\"}]"},
        {"a group then a loose address",
         "To: g: a@b.c; d@e.f\n\nx\n",
         "to",
         "[{\"name\":null,\"email\":\"a@b.c\"},{\"name\":null,\"email\":\"d@e.f\"}]"},
        {"not multipart: the one part 1",
         "\nbody\n",
         "bodyStructure",
         "{\"partId\":\"1\",\"type\":\"text/plain\",\"charset\":\"us-ascii\",\"disposition\":null,"
         "\"name\":null,\"cid\":null,\"size\":5,\"subParts\":null}"},
        {"a type that cannot be read is text/plain",
         "Content-Type: garbage\n\nbody",
         "bodyStructure",
         "{\"partId\":\"1\",\"type\":\"text/plain\",\"charset\":\"us-ascii\",\"disposition\":null,"
         "\"name\":null,\"cid\":null,\"size\":4,\"subParts\":null}"},
        {"a non-text part has no charset",
         "Content-Type: image/png\n\nPNG\n",
         "bodyStructure",
         "{\"partId\":\"1\",\"type\":\"image/png\",\"charset\":null,\"disposition\":null,"
         "\"name\":null,\"cid\":null,\"size\":4,\"subParts\":null}"},
        {"a digest's parts default to message/rfc822, which has no charset",
         "Content-Type: multipart/digest; boundary=D\n\n--D\n\nSubject: x\n\ny\n--D--\n",
         "bodyStructure",
         "{\"partId\":null,\"type\":\"multipart/digest\",\"charset\":null,\"disposition\":null,"
         "\"name\":null,\"cid\":null,\"size\":0,\"subParts\":[{\"partId\":\"1\",\"type\":"
         "\"message/rfc822\",\"charset\":null,\"disposition\":null,\"name\":null,"
         "\"cid\":null,\"size\":13,\"subParts\":null}]}"},
        {"a multipart without boundary has no parts",
         "Content-Type: multipart/mixed\n\n--X\n\nbody\n",
         "bodyStructure",
         "{\"partId\":null,\"type\":\"multipart/mixed\",\"charset\":null,\"disposition\":null,"
         "\"name\":null,\"cid\":null,\"size\":0,\"subParts\":[]}"},
        {"base64 counted: garbage skipped, missing padding, nothing after '='",
         "Content-Type: application/x\nContent-Transfer-Encoding: base64\n\nSGVs!bG8\nsIHdv\ncmxk\n"
         "IQ==QUJD\n",
         "bodyStructure",
         "{\"partId\":\"1\",\"type\":\"application/x\",\"charset\":null,\"disposition\":null,"
         "\"name\":null,\"cid\":null,\"size\":13,\"subParts\":null}"},
        {"base64 with a lone final symbol",
         "Content-Transfer-Encoding: base64\n"
         "Content-Type: image/gif\n\nQUJDR\n",
         "bodyStructure",
         "{\"partId\":\"1\",\"type\":\"image/gif\",\"charset\":null,\"disposition\":null,"
         "\"name\":null,\"cid\":null,\"size\":3,\"subParts\":null}"},
        {"quoted-printable keeps CR LF hard breaks",
         "Content-Transfer-Encoding: quoted-printable\r\n\r\na=3D\r\nb=\r\nc\r\n",
         "bodyStructure",
         "{\"partId\":\"1\",\"type\":\"text/plain\",\"charset\":\"us-ascii\",\"disposition\":null,"
         "\"name\":null,\"cid\":null,\"size\":8,\"subParts\":null}"},
        {"an RFC 2231 file name is decoded once: the encoded word it holds stays as written",
         "Content-Type: application/x\nContent-Disposition: attachment; "
         "filename*=utf-8''%3D%3Futf-8%3FB%3FZm9vLnR4dA%3D%3D%3F%3D\n\nx\n",
         "bodyStructure",
         "{\"partId\":\"1\",\"type\":\"application/x\",\"charset\":null,\"disposition\":"
         "\"attachment\",\"name\":\"=?utf-8?B?Zm9vLnR4dA==?=\",\"cid\":null,\"size\":2,"
         "\"subParts\":null}"},
        {"an encoded word in a quoted file name is decoded, as mail programs write it",
         "Content-Type: application/x\nContent-Disposition: attachment; "
         "filename=\"=?utf-8?B?Zm9vLnR4dA==?=\"\n\nx\n",
         "bodyStructure",
         "{\"partId\":\"1\",\"type\":\"application/x\",\"charset\":null,\"disposition\":"
         "\"attachment\",\"name\":\"foo.txt\",\"cid\":null,\"size\":2,\"subParts\":null}"},
        {"a comment after the disposition is no part of it (RFC 2183)",
         "Content-Disposition: attachment (see below)\n\nx\n",
         "bodyStructure",
         "{\"partId\":\"1\",\"type\":\"text/plain\",\"charset\":\"us-ascii\",\"disposition\":"
         "\"attachment\",\"name\":null,\"cid\":null,\"size\":2,\"subParts\":null}"},
        {"... so the part is an attachment, not a text body",
         "Content-Disposition: attachment (see below)\n\nx\n",
         "hasAttachment",
         "true"},
        {"a binary part keeps every CR; the last break is the boundary's",
         "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
         "Content-Type: application/x\r\nContent-Transfer-Encoding: binary\r\n\r\n"
         "line1\r\nline2\r\n--B--\r\n",
         "attachments",
         "[{\"partId\":\"1\",\"type\":\"application/x\",\"charset\":null,\"disposition\":null,"
         "\"name\":null,\"cid\":null,\"size\":12}]"},
        {"HTML preview: tags out, entities in, white space collapsed",
         "Content-Type: text/html\n\n<p>Fish &amp;\n   chips</p><p>&#233;t&eacute;&#x21;</p>\n",
         "preview",
         "\"Fish & chips \xc3\xa9t&eacute;!\""},
        {"preview of a windows-1252 text",
         "Content-Type: text/plain; charset=windows-1252\n\n\x93quoted\x94 \x80 5\n",
         "preview",
         "\"\xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x82\xac 5\""},
    };
    for (const FieldCase &c : cases)
        EXPECT_EQ(member(record(c.message), c.key), c.expected) << c.why;
}

// The first 256 characters of the collapsed text, as the reference cuts
// them: 64 times "\xc3\xa9t\xc3\xa9 ", the last space included.
TEST(Record, PreviewIs256Characters)
{
    std::string text, expected;
    for (int i = 0; i < 100; ++i)
        text += "\xc3\xa9t\xc3\xa9  \n";
    for (int i = 0; i < 64; ++i)
        expected += "\xc3\xa9t\xc3\xa9 ";
    EXPECT_EQ(member(record("Content-Type: text/plain; charset=utf-8\n\n" + text), "preview"),
              "\"" + expected + "\"");
}

int append_to_string(void *context, const char *bytes, size_t n)
{
    static_cast<std::string *>(context)->append(bytes, n);
    return 1;
}

// Sizes are counted from the encoded lines; they must be what the decoder
// gives for the same bytes, for bodies that are and are not text (a text
// body is decoded for its preview, then only counted).
TEST(Record, CountedSizesAreDecodedSizes)
{
    const char *const bodies[] = {
        "plain\nlines\n",
        "a=3Db=3d=\nc  \t\nd =  \ne=\n",
        "bad =G1 =4 x =4\n==\n=\n=",
        "crlf\r\nsoft=\r\nhard  \r\ncr\rinside\r\n=\r\r\nend",
        "trailing run                                                      \n",
        "no final break=3D",
        "SGVsbG8sIHdvcmxkIQ==\n",
        "SGVs\nbG8\nQ\n",
    };
    for (const char *body : bodies) {
        for (const char *encoding : {"quoted-printable", "base64"}) {
            for (const char *type : {"application/x", "text/plain"}) {
                std::string decoded;
                mox_decoder *d = mox_decoder_new(mox_content_code(encoding, MOX_TABLE_ENCODING),
                                                 MOX_LINES_ASIS,
                                                 append_to_string,
                                                 &decoded);
                ASSERT_NE(d, nullptr);
                mox_decoder_feed(d, body, std::strlen(body));
                mox_decoder_finish(d);
                mox_decoder_free(d);
                // Long text: the preview fills on the first line, the rest
                // is counted.
                std::string long_body = std::string(300, 'x') + "\n" + body;
                std::string long_decoded;
                d = mox_decoder_new(mox_content_code(encoding, MOX_TABLE_ENCODING),
                                    MOX_LINES_ASIS,
                                    append_to_string,
                                    &long_decoded);
                mox_decoder_feed(d, long_body.data(), long_body.size());
                mox_decoder_finish(d);
                mox_decoder_free(d);
                // The text read whole for its body value, cut short by
                // max_body (the rest counted), or read for the preview only.
                Options whole, cut;
                whole.flags = cut.flags = MOX_RECORD_BODIES;
                cut.max_body = 5;
                for (const auto &[text, want] :
                     {std::pair{std::string(body), decoded}, std::pair{long_body, long_decoded}}) {
                    for (const Options &o : {Options{}, whole, cut}) {
                        const std::string r =
                            record(std::string("Content-Type: ") + type +
                                       "\nContent-Transfer-Encoding: " + encoding + "\n\n" + text,
                                   o);
                        const std::string structure = member(r, "bodyStructure");
                        const size_t at = structure.find("\"size\":");
                        EXPECT_EQ(std::stoull(structure.substr(at + 7)), want.size())
                            << encoding << " " << type << " flags " << o.flags << " max_body "
                            << o.max_body << " [" << text << "]";
                    }
                }
            }
        }
    }
}

TEST(Record, BodyValuesTruncatedAtACharacter)
{
    Options o;
    o.flags = MOX_RECORD_BODIES;
    o.max_body = 4;
    const std::string r =
        record("Content-Type: text/plain; charset=utf-8\n\n\xc3\xa9t\xc3\xa9\n", o);
    EXPECT_EQ(member(r, "bodyValues"),
              "{\"1\":{\"value\":\"\xc3\xa9t\",\"isEncodingProblem\":false,\"isTruncated\":true}}");
    // A pair the converter steps past before it fails is one U+FFFD.
    const std::string korean = record("Content-Type: text/plain; charset=euc-kr\n\nok \xa2\xe8\n",
                                      Options{MOX_RECORD_BODIES});
    EXPECT_EQ(member(korean, "bodyValues"),
              "{\"1\":{\"value\":\"ok \ufffd\\n\",\"isEncodingProblem\":true,"
              "\"isTruncated\":false}}");
    // A damaged transfer encoding is an encoding problem.
    const std::string damaged = record("Content-Type: text/plain\nContent-Transfer-Encoding: "
                                       "quoted-printable\n\nA=G1\n",
                                       Options{MOX_RECORD_BODIES});
    EXPECT_EQ(member(damaged, "bodyValues"),
              "{\"1\":{\"value\":\"A=G1\\n\",\"isEncodingProblem\":true,\"isTruncated\":false}}");
    // White space at the end of a quoted-printable line is no content (RFC
    // 2045 section 6.7 (3)); a broken escape stays as written.
    const std::string trailing = record("Content-Type: multipart/mixed; boundary=B\n\n--B\n"
                                        "Content-Transfer-Encoding: quoted-printable\n\n"
                                        "A=4G B  \n--B--\n",
                                        Options{MOX_RECORD_BODIES});
    EXPECT_EQ(member(trailing, "bodyValues"),
              "{\"1\":{\"value\":\"A=4G B\",\"isEncodingProblem\":true,\"isTruncated\":false}}");
}

// The cases of tests/mail_records_test.cpp (where the reference gives the
// same answers) and the parts of the RFC 8621 section 4.1.4 example.
TEST(Record, BodySelectionFollowsRfc8621)
{
    for (const moxtest::SelectionCase &c : moxtest::body_selection_cases())
        EXPECT_EQ(selection(record(c.message)), c.expected) << c.why;
}

// An inner multipart's epilogue is no part; a separator straight after its
// closing line starts the next part of the outer one.
// Body lines are read where they lie in a message held in memory: lines
// that begin with dashes (a boundary's or not), a last line without its
// break, a lone "-" at the very end, NUL bytes and CR LF give the record a
// pipe gives, in a simple message and in the parts of a multipart.  The
// block is allocated to its exact size, so that a read past it shows.
TEST(Record, BodyLinesInMemoryReadAsFromAPipe)
{
    const std::string bodies[] = {
        "-",
        "--",
        "text\n-",
        "a\n--\n- b\n--not the boundary\n",
        std::string("nul\0inside\r\ncrlf\r\n", 18),
        "last line without a break",
        "\n\n",
    };
    Options all;
    all.flags = MOX_RECORD_BODIES | MOX_RECORD_HEADERS;
    for (const std::string &body : bodies) {
        const std::string simple = "Subject: s\nContent-Type: text/plain\n\n" + body;
        const std::string multipart = "Content-Type: multipart/mixed; boundary=b\n\n--b\n\n" +
                                      body + "\n--b\nContent-Type: text/html\n\n" + body +
                                      "\n--b--\n" + body;
        for (const std::string &m : {simple, multipart}) {
            SCOPED_TRACE(m);
            std::unique_ptr<char[]> exact(new char[m.size()]);
            std::memcpy(exact.get(), m.data(), m.size());
            mox_block block{exact.get(), m.size()};
            mox_parser *p = mox_begin(MOX_SRC_BUFFER, &block);
            ASSERT_NE(p, nullptr);
            mox_buffer *out = mox_buffer_new();
            mox_record_options options{all.flags, 0, all.file, all.offset, nullptr, nullptr};
            ASSERT_TRUE(mox_record_write(p, &options, out));
            std::string in_memory(out->data, out->length);
            mox_buffer_free(out);
            mox_end(p);
            EXPECT_EQ(in_memory, record_from_pipe(m, all));
            EXPECT_NE(member(in_memory, "bodyValues"), "{}");
        }
    }
}

TEST(Record, NestedEpilogues)
{
    const std::string inner = "Content-Type: multipart/alternative; boundary=IN\n\n"
                              "--IN\nContent-Type: text/plain\n\nplain\n"
                              "--IN\nContent-Type: text/html\n\n<b>html</b>\n--IN--\n";
    const std::string outer_tail = "--OUT\nContent-Type: image/gif\n\nGIF\n--OUT--\n";
    const std::string with_epilogue = "Content-Type: multipart/mixed; boundary=OUT\n\n--OUT\n" +
                                      inner + "\ninner epilogue\n" + outer_tail;
    const std::string without =
        "Content-Type: multipart/mixed; boundary=OUT\n\n--OUT\n" + inner + outer_tail;
    for (const std::string &m : {with_epilogue, without}) {
        const std::string r = record(m);
        EXPECT_EQ(ids(member(r, "bodyStructure")), "1.1,1.2,2") << m;
        // The image is shown in line: both bodies, no attachment.
        EXPECT_EQ(selection(r), "text=1.1,2 html=1.2,2 att= has=false") << m;
    }
}

// One writer over the messages of an archive, one parser restarted for
// each: every record equals the one a fresh mox_record_write gives, whatever
// the options and the charsets of the messages before (a converter kept
// from one message to the next starts clean).
TEST(Record, WriterKeptFromMessageToMessage)
{
    const std::vector<std::pair<std::string, Options>> messages = {
        {"Subject: =?koi8-r?B?8NLJ18XU?=\nContent-Type: text/plain; "
         "charset=koi8-r\n\n\xf0\xd2\xc9\n",
         {MOX_RECORD_BODIES, 0}},
        // The same charset again, now with a byte it cannot convert.
        {"Content-Type: text/plain; charset=iso-2022-jp\n\n\x1b$B\xff\xff\x1b(B\n",
         {MOX_RECORD_BODIES, 0}},
        {"Content-Type: text/plain; charset=iso-2022-jp\n\n\x1b$B$3$s\x1b(B\n",
         {MOX_RECORD_BODIES, 2}},
        {"Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/html; "
         "charset=koi8-r\n\n"
         "<p>\xf0</p>\n--b\nContent-Transfer-Encoding: base64\nContent-Type: "
         "image/png\n\niVBORw0KGgo=\n--b--\n",
         {MOX_RECORD_HEADERS, 0}},
        {"Subject: plain\n\nbody\n", {}},
    };
    mox_record_writer *writer = mox_record_writer_new();
    ASSERT_NE(writer, nullptr);
    mox_buffer *out = mox_buffer_new();
    mox_block first{const_cast<char *>("x"), 1};
    mox_parser *p = mox_begin(MOX_SRC_BUFFER, &first);
    ASSERT_TRUE(out && p);
    for (int round = 0; round < 2; ++round) {
        for (const auto &[message, o] : messages) {
            SCOPED_TRACE(message);
            std::string bytes = message;
            mox_block block{bytes.data(), bytes.size()};
            mox_restart(p, &block);
            mox_record_options options{o.flags, o.max_body, o.file, o.offset, nullptr, nullptr};
            mox_buffer_clear(out);
            ASSERT_TRUE(mox_record_writer_write(writer, p, &options, out));
            EXPECT_EQ(std::string(out->data, out->length), record(message, o));
        }
    }
    mox_end(p);
    mox_buffer_free(out);
    mox_record_writer_free(writer);
}

TEST(Record, ErrorRecord)
{
    mox_buffer *out = mox_buffer_new();
    mox_record_options o{0, 0, "box.mbox", 1234, nullptr, nullptr};
    ASSERT_EQ(mox_record_write_error("cannot read: \"x\"\n", &o, out), 1);
    EXPECT_EQ(std::string(out->data, out->length),
              "{\"error\":\"cannot read: \\\"x\\\"\\n\",\"source\":{\"file\":\"box.mbox\","
              "\"offset\":1234}}");
    mox_buffer_free(out);
}

// Every allocation of the walk and the writer may fail: the call then
// returns 0 with the buffer as it was, and leaks nothing.
TEST(Record, ExhaustedMemory)
{
    const std::string expected = record(kMessage, Options{7});
    ASSERT_NE(expected, "(failed)");
    long runs = moxtest::alloc_sweep([&](long) {
        std::string bytes = kMessage;
        mox_block block{bytes.data(), bytes.size()};
        mox_parser *p = mox_begin(MOX_SRC_BUFFER, &block);
        mox_buffer *out = mox_buffer_new();
        if (p == nullptr || out == nullptr || !mox_buffer_append(out, "[", 1)) {
            mox_buffer_free(out);
            if (p)
                mox_end(p);
            return;
        }
        mox_record_options o{7, 0, "m.eml", 0, nullptr, nullptr};
        if (mox_record_write(p, &o, out)) {
            // The walk itself may have lost an item to the failure (the
            // parser reads on as its calls promise); the text stays JSON.
            moxtest::JsonCheck check(std::string(out->data + 1, out->length - 1));
            EXPECT_TRUE(check.valid()) << check.error;
        } else {
            EXPECT_EQ(std::string(out->data, out->length), "[");
        }
        mox_buffer_free(out);
        mox_end(p);
    });
    EXPECT_GT(runs, 20);
}

struct Known {
    const char *message;
    const char *field;
    const char *reason;
};

// Reasons shared by several messages.
const char *const kRegenerated =
    "message/rfc822 size: Python gives the size of its regenerated copy of the enclosed "
    "message, the record the bytes in the mail; other message/* parts Python parses and gives "
    "no payload for (size 0)";
const char *const kTrailingSpace =
    "a boundary line with white space after the boundary is an ordinary line to the walk, so "
    "the parts after it are not split where Python splits them";
const char *const kOuterSeparator =
    "a separator of an outer boundary inside an unclosed inner multipart is an ordinary line to "
    "the walk (only the innermost boundary separates), so Python sees parts the walk does not";
const char *const kHeaderBlock =
    "the header block ends only at an empty line (a line of white space continues the header "
    "before it): Python ends it at the first line that is not a header, which the walk reads as "
    "part of the header block";
const char *const kNested =
    "boundaries repeated at two depths, or one the prefix of another: the stack matches them as "
    "the walk specifies (a separator only for the innermost entry, a closing line for the "
    "outermost that carries its text), Python by its own rules";
const char *const kAdjacent =
    "a separator straight after a separator: the walk reads the second as the first line of the "
    "part's header block, so the empty parts Python sees are no parts to it";
const char *const kNoBlankLine =
    "a part's header block without an empty line: the walk reads the boundary line that follows "
    "as one of its header lines";
const char *const kTwoTypes =
    "two Content-Type fields (multipart, then text/plain): the walk pushes the boundary of the "
    "first and takes the type of the last, Python takes the first";
const char *const kEncodingSpace =
    "the transfer encoding has white space after its name: Python does not know it and gives "
    "the encoded text, the walk decodes it";
const char *const kBrokenStart =
    "the message does not begin with a header (a byte order mark, or text cut into the header "
    "lines): Python reads no header at all, the walk reads the fields it can";

const Known kKnown[] = {
    // Parts split differently by the walk.
    {"mail-parser/malformed/000.eml", "parts", kAdjacent},
    {"mail-parser/malformed/001.eml", "parts", kNested},
    {"mail-parser/malformed/003.eml", "parts", kNested},
    {"mail-parser/malformed/007.eml", "parts", kNoBlankLine},
    {"mail-parser/malformed/008.eml", "parts", kNested},
    {"mail-parser/malformed/009.eml", "parts", kOuterSeparator},
    {"mail-parser/malformed/012.eml", "parts", kOuterSeparator},
    {"mail-parser/malformed/013.eml", "parts", kNested},
    {"mail-parser/malformed/016.eml", "parts", kNested},
    {"mail-parser/malformed/017.eml",
     "parts",
     "the Content-Type value runs into a folded line without white space before boundary=: the "
     "walk reads no multipart, Python a type holding the line break"},
    {"mail-parser/malformed/019.eml", "parts", kBrokenStart},
    {"mail-parser/malformed/019.eml", "subject", kBrokenStart},
    {"mail-parser/malformed/019.eml", "messageId", kBrokenStart},
    {"mail-parser/malformed/019.eml", "sentAt", kBrokenStart},
    {"mail-parser/malformed/019.eml", "to", kBrokenStart},
    {"mail-parser/malformed/020.eml",
     "parts",
     "a part with two Content-Type fields (multipart/alternative, then text/plain): the walk "
     "takes the last, Python the first"},
    {"mail-parser/malformed/021.eml",
     "parts",
     "a part with two Content-Type fields (multipart/alternative, then text/plain): the walk "
     "takes the last, Python the first"},
    {"mail-parser/rfc/007.eml", "parts", kTrailingSpace},
    {"mime4j/mimetools-testmsgs/double-bound.msg", "parts", kAdjacent},
    {"mime4j/mimetools-testmsgs/multi-2evil.msg",
     "parts",
     "file names with backslashes and encoded words glued to text: the quoted string's escapes "
     "are resolved (RFC 5322 quoted-pair) and the glued words decoded, as mail programs do; "
     "Python keeps the backslashes and the words"},
    {"mime4j/mimetools-testmsgs/multi-bad.msg", "parts", kTwoTypes},
    {"mime4j/mimetools-testmsgs/multi-frag.msg", "parts", kOuterSeparator},
    {"mime4j/mimetools-testmsgs/multi-weirdspace.msg", "parts", kTrailingSpace},
    {"mime4j/testmsgs/intermediate-boundaries.msg", "parts", kOuterSeparator},
    {"mime4j/testmsgs/very-long-boundary.msg", "parts", kTrailingSpace},
    {"mime4j/testmsgs/very-very-long-boundary.msg", "parts", kTrailingSpace},
    {"mime4j/testmsgs/weird-boundary.msg", "parts", kTrailingSpace},
    {"mimekit/compliance/multiple-content-types.eml",
     "parts",
     "two Content-Type fields: the walk takes the last, Python the first"},
    {"mimekit/mbox/simple-02.eml", "parts", kNested},
    {"mimekit/mbox/simple-03.eml", "parts", kNested},
    {"mimekit/messages/empty-multipart.txt", "parts", kOuterSeparator},
    {"mimekit/messages/feedback-report.txt", "parts", kBrokenStart},
    {"mimekit/messages/feedback-report.txt", "subject", kBrokenStart},
    {"mimekit/messages/feedback-report.txt", "sentAt", kBrokenStart},
    {"mimekit/messages/feedback-report.txt", "to", kBrokenStart},
    {"mimekit/messages/issue358.txt", "parts", kHeaderBlock},
    // Decoded sizes.
    {"mail-parser/thirdparty/003.eml", "sizes", kEncodingSpace},
    {"mime4j/mimetools-testmsgs/twopart.msg", "sizes", kEncodingSpace},
    {"mimekit/compliance/invalid-content-transfer-encoding-multiple.eml",
     "sizes",
     "the body \"<base64 content>\" is not base64: Python gives it as it is, the record the "
     "size of what decodes"},
    {"mime4j/mimetools-testmsgs/hdr-fakeout.msg", "sizes", kHeaderBlock},
    {"mime4j/testmsgs/basic-plain-with-bad-header-separator.msg", "sizes", kHeaderBlock},
    {"mime4j/testmsgs/malformedHeader-nocrlfcrlf.msg", "sizes", kHeaderBlock},
    {"mime4j/testmsgs/malformedHeader-noheader.msg", "sizes", kHeaderBlock},
    {"mime4j/testmsgs/obsolete.msg", "sizes", kHeaderBlock},
    {"mimekit/compliance/invalid-header-field-with-space.eml", "sizes", kHeaderBlock},
    {"mimekit/mbox/issue1189-02.eml", "sizes", kHeaderBlock},
    // Header fields.
    {"mime4j/mimetools-testmsgs/intl.msg",
     "subject",
     "Python's make_header puts a space between an encoded word and the text after it "
     "(\"example. ..\"); the record keeps the text as written"},
    {"mimekit/compliance/raw-koi8r-header.eml",
     "subject",
     "raw 8-bit KOI8-R bytes: Python replaces them as invalid UTF-8, the record reads them as "
     "windows-1252 (the documented reading of unlabelled bytes)"},
    {"mime4j/mimetools-testmsgs/not-mime.msg",
     "sentAt",
     "a date without a zone: Python takes it as local time without zone, the date parser refuses "
     "it (RFC 5322 requires the zone)"},
    {"mimekit/messages/disposition-notification.txt",
     "sentAt",
     "\"(EDT) -0400\": the date parser skips the comment and reads the zone, Python stops at "
     "the comment and gives no zone"},
    {"mimekit/mbox/content-length-07.eml",
     "from",
     "a UUCP path with two at signs: Python cuts at the last, the address parser at the first"},
    {"mimekit/mbox/content-length-07.eml",
     "to",
     "a route address \"@develop:...\": Python splits it in two, the record keeps it whole"},
    {"mimekit/messages/issue358.txt",
     "from",
     "a display name that holds an at sign, not quoted: Python reads two addresses, the record "
     "one address and its name"},
    {"mimekit/messages/stack-overflow.txt",
     "to",
     "an encoded word broken across the list: Python keeps a piece of it as a second address, "
     "the record the whole text"},
};

// The messages whose only differences are message/* sizes (kRegenerated).
const char *const kMessageSizes[] = {
    "mail-parser/malformed/022.eml",
    "mail-parser/rfc/001.eml",
    "mail-parser/rfc/002.eml",
    "mail-parser/rfc/008.eml",
    "mail-parser/thirdparty/007.eml",
    "mail-parser/thirdparty/008.eml",
    "mail-parser/thirdparty/009.eml",
    "mail-parser/thirdparty/015.eml",
    "mime4j/mimetools-testmsgs/ak-0696.msg",
    "mime4j/mimetools-testmsgs/frag.msg",
    "mime4j/mimetools-testmsgs/mp-msg-rfc822.msg",
    "mime4j/mimetools-testmsgs/multi-2gifs-base64.msg",
    "mime4j/mimetools-testmsgs/multi-nested.msg",
    "mime4j/mimetools-testmsgs/multi-nested3.msg",
    "mime4j/mimetools-testmsgs/re-fwd.msg",
    "mime4j/testmsgs/bad-newlines-multiple-parts-base64.msg",
    "mime4j/testmsgs/base64encoded-rfc822message-nested.msg",
    "mime4j/testmsgs/base64encoded-rfc822message.msg",
    "mime4j/testmsgs/multipartdigestnestedemptyparts.msg",
    "mime4j/testmsgs/multipartnestedemptyparts.msg",
    "mimekit/compliance/invalid-content-transfer-encoding-rfc822.eml",
    "mimekit/mbox/content-length-05.eml",
    "mimekit/mbox/content-length-16.eml",
    "mimekit/mbox/content-length-17.eml",
    "mimekit/mbox/content-length-28.eml",
    "mimekit/messages/bounce.txt",
    "mimekit/messages/delivery-status-multiple-blank-lines.txt",
    "mimekit/messages/delivery-status-no-blank-line.txt",
    "mimekit/messages/delivery-status.txt",
    "mimekit/messages/delivery-status2.txt",
    "mimekit/messages/disposition-notification.txt",
    "mimekit/messages/multipart-digest.txt",
    "mimekit/messages/rfc2060.txt",
    "mimekit/partial/message-partial.0.eml",
    "mimekit/partial/message-partial.1.eml",
    "mimekit/partial/message-partial.2.eml",
    "mimekit/partial/rfc2046.0.eml",
    "mimekit/partial/rfc2046.1.eml",
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Record, AgreesWithTheReferenceOnTheCorpus)
{
    const std::vector<std::string> messages = moxtest::corpus_messages();
    if (messages.empty())
        GTEST_SKIP() << "no corpus at ../shared/corpus";
    if (std::system("python3 -c 'import email, mailbox' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with the email package is not available";
    const std::string corpus = moxtest::corpus_dir();
    const std::string ours_path = moxtest::make_temp_dir() + "/ours.jsonl";
    {
        std::ofstream ours(ours_path, std::ios::binary);
        for (const std::string &path : messages) {
            const std::string bytes = read_file(path);
            if (bytes.empty())
                continue;
            const std::string name = path.substr(corpus.size() + 1);
            Options o;
            o.file = name.c_str();
            const std::string r = record(bytes, o);
            moxtest::JsonCheck check(r);
            EXPECT_TRUE(check.valid()) << name << ": " << check.error;
            EXPECT_EQ(record_from_pipe(bytes, o), r) << name;
            ours << r << "\n";
        }
    }
    const std::string command = "python3 '" + std::string(MOX_SOURCE_DIR) +
                                "/tests/record_agreement.py' '" + ours_path + "' '" + corpus + "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char block[65536];
    size_t got;
    while ((got = fread(block, 1, sizeof block, pipe)) > 0)
        out.append(block, got);
    ASSERT_EQ(pclose(pipe), 0);

    std::set<std::string> listed, seen;
    for (const Known &k : kKnown)
        listed.insert(std::string(k.message) + "\t" + k.field);
    for (const char *m : kMessageSizes)
        listed.insert(std::string(m) + "\tmessage-sizes");
    std::istringstream rows(out);
    std::string row;
    size_t differences = 0;
    while (std::getline(rows, row)) {
        ++differences;
        const size_t tab = row.find('\t'), tab2 = row.find('\t', tab + 1);
        const std::string key = row.substr(0, tab2);
        seen.insert(key);
        EXPECT_TRUE(listed.count(key)) << "differs from the reference: " << row;
    }
    for (const std::string &key : listed)
        EXPECT_TRUE(seen.count(key)) << "no longer differs: " << key;
    std::printf("%zu messages, %zu listed differences\n", messages.size(), differences);
}

} // namespace
