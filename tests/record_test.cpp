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

// Size callback for mox_record_options: it returns the uint64_t that context points at, the same
// value on every call. record_from_pipe hands it the message's length, because bytes read from a
// pipe carry no total size of their own.
uint64_t fixed_size(void *context)
{
    return *static_cast<uint64_t *>(context);
}

// Settings on the test side that record and record_from_pipe copy into a mox_record_options. The
// defaults are flags 0, no body limit, file "m.eml" and offset 0. WholeRecord's expected text ends
// in {"file":"m.eml","offset":0} because of these defaults, so changing them changes that record.
struct Options {
    int32_t flags = 0;
    uint64_t max_body = 0;
    const char *file = "m.eml";
    int64_t offset = 0;
    const char *envelope = nullptr; // an mbox envelope line
};

// Keeps the envelope pointer and its length consistent: strlen of the line when one is set, 0 when
// envelope is null.
uint64_t envelope_length(const Options &o)
{
    return o.envelope ? std::strlen(o.envelope) : 0;
}

// The record of a message held in memory; "(failed)" when the call failed.
std::string record(const std::string &message, const Options &o = {})
{
    // A copy owned by this function, so the block can take a non-const pointer. The copy stays
    // alive until mox_end is called below, so the parser never reads freed memory.
    std::string bytes = message;
    mox_block block{bytes.data(), bytes.size()};
    // "(no parser)" keeps a failed mox_begin apart from a failed write, which gives "(failed)".
    mox_parser *p = mox_begin(MOX_SRC_BUFFER, &block);
    if (p == nullptr)
        return "(no parser)";
    mox_buffer *out = mox_buffer_new();
    // The options are initialised by position. The two nulls are the size callback and its
    // context; here they stay empty, while record_from_pipe passes fixed_size and the length in
    // those slots.
    mox_record_options options{
        o.flags, o.max_body, o.file, o.offset, nullptr, nullptr, o.envelope, envelope_length(o)};
    // The buffer and the parser are released on both paths, so a failed write leaks nothing from
    // this helper.
    const int ok = mox_record_write(p, &options, out);
    std::string text = ok ? std::string(out->data, out->length) : "(failed)";
    mox_buffer_free(out);
    mox_end(p);
    return text;
}

// The record of a message read from a pipe, its size given by the caller.
std::string record_from_pipe(const std::string &message, const Options &o = {})
{
    // fds[0] is the read end, handed to the parser; fds[1] is the write end, fed by the thread
    // below.
    int fds[2];
    if (pipe(fds) != 0)
        return "(no pipe)";
    // The message is written from its own thread while the parser reads. A pipe holds only a
    // limited amount, so writing the whole message first could block forever. Short writes are
    // resumed from `at`, and an error stops the loop. Closing fds[1] gives the reader end of file.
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
    // mox_begin takes a pointer to an int32_t descriptor, so the read end is copied into one.
    int32_t fd = fds[0];
    mox_parser *p = mox_begin(MOX_SRC_FD, &fd);
    mox_buffer *out = mox_buffer_new();
    // The callback reads this variable through &size while the record is written, so it must live
    // until mox_record_write returns.
    uint64_t size = message.size();
    mox_record_options options{
        o.flags, o.max_body, o.file, o.offset, fixed_size, &size, o.envelope, envelope_length(o)};
    // When the parser could not be made, no write is tried, and the result is "(failed)" as for a
    // failed write.
    const int ok = p ? mox_record_write(p, &options, out) : 0;
    std::string text = ok ? std::string(out->data, out->length) : "(failed)";
    // Whatever the walk left unread, so that the writer can finish.
    char sink[4096];
    // The loop ends at end of file, which comes only after the writer has closed its end, or on a
    // read error. Without this drain a writer blocked on a full pipe would never let join return.
    while (read(fd, sink, sizeof sink) > 0) {
    }
    // The thread is joined before the read end is closed. Otherwise the writer could still be
    // writing to a pipe with no reader, which raises SIGPIPE.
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
    // The key as it appears in the record, quotes and colon included: "subject" becomes
    // `"subject":`.
    const std::string want = "\"" + key + "\":";
    // depth counts the braces and brackets open outside strings. The members of the top-level
    // object sit at depth 1.
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        // Inside a string the character after a backslash is skipped, so an escaped quote does not
        // end the string. Text inside string values is never tried as a key.
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        // Only depth 1 is matched. Parts also hold keys such as "size", "name" and "type", so
        // member(r, "size") gives the message's size, never a part's.
        if (depth == 1 && json.compare(i, want.size(), want) == 0) {
            // The value starts right after the colon and is scanned with its own depth d and its
            // own string state.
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
                // The value ends at a comma at depth 0, or when d goes below 0 at the closing
                // brace of the top object, which is where the last member ends. In
                // {"a":[1,2],"b":3}, "a" gives [1,2], because its inner comma is at d=1, and "b"
                // gives 3, cut at the final brace.
                if (d < 0 || (d == 0 && e == ','))
                    return json.substr(start, k - start);
            }
            // A value that runs to the end of the text without an end gives "", the same as an
            // absent key.
            return "";
        }
        if (c == '"')
            in_string = true;
        else if (c == '{' || c == '[')
            ++depth;
        else if (c == '}' || c == ']')
            --depth;
    }
    // An absent key gives "", while a member present with a null value gives the text null.
    // Several cases compare against "null" and rely on that difference.
    return "";
}

// The part ids listed in an array of parts.
std::string ids(const std::string &parts)
{
    // Collects the X of each "partId":"X" in order, joined with commas. A multipart node has
    // "partId":null, which is not quoted, so only leaves are listed. NestedEpilogues relies on
    // this when it expects "1.1,1.2,2" from the whole bodyStructure.
    std::string out;
    for (size_t at = 0; (at = parts.find("\"partId\":\"", at)) != std::string::npos;) {
        // Steps past the 10 characters of `"partId":"`, to the first character of the id.
        at += 10;
        out += (out.empty() ? "" : ",") + parts.substr(at, parts.find('"', at) - at);
    }
    return out;
}

// Reduces a record's body selection to one line such as "text=1 html=1 att=2 has=true". That is
// the form the expected strings of body_selection_cases and NestedEpilogues are written in.
std::string selection(const std::string &json)
{
    return "text=" + ids(member(json, "textBody")) + " html=" + ids(member(json, "htmlBody")) +
           " att=" + ids(member(json, "attachments")) + " has=" + member(json, "hasAttachment");
}

// The record's "size" in WholeRecord is derived from kMessage.size(), but the part sizes 25 and 13
// and the preview are written out by hand. Editing a part's body means updating them too.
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
    // part1 is left without its closing brace so it can be reused. In bodyStructure it is closed
    // with ,"subParts":null}, and in textBody and htmlBody only with }, because leaves in those
    // lists carry no subParts member.
    const std::string part1 =
        "{\"partId\":\"1\",\"type\":\"text/plain\",\"charset\":\"iso-8859-1\","
        "\"disposition\":null,\"name\":null,\"cid\":null,\"size\":25";
    const std::string part2 =
        "{\"partId\":\"2\",\"type\":\"application/pdf\",\"charset\":null,"
        "\"disposition\":\"attachment\",\"name\":\"menu \xc3\xa9t\xc3\xa9.pdf\","
        "\"cid\":\"part1@example.com\",\"size\":13";
    // The whole record is compared as one exact string, so the order of members matters. Part 1
    // appears in both textBody and htmlBody because the message has no HTML alternative. The
    // preview collapses "at  noon," and the line break into single spaces.
    const std::string expected =
        "{\"messageId\":[\"a1@example.com\"],\"inReplyTo\":[\"a0@example.com\"],"
        "\"references\":[\"a-1@example.com\",\"a0@example.com\"],\"sender\":null,"
        "\"from\":[{\"name\":\"J\xc3\xb6rg\",\"email\":\"j@example.com\"}],"
        "\"to\":[{\"name\":\"Smith, Ann\",\"email\":\"ann@example.com\"},"
        "{\"name\":\"Bob\",\"email\":\"bob@example.com\"}],"
        "\"cc\":[{\"name\":null,\"email\":\"x@example.com\"},{\"name\":null,\"email\":\"y@example."
        "com\"}],"
        "\"bcc\":null,\"replyTo\":null,\"subject\":\"caf\xc3\xa9 menu\","
        "\"sentAt\":\"2003-07-01T10:52:37+02:00\",\"receivedAt\":null,\"size\":" +
        std::to_string(kMessage.size()) +
        ",\"hasAttachment\":true,"
        "\"preview\":\"Caf\xc3\xa9 at noon, soft break\","
        "\"bodyStructure\":{\"partId\":null,\"type\":\"multipart/mixed\",\"charset\":null,"
        "\"disposition\":null,\"name\":null,\"cid\":null,\"size\":0,\"subParts\":[" +
        part1 + ",\"subParts\":null}," + part2 + ",\"subParts\":null}]}," + "\"textBody\":[" +
        part1 + "}],\"htmlBody\":[" + part1 + "}],\"attachments\":[" + part2 +
        "}],\"defects\":[],\"source\":{\"file\":\"m.eml\",\"offset\":0}}";
    EXPECT_EQ(record(kMessage), expected);

    // The options: groups kept, every header raw, the text decoded.
    Options all;
    // With file null and offset -1 the source becomes {"file":null,"offset":null}, which is
    // checked below.
    all.flags = MOX_RECORD_GROUPS | MOX_RECORD_HEADERS | MOX_RECORD_BODIES;
    all.file = nullptr;
    all.offset = -1;
    const std::string r = record(kMessage, all);
    // With MOX_RECORD_GROUPS, addresses outside any group are still wrapped, in a group whose name
    // is null, as "to" shows below.
    EXPECT_EQ(member(r, "cc"),
              "[{\"name\":\"team\",\"addresses\":[{\"name\":null,\"email\":"
              "\"x@example.com\"},{\"name\":null,\"email\":\"y@example.com\"}]}]");
    EXPECT_EQ(member(r, "to"),
              "[{\"name\":null,\"addresses\":[{\"name\":\"Smith, Ann\",\"email\":"
              "\"ann@example.com\"},{\"name\":\"Bob\",\"email\":\"bob@example.com\"}]}]");
    EXPECT_EQ(member(r, "source"), "{\"file\":null,\"offset\":null}");
    // bodyValues is keyed by partId. Unlike the preview, the value keeps the double space and the
    // line break, the break escaped as \n in JSON.
    EXPECT_EQ(member(r, "bodyValues"),
              "{\"1\":{\"value\":\"Caf\xc3\xa9 at  noon,\\nsoft break\","
              "\"isEncodingProblem\":false,\"isTruncated\":false}}");
    const std::string headers = member(r, "headers");
    // The raw headers keep their text as written: encoded words are not decoded, the fold of
    // References becomes the single blank between the two ids, and quotes in a value are escaped
    // for JSON.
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
    // The record read from a pipe with every option must equal the one read from memory, byte for
    // byte.
    EXPECT_EQ(record_from_pipe(kMessage, all), r);
}

// One case of Fields: why is printed when the case fails, key names a top-level member read
// through member(), and expected is that member's exact JSON text.
struct FieldCase {
    const char *why;
    const char *message;
    const char *key;
    const char *expected;
};

// Each fault the message was read past, named once.
TEST(Record, DefectsAreNamed)
{
    // A message with no faults gives an empty array, never null.
    EXPECT_EQ(member(record("Subject: x\n\nbody\n"), "defects"), "[]");
    // The line without a colon in the header block, the three-symbol base64 body and the missing
    // closing boundary give the three names, in that order.
    EXPECT_EQ(member(record("Content-Type: multipart/mixed; boundary=b\nstray line\n--b\n\n"
                            "text\n--b\nContent-Type: text/plain\nContent-Transfer-Encoding: "
                            "base64\n\nAAA\n"),
                     "defects"),
              "[\"missing-header-separator\",\"damaged-encoding\",\"boundary-not-closed\"]");
}

TEST(Record, Fields)
{
    // Each message is recorded with the default Options: flags 0, file "m.eml", offset 0.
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
        {"a date without zone reads as -0000",
         "Date: Wed, 15 Feb 1995 09:38:18\n\nx\n",
         "sentAt",
         "\"1995-02-15T09:38:18-00:00\""},
        {"a date as a mail program writes it",
         "Date: Wednesday, April 03, 2002 5:56 PM\n\nx\n",
         "sentAt",
         "\"2002-04-03T17:56:00-00:00\""},
        {"the newest Received field (the first) gives receivedAt",
         "Received: from a by b; Tue, 1 Jul 2003 10:52:40 +0200\n"
         "Received: from c by a; Tue, 1 Jul 2003 10:52:38 +0200\n\nx\n",
         "receivedAt",
         "\"2003-07-01T10:52:40+02:00\""},
        {"the date after the last semicolon, folded, a comment after it",
         "Received: from a (a [10.0.0.1])\n\tby b with SMTP id 1; for <x@y>;\n"
         "\tTue, 1 Jul 2003 10:52:40 -0700 (PDT)\n\nx\n",
         "receivedAt",
         "\"2003-07-01T10:52:40-07:00\""},
        {"a Received field in a free form",
         "Received: by b; 1 Jul 2003 10:52:40 MET\n\nx\n",
         "receivedAt",
         "\"2003-07-01T10:52:40-00:00\""},
        {"no Received field", "Date: Tue, 1 Jul 2003 10:52:37 -0000\n\nx\n", "receivedAt", "null"},
        {"a Received field without its date",
         "Received: by NeXT Mailer (3.3)\n\nx\n",
         "receivedAt",
         "null"},
        {"the newest Received field's date cannot be read: older ones are not taken for it",
         "Received: by b; whenever\nReceived: by a; Tue, 1 Jul 2003 10:52:38 +0200\n\nx\n",
         "receivedAt",
         "null"},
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
        // No part can begin without a boundary: the body is one leaf, kept.
        {"a multipart without boundary is one leaf",
         "Content-Type: multipart/mixed\n\n--X\n\nbody\n",
         "bodyStructure",
         "{\"partId\":\"1\",\"type\":\"multipart/mixed\",\"charset\":null,\"disposition\":null,"
         "\"name\":null,\"cid\":null,\"size\":10,\"subParts\":null}"},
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
    // Each case makes its own parser through record(), so no case can affect another.
    for (const FieldCase &c : cases)
        EXPECT_EQ(member(record(c.message), c.key), c.expected) << c.why;
}

// Raw 8-bit header text that is not all UTF-8 is read in the charset of the
// message's first text part naming one other than us-ascii, else as
// windows-1252; display names are unquoted also before an empty "<>".
TEST(Record, HeaderTextInTheMessageCharset)
{
    const std::string gb = "\xc4\xe3\xba\xc3 \xd0\xa1\xc3\xf7"; // 你好 小明 in GB2312
    const std::string gb_text = "Content-Type: text/plain; charset=gb2312\n\nx\n";
    // A multipart whose first part is an image naming no charset and whose second is text naming
    // none. Only the third part, text/html with a quoted upper-case "GB2312", names one, so it
    // chooses how the subject's raw bytes are read.
    const std::string multi = "Content-Type: multipart/mixed; boundary=B\n\n--B\n"
                              "Content-Type: image/png\n\nPNG\n--B\n\nno charset\n--B\n"
                              "Content-Type: text/html; charset=\"GB2312\"\n\n<p>x\n--B--\n";
    struct TextCase {
        const char *why;
        std::string message;
        const char *key;
        const char *expected;
    };
    // The expected texts are UTF-8 literals in this source file, compared with the JSON strings
    // the record writes.
    const TextCase cases[] = {
        {"a GB2312 subject, GB2312 text",
         "Subject: " + gb + "\n" + gb_text,
         "subject",
         "\"你好 小明\""},
        {"the first text part naming a charset",
         "Subject: " + gb + "\n" + multi,
         "subject",
         "\"你好 小明\""},
        {"no charset: windows-1252, all of it",
         "Subject: " + gb + "\n\nx\n",
         "subject",
         "\"ÄãºÃ Ð¡Ã÷\""},
        {"valid UTF-8 and a stray byte",
         "Subject: caf\xc3\xa9 na\xefve\n\nx\n",
         "subject",
         "\"cafÃ© naïve\""},
        {"UTF-8 stays UTF-8", "Subject: caf\xc3\xa9\n" + gb_text, "subject", "\"café\""},
        {"encoded words beside raw text",
         "Subject: =?utf-8?q?caf=C3=A9?= " + gb + "\n" + gb_text,
         "subject",
         "\"café 你好 小明\""},
        {"a raw GB2312 display name",
         "From: " + gb + " <a@b.c>\n" + gb_text,
         "from",
         "[{\"name\":\"你好 小明\",\"email\":\"a@b.c\"}]"},
        {"a bounce's sender (RFC 5322 section 3.2.4)",
         "From: \"Jetmail System\" <>\n\nx\n",
         "from",
         "[{\"name\":\"Jetmail System\",\"email\":\"\"}]"},
        {"no address in the brackets",
         "To: \"Name\" <@>, \"a\\\"b\" <x@y>\n\nx\n",
         "to",
         "[{\"name\":\"Name\",\"email\":\"@\"},{\"name\":\"a\\\"b\",\"email\":\"x@y\"}]"},
        {"quoted and plain words in one name",
         "To: \"Last, First\" Middle <x@y>\n\nx\n",
         "to",
         "[{\"name\":\"Last, First Middle\",\"email\":\"x@y\"}]"},
    };
    // Each message is recorded with the default Options, as in Fields.
    for (const TextCase &c : cases)
        EXPECT_EQ(member(record(c.message), c.key), c.expected) << c.why;
}

// The first 256 characters of the collapsed text, as the reference cuts
// them: 64 times "\xc3\xa9t\xc3\xa9 ", the last space included.
TEST(Record, PreviewIs256Characters)
{
    // Each input line is "été", two blanks and a break, and collapses to "été " of 4 characters.
    // 256 / 4 = 64 repetitions, so the cut falls just after a space, and that space stays in the
    // preview.
    std::string text, expected;
    for (int i = 0; i < 100; ++i)
        text += "\xc3\xa9t\xc3\xa9  \n";
    for (int i = 0; i < 64; ++i)
        expected += "\xc3\xa9t\xc3\xa9 ";
    EXPECT_EQ(member(record("Content-Type: text/plain; charset=utf-8\n\n" + text), "preview"),
              "\"" + expected + "\"");
}

// Output callback for mox_decoder_new: it appends each decoded chunk to the std::string that
// context points at, and always returns 1.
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
    // Edge cases for both transfer decoders. For quoted-printable: upper- and lower-case escapes,
    // soft breaks, trailing blanks, broken escapes, a CR inside a line, and a missing final break.
    // For base64: padding and a short last group. Each body is also fed to the decoder of the
    // other encoding.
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
    // 8 bodies × 2 encodings × 2 types gives 32 combinations. Each writes 2 texts × 3 options, so
    // 6 records, 192 records in all.
    for (const char *body : bodies) {
        for (const char *encoding : {"quoted-printable", "base64"}) {
            for (const char *type : {"application/x", "text/plain"}) {
                std::string decoded;
                // The expected size is the length of what the standalone decoder gives for the
                // same bytes, taken with MOX_LINES_ASIS and collected whole.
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
                // The same decoder run over the long body gives the expected size of the second
                // text.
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
                // whole reads the text for its body value, and cut stops the body value after 5
                // bytes. The default Options{} reads a text only for its preview, and reads a
                // non-text part not at all. The size must be the same in all three.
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
                        // The top-level "size" of the single leaf. stoull reads the digits after
                        // the 7 characters of "size": and stops at the comma that follows them.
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
    // With max_body 4, "é" (2 bytes) plus "t" (1 byte) makes 3 bytes. The next "é" would reach 5,
    // so the value ends at "ét" rather than splitting a character, and isTruncated is true.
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
    // "B  " loses its trailing blanks, the line's break belongs to the closing boundary, and the
    // "=4G" escape, which is not hexadecimal, is kept as written and sets isEncodingProblem.
    EXPECT_EQ(member(trailing, "bodyValues"),
              "{\"1\":{\"value\":\"A=4G B\",\"isEncodingProblem\":true,\"isTruncated\":false}}");
}

// The cases of tests/mail_records_test.cpp (where the reference gives the
// same answers) and the parts of the RFC 8621 section 4.1.4 example.
TEST(Record, BodySelectionFollowsRfc8621)
{
    // The cases and their expected strings come from body_selection_cases.h and are written in the
    // form that selection() gives.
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
    // The NUL case is built with an explicit length of 18, so std::string keeps the bytes after
    // the NUL.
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
        // The body appears three times: as the first part, as an HTML part, and as the epilogue
        // after the closing line, with no break of its own at the very end.
        const std::string multipart = "Content-Type: multipart/mixed; boundary=b\n\n--b\n\n" +
                                      body + "\n--b\nContent-Type: text/html\n\n" + body +
                                      "\n--b--\n" + body;
        for (const std::string &m : {simple, multipart}) {
            SCOPED_TRACE(m);
            // A heap array of exactly m.size() bytes, unlike std::string, which keeps a
            // terminating byte after its data. Any read past the message's end falls outside the
            // allocation.
            std::unique_ptr<char[]> exact(new char[m.size()]);
            std::memcpy(exact.get(), m.data(), m.size());
            mox_block block{exact.get(), m.size()};
            mox_parser *p = mox_begin(MOX_SRC_BUFFER, &block);
            ASSERT_NE(p, nullptr);
            mox_buffer *out = mox_buffer_new();
            // The options are built by hand, with no size callback and no envelope, to match what
            // record_from_pipe passes apart from its callback.
            mox_record_options options{
                all.flags, 0, all.file, all.offset, nullptr, nullptr, nullptr, 0};
            ASSERT_TRUE(mox_record_write(p, &options, out));
            std::string in_memory(out->data, out->length);
            mox_buffer_free(out);
            mox_end(p);
            EXPECT_EQ(in_memory, record_from_pipe(m, all));
            // "{}" would mean no part was read for a body value. Every message here holds at least
            // one text part.
            EXPECT_NE(member(in_memory, "bodyValues"), "{}");
        }
    }
}

// Both messages must give the same leaves: the inner epilogue line becomes no part and is not
// taken as a leaf of the outer multipart.
TEST(Record, NestedEpilogues)
{
    const std::string inner = "Content-Type: multipart/alternative; boundary=IN\n\n"
                              "--IN\nContent-Type: text/plain\n\nplain\n"
                              "--IN\nContent-Type: text/html\n\n<b>html</b>\n--IN--\n";
    const std::string outer_tail = "--OUT\nContent-Type: image/gif\n\nGIF\n--OUT--\n";
    // In with_epilogue a text line lies between "--IN--" and "--OUT". In without, the outer
    // separator follows the inner closing line at once.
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
    // Each pair holds a message and the Options{flags, max_body} to write it with. The iso-2022-jp
    // charset appears twice, first with bytes it cannot convert and then clean with max_body 2, so
    // a converter left in a failed state would show in the second of them.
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
    // One writer and one parser serve every message; only mox_restart moves the parser to the next
    // block.
    mox_record_writer *writer = mox_record_writer_new();
    ASSERT_NE(writer, nullptr);
    mox_buffer *out = mox_buffer_new();
    // A one-byte placeholder block gives a parser to restart. The const_cast is needed only
    // because mox_block takes a non-const pointer.
    mox_block first{const_cast<char *>("x"), 1};
    mox_parser *p = mox_begin(MOX_SRC_BUFFER, &first);
    ASSERT_TRUE(out && p);
    // Two rounds, so each message, the first included, is also written after the last one of the
    // previous round has been written.
    for (int round = 0; round < 2; ++round) {
        for (const auto &[message, o] : messages) {
            SCOPED_TRACE(message);
            std::string bytes = message;
            mox_block block{bytes.data(), bytes.size()};
            mox_restart(p, &block);
            mox_record_options options{
                o.flags, o.max_body, o.file, o.offset, nullptr, nullptr, nullptr, 0};
            // Cleared before each write, so out holds exactly one record when it is compared.
            mox_buffer_clear(out);
            ASSERT_TRUE(mox_record_writer_write(writer, p, &options, out));
            // record() builds a fresh parser and writer for each call, so this compares kept state
            // with none.
            EXPECT_EQ(std::string(out->data, out->length), record(message, o));
        }
    }
    mox_end(p);
    mox_buffer_free(out);
    mox_record_writer_free(writer);
}

// receivedAt of an archive's messages: the envelope line's date (UTC when
// it names no zone, RFC 4155; its own zone when it names one), else the
// newest Received field, else null; options without the envelope line give
// the Received field's date.  mimejson hands the envelope line over.
TEST(Record, ReceivedAtFromTheEnvelopeLine)
{
    // Five messages with different envelope lines: an asctime date naming no zone, one naming
    // "PDT", one with no date, one in RFC 5322 form with -0330, and a last one with no date.
    const std::string archive = "From a@example.com Sat Dec 12 10:00:00 2026\n"
                                "Received: by mx; Sat, 12 Dec 2026 10:59:59 +0100\n"
                                "Subject: one\n\none\n\n"
                                "From b@example.com  Wed May  3 00:09:22 PDT 2006\n"
                                "Subject: two\n\ntwo\n\n"
                                "From c@example.com\n"
                                "Received: by mx; Sat, 12 Dec 2026 11:00:01 +0100\n"
                                "Subject: three\n\nthree\n\n"
                                "From d@example.com Thu, 13 Feb 1969 23:32:54 -0330\n"
                                "Subject: four\n\nfour\n\n"
                                "From e@example.com\n"
                                "Subject: five\n\nfive\n";
    // Message 1's envelope date (10:00:00 UTC) wins over its Received field. Message 3's envelope
    // has no date, so its Received field gives the value. Message 5 has neither a date nor a
    // Received field, so it gives null.
    const std::vector<std::string> with_envelope = {"\"2026-12-12T10:00:00+00:00\"",
                                                    "\"2006-05-03T00:09:22-07:00\"",
                                                    "\"2026-12-12T11:00:01+01:00\"",
                                                    "\"1969-02-13T23:32:54-03:30\"",
                                                    "null"};
    // Without the envelope only the Received fields count, so messages 2, 4 and 5 give null.
    const std::vector<std::string> without = {
        "\"2026-12-12T10:59:59+01:00\"", "null", "\"2026-12-12T11:00:01+01:00\"", "null", "null"};
    for (const bool pass_envelope : {true, false}) {
        mox_mbox *box = mox_mbox_open_memory(archive.data(), archive.size(), 0);
        ASSERT_NE(box, nullptr);
        mox_buffer *out = mox_buffer_new();
        std::vector<std::string> got;
        // Each call gives a parser for the next message of the archive, and the loop ends when the
        // call returns null.
        while (mox_parser *p = mox_mbox_next(box)) {
            // Value-initialised: flags 0, no file, no size callback and no envelope, unless one is
            // set below.
            mox_record_options o{};
            if (pass_envelope)
                o.envelope = mox_mbox_envelope(box, &o.envelope_length);
            mox_buffer_clear(out);
            ASSERT_TRUE(mox_record_write(p, &o, out));
            got.push_back(member(std::string(out->data, out->length), "receivedAt"));
        }
        mox_buffer_free(out);
        mox_mbox_free(box);
        EXPECT_EQ(got, pass_envelope ? with_envelope : without);
    }

    // mimejson is run on the same archive written to a temporary file. Each output line is one
    // record, and their receivedAt values must match those obtained with the envelope.
    const moxtest::RunResult r =
        moxtest::run_program("mimejson", {moxtest::write_temp_file(archive, "archive.mbox")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        got.push_back(member(line, "receivedAt"));
    EXPECT_EQ(got, with_envelope);
}

TEST(Record, ErrorRecord)
{
    mox_buffer *out = mox_buffer_new();
    // File "box.mbox" and offset 1234 should reappear in the error record's source.
    mox_record_options o{0, 0, "box.mbox", 1234, nullptr, nullptr, nullptr, 0};
    // The message's quotes and line break come out escaped in the JSON string, and the call
    // returns 1.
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
    // A successful record with flags 7 is required first, so failures inside the sweep cannot come
    // from the message itself.
    const std::string expected = record(kMessage, Options{7});
    ASSERT_NE(expected, "(failed)");
    // alloc_sweep calls the lambda repeatedly and returns the number of runs, which must exceed 20
    // at the end.
    long runs = moxtest::alloc_sweep([&](long) {
        std::string bytes = kMessage;
        mox_block block{bytes.data(), bytes.size()};
        mox_parser *p = mox_begin(MOX_SRC_BUFFER, &block);
        mox_buffer *out = mox_buffer_new();
        // If creating the parser or the buffer, or appending "[", fails, the run is cleaned up and
        // ends here, since the write under check never starts. The "[" is content that a failed
        // write must leave untouched.
        if (p == nullptr || out == nullptr || !mox_buffer_append(out, "[", 1)) {
            mox_buffer_free(out);
            if (p)
                mox_end(p);
            return;
        }
        mox_record_options o{7, 0, "m.eml", 0, nullptr, nullptr, nullptr, 0};
        // A successful write may have lost an item, so it is not compared with expected. Only the
        // text after the "[" must be valid JSON.
        if (mox_record_write(p, &o, out)) {
            // The walk itself may have lost an item to the failure (the
            // parser reads on as its calls promise); the text stays JSON.
            moxtest::JsonCheck check(std::string(out->data + 1, out->length - 1));
            EXPECT_TRUE(check.valid()) << check.error;
        } else {
            // On failure the buffer must hold only the "[", showing that nothing partial was left
            // behind.
            EXPECT_EQ(std::string(out->data, out->length), "[");
        }
        mox_buffer_free(out);
        mox_end(p);
    });
    EXPECT_GT(runs, 20);
}

// One expected difference from the reference: message is a path below the corpus directory, field
// is the field name as the agreement script reports it, and reason explains the difference to a
// reader.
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
    "a boundary that ends in a space: a line without that space is no boundary line (GMime "
    "reads it so); Python takes it for one";
const char *const kPrefixes =
    "boundaries that begin one another (\"a--\", \"a----\"): the innermost multipart with the "
    "boundary takes a line, as GMime reads it; Python reads the inner multipart as empty";
const char *const kHeaderBlock =
    "fields with blanks before the colon (RFC 5322 section 4.5's obsolete syntax) stay fields, "
    "as GMime reads them; Python ends the header block at the first of them";
const char *const kNested =
    "a nested multipart with the boundary of the one around it: the innermost takes the "
    "boundary lines, as GMime reads it, so no leaf is lost; Python reads the inner multipart as "
    "empty and its parts as the outer one's";
const char *const kTwoTypes =
    "two Content-Type fields (multipart, then text/plain): the walk pushes the boundary of the "
    "first and takes the type of the last, Python takes the first";
const char *const kEncodingSpace =
    "the transfer encoding has white space after its name: Python does not know it and gives "
    "the encoded text, the walk decodes it";
const char *const kBrokenStart =
    "the message does not begin with a header (a byte order mark, or text cut into the header "
    "lines): Python reads no header at all, the walk reads the fields it can";

const char *const kUuencodedInText =
    "files uuencoded in a text part (\"begin 644 name\" ... \"end\"): the record gives each as "
    "an attachment and the text without them, as munpack and ripmime save them; Python keeps "
    "the text whole";

// Both directions are checked. Every difference the script reports must be listed here, and every
// entry here must still be reported. An entry that stops differing fails the test until it is
// removed.
const Known kKnown[] = {
    {"mime4j/mimetools-testmsgs/sig-uu.msg", "sizes", kUuencodedInText},
    {"mime4j/mimetools-testmsgs/uu-junk.msg", "parts", kUuencodedInText},
    {"mime4j/mimetools-testmsgs/uu-zeegee.msg", "sizes", kUuencodedInText},
    // Parts split differently by the walk.
    {"mail-parser/malformed/003.eml", "parts", kNested},
    {"mail-parser/malformed/013.eml", "parts", kNested},
    {"mail-parser/malformed/017.eml",
     "parts",
     "the Content-Type value runs into a folded line without white space before boundary=: the "
     "walk reads no multipart, Python a type holding the line break"},
    {"mail-parser/malformed/019.eml", "parts", kBrokenStart},
    {"mail-parser/malformed/019.eml", "subject", kBrokenStart},
    {"mail-parser/malformed/019.eml", "messageId", kBrokenStart},
    {"mail-parser/malformed/019.eml", "sentAt", kBrokenStart},
    {"mail-parser/malformed/019.eml", "to", kBrokenStart},
    {"mime4j/mimetools-testmsgs/multi-2evil.msg",
     "parts",
     "file names with backslashes and encoded words glued to text: the quoted string's escapes "
     "are resolved (RFC 5322 quoted-pair) and the glued words decoded, as mail programs do; "
     "Python keeps the backslashes and the words"},
    {"mime4j/mimetools-testmsgs/multi-bad.msg", "parts", kTwoTypes},
    {"mime4j/testmsgs/very-long-boundary.msg", "parts", kTrailingSpace},
    {"mime4j/testmsgs/very-very-long-boundary.msg", "parts", kTrailingSpace},
    {"mime4j/testmsgs/weird-boundary.msg", "parts", kTrailingSpace},
    {"mimekit/compliance/multiple-content-types.eml",
     "parts",
     "two Content-Type fields: the walk takes the last, Python the first"},
    {"mimekit/mbox/simple-02.eml", "parts", kNested},
    {"mimekit/mbox/simple-03.eml", "parts", kNested},
    // Decoded sizes.
    {"mail-parser/thirdparty/003.eml", "sizes", kEncodingSpace},
    {"mime4j/mimetools-testmsgs/twopart.msg", "sizes", kEncodingSpace},
    {"mimekit/compliance/invalid-content-transfer-encoding-multiple.eml",
     "sizes",
     "the body \"<base64 content>\" is not base64: Python gives it as it is, the record the "
     "size of what decodes"},
    {"mime4j/testmsgs/obsolete.msg", "sizes", kHeaderBlock},
    // Header fields.
    {"mime4j/mimetools-testmsgs/intl.msg",
     "subject",
     "Python's make_header puts a space between an encoded word and the text after it "
     "(\"example. ..\"); the record keeps the text as written"},
    {"mimekit/compliance/raw-koi8r-header.eml",
     "subject",
     "raw 8-bit KOI8-R bytes: Python replaces them as invalid UTF-8, the record reads them in "
     "the charset of the message's text, koi8-r"},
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
    {"mail-parser/malformed/005.eml", "parts", kPrefixes},
    {"mime4j/testmsgs/multipartemptypart.msg",
     "sizes",
     "a separator followed at once by the closing line: one empty part (RFC 2046 section "
     "5.1.1); Python reads the epilogue as its text"},
    {"mimekit/compliance/missing-multipart-boundary-parameter.eml",
     "parts",
     "a multipart without a boundary: no part can begin, so the body is one leaf of the type "
     "given; Python keeps it as the multipart's own text"},
};

// The messages whose only differences are message/* sizes (kRegenerated).
const char *const kMessageSizes[] = {
    "mime4j/mimetools-testmsgs/multi-frag.msg",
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

// Reads the whole file as bytes. A file that is missing or unreadable gives "", and the caller
// skips it.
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
    // With no corpus there is nothing to compare, so the test is skipped rather than failed.
    if (messages.empty())
        GTEST_SKIP() << "no corpus at ../shared/corpus";
    // The reference script needs python3 with both the email and mailbox modules. Without them the
    // test is skipped.
    if (std::system("python3 -c 'import email, mailbox' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with the email package is not available";
    const std::string corpus = moxtest::corpus_dir();
    // One record per line, in the order of corpus_messages, for the agreement script to read.
    const std::string ours_path = moxtest::make_temp_dir() + "/ours.jsonl";
    {
        std::ofstream ours(ours_path, std::ios::binary);
        for (const std::string &path : messages) {
            const std::string bytes = read_file(path);
            // Empty files are neither written nor compared, so they produce no line in ours.jsonl.
            if (bytes.empty())
                continue;
            // The path relative to the corpus directory, without the directory and its slash. It
            // becomes the record's source file, so the script can find the message it describes.
            const std::string name = path.substr(corpus.size() + 1);
            Options o;
            // name.c_str() stays valid for the whole iteration, long enough for both record calls
            // below.
            o.file = name.c_str();
            const std::string r = record(bytes, o);
            // Each record must be valid JSON, and the one read from a pipe must equal the one read
            // from memory.
            moxtest::JsonCheck check(r);
            EXPECT_TRUE(check.valid()) << name << ": " << check.error;
            EXPECT_EQ(record_from_pipe(bytes, o), r) << name;
            ours << r << "\n";
        }
    }
    // The script path and both arguments are wrapped in single quotes for the shell.
    const std::string command = "python3 '" + std::string(MOX_SOURCE_DIR) +
                                "/tests/record_agreement.py' '" + ours_path + "' '" + corpus + "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char block[65536];
    size_t got;
    // All of the script's output is collected before any row is parsed.
    while ((got = fread(block, 1, sizeof block, pipe)) > 0)
        out.append(block, got);
    // A non-zero exit of the script fails the test before any difference is looked at.
    ASSERT_EQ(pclose(pipe), 0);

    std::set<std::string> listed, seen;
    // Keys take the form "message<TAB>field". The messages in kMessageSizes are listed under the
    // field "message-sizes".
    for (const Known &k : kKnown)
        listed.insert(std::string(k.message) + "\t" + k.field);
    for (const char *m : kMessageSizes)
        listed.insert(std::string(m) + "\tmessage-sizes");
    std::istringstream rows(out);
    std::string row;
    size_t differences = 0;
    // Each output row is one difference. Its key is the text before the second tab, that is, the
    // message and the field.
    while (std::getline(rows, row)) {
        ++differences;
        const size_t tab = row.find('\t'), tab2 = row.find('\t', tab + 1);
        const std::string key = row.substr(0, tab2);
        seen.insert(key);
        EXPECT_TRUE(listed.count(key)) << "differs from the reference: " << row;
    }
    // A listed key that the script no longer reports fails here, so that kKnown and kMessageSizes
    // stay up to date.
    for (const std::string &key : listed)
        EXPECT_TRUE(seen.count(key)) << "no longer differs: " << key;
    // Prints the number of messages and of differences, whether or not the test failed.
    std::printf("%zu messages, %zu listed differences\n", messages.size(), differences);
}

} // namespace
