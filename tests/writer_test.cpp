// The message writer: messages it makes read back by the library with the
// structure, names, charsets and bytes given; the transfer encoding it
// chooses; bodies streamed in pieces; boundaries that never occur in a
// part; refused calls that write nothing; sinks; allocation failure.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "mox.h"
#include "mox.hpp"
#include "write/body_content.h"

namespace {

using Build = std::function<void(mox_writer *)>;

// A random source that repeats `pattern`: boundaries and Message-IDs come
// out the same from run to run.
struct Repeat {
    // The pattern is read cyclically through `at`, which carries over between calls, so a long
    // request continues where the last one stopped. The modulo takes the pattern's size, so a
    // Repeat needs a non-empty pattern.
    std::string pattern;
    size_t at = 0;
};
// Fills all n bytes from the pattern and returns 1 on every call. For example, with pattern
// "same", at = 2 and n = 3, the bytes are 'm', 'e', 's' and `at` ends at 5.
int repeat_random(void *context, unsigned char *bytes, size_t n)
{
    auto *r = static_cast<Repeat *>(context);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(r->pattern[r->at++ % r->pattern.size()]);
    return 1;
}

// The header every message gets, so that output does not depend on the
// clock or the host.
void fixed_header(mox_writer *w)
{
    // An ASSERT in a void helper returns only from the helper. The test itself goes on, so a
    // failure here shows up as a gtest failure and not as an early test exit. The date is a fixed
    // timestamp and offset, so the Date field is the same on every run.
    ASSERT_TRUE(mox_writer_addresses(w, "From", "a@example.org"));
    ASSERT_TRUE(mox_writer_date(w, "Date", 1781409906, 60));
    ASSERT_TRUE(mox_writer_message_ids(w, "Message-ID", "<fixed@example.org>"));
}

// Holds what one finished message gives. `text` is the sink's bytes, `ok` is what
// mox_writer_finish returned, and `error` is what mox_writer_error returned right after finishing.
struct Written {
    std::string text;
    int ok = 0;
    int error = MOX_WRITER_OK;
};

// Runs build over a buffer writer and finishes the message.
Written write(const Build &build, int options = 0, std::string pattern = "random")
{
    Written out;
    mox_buffer *b = mox_buffer_new();
    // Options go to the writer unchanged. The tests pass either 0 for LF line ends or
    // MOX_WRITER_CRLF.
    mox_writer *w = mox_writer_new_buffer(b, options);
    EXPECT_NE(w, nullptr);
    // A new Repeat is made on each call, so every write starts at the pattern's first byte. Two
    // writes with the same pattern therefore draw the same boundaries and IDs, which lets whole
    // messages be compared byte for byte.
    Repeat random{std::move(pattern)};
    mox_writer_set_random(w, repeat_random, &random);
    build(w);
    // The result and error are taken before mox_writer_free, because the writer is gone after it.
    out.ok = mox_writer_finish(w);
    out.error = mox_writer_error(w);
    mox_writer_free(w);
    // The buffer's data pointer is checked for null before the copy, and `length` bounds it, so
    // bytes past the message are never read.
    out.text.assign(b->data != nullptr ? b->data : "", b->length);
    mox_buffer_free(b);
    return out;
}

// A leaf as the library reads it back.
struct Leaf {
    std::string type;
    std::string file_name;
    std::string charset;
    std::string encoding;
    std::string bytes;
    // The defaulted equality compares all five fields. This is what lets EXPECT_EQ compare whole
    // vectors of leaves.
    bool operator==(const Leaf &) const = default;
};

// Prints the size of the bytes rather than the bytes, so a failure that involves binary
// attachments stays short and readable.
std::ostream &operator<<(std::ostream &os, const Leaf &l)
{
    return os << "{" << l.type << " name=" << l.file_name << " charset=" << l.charset
              << " cte=" << l.encoding << " " << l.bytes.size() << " bytes}";
}

// Works for both the parser and a part, since both offer media_type, file_name, charset and
// encoding_name. An absent value becomes "", so "no charset" and an empty charset look the same.
template <class Entity> Leaf leaf_of(const Entity &e, std::string bytes)
{
    Leaf l;
    l.type = std::string(e.media_type().value_or(""));
    l.file_name = std::string(e.file_name().value_or(""));
    l.charset = std::string(e.charset().value_or(""));
    l.encoding = std::string(e.encoding_name().value_or(""));
    l.bytes = std::move(bytes);
    return l;
}

// Concatenates the decoded chunks in order into one string.
std::string joined(mox::decoded_content content)
{
    std::string out;
    for (std::string_view chunk : content)
        out += chunk;
    return out;
}

// The leaves of a message in the order written (multiparts themselves
// left out; an attached message is a leaf, as the walk has it).
std::vector<Leaf> leaves(const std::string &message)
{
    std::vector<Leaf> out;
    auto opened = mox::parser::from_memory(message);
    EXPECT_TRUE(opened);
    if (!opened)
        return out;
    mox::parser &p = *opened;
    // Walks the header fields to their end and discards them, before is_multipart and the body are
    // queried.
    for (mox::header h : p.headers())
        (void)h;
    // A message that is not multipart is one leaf: its type comes from the top-level header and
    // its bytes from the decoded body.
    if (!p.is_multipart()) {
        Leaf l = leaf_of(p, "");
        l.bytes = joined(p.decoded());
        out.push_back(l);
        return out;
    }
    // The nested mixed-with-alternative case expects three leaves, so parts() is relied on to
    // yield parts inside nested multiparts too. The multiparts themselves are skipped.
    for (const mox::part &part : p.parts())
        if (!part.is_multipart())
            out.push_back(leaf_of(part, joined(part.decoded())));
    return out;
}

// Splits on LF only. In CR LF text each line keeps its trailing "\r", and a final LF adds no empty
// line. For example, "a\nb\n" gives {"a", "b"}.
std::vector<std::string> header_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        if (lf == std::string::npos)
            lf = text.size();
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

// Every line ends as the writer was told, and none is over 998 bytes.
void expect_line_form(const std::string &text, bool crlf)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        bool ended = lf != std::string::npos;
        std::string line = text.substr(start, (ended ? lf : text.size()) - start);
        start = ended ? lf + 1 : text.size();
        // In CR LF mode every terminated line must end with CR, which is then stripped. A last
        // line without an LF is not held to this.
        if (crlf && ended) {
            ASSERT_TRUE(line.ends_with('\r')) << line.substr(0, 80);
            line.pop_back();
        }
        // The 998-byte limit counts the line without its ending.
        EXPECT_LE(line.size(), 998u) << line.substr(0, 80);
        // Once a proper ending is removed, any CR still in the line is a bare CR. That fails the
        // check in both modes.
        EXPECT_EQ(line.find('\r'), std::string::npos) << line.substr(0, 80);
    }
}

std::string binary_bytes(size_t n, unsigned seed)
{
    // A fixed seed makes the data the same on every run. Each test passes its own seed so their
    // data differ. Each char keeps the low byte of a 32-bit draw.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen());
    return s;
}

std::string header_value(const std::string &message, const std::string &name)
{
    auto opened = mox::parser::from_memory(message);
    std::string value;
    // Field names are matched without regard to case. When a name occurs more than once, the last
    // one wins, and its value is unfolded.
    for (mox::header h : opened->headers())
        if (h.is_field() && strcasecmp(std::string(*h.name()).c_str(), name.c_str()) == 0)
            value = std::string(h.unfolded_value().value_or(""));
    return value;
}

int count_fields(const std::string &message, const std::string &name)
{
    int n = 0;
    // Stops at the first empty line, bare or "\r", so only the top-level header is counted.
    for (const std::string &line : header_lines(message)) {
        if (line.empty() || line == "\r")
            break;
        // The comparison includes the colon, so "Date" counts "date:" but not a field such as
        // "Date-Sent:". Folded continuation lines start with whitespace and are never counted.
        if (strncasecmp(line.c_str(), (name + ":").c_str(), name.size() + 1) == 0)
            ++n;
    }
    return n;
}

// Mostly ASCII: quoted-printable comes out shorter than base64.
const std::string kLatin = "Gr\xC3\xBC\xC3\x9F"
                           "e aus K\xC3\xB6ln, wie geht es dir heute?\n";

TEST(Writer, MessagesReadBackAsWritten)
{
    // 5000 seeded random bytes, which are bound to hold bytes that only base64 can carry.
    const std::string pdf = binary_bytes(5000, 1);
    const std::string long_line(3000, 'x');
    const std::string inner = "From: b@example.org\nSubject: inner\n\nInner body\n";
    struct Case {
        const char *name;
        Build build;
        std::vector<Leaf> expected;
    };
    // Each case gives the calls that build the message after the fixed header, and the leaves
    // expected back in order: type, file name, charset, transfer encoding and decoded bytes.
    const std::vector<Case> cases = {
        {"short ASCII text is 7bit",
         [](mox_writer *w) { ASSERT_TRUE(mox_writer_body(w, "Hello\n", 6, MOX_ENC_UNSET)); },
         {{"text/plain", "", "utf-8", "7bit", "Hello\n"}}},
        {"UTF-8 text is quoted-printable",
         [&](mox_writer *w) {
             // kLatin holds UTF-8 bytes above 0x7f but is mostly ASCII, so the writer chooses
             // quoted-printable.
             ASSERT_TRUE(mox_writer_body(w, kLatin.data(), kLatin.size(), MOX_ENC_UNSET));
         },
         {{"text/plain", "", "utf-8", "quoted-printable", kLatin}}},
        {"a long line is quoted-printable",
         [&](mox_writer *w) {
             // 3000 bytes on one line exceed the 998-byte line limit, so 7bit cannot carry it even
             // though every byte is ASCII.
             ASSERT_TRUE(mox_writer_body(w, long_line.data(), long_line.size(), MOX_ENC_UNSET));
         },
         {{"text/plain", "", "utf-8", "quoted-printable", long_line}}},
        {"a text's bare CR is kept",
         [](mox_writer *w) { ASSERT_TRUE(mox_writer_body(w, "a\rb\n", 4, MOX_ENC_UNSET)); },
         {{"text/plain", "", "utf-8", "quoted-printable", "a\rb\n"}}},
        {"mixed: alternative and an attachment",
         [&](mox_writer *w) {
             // The nesting opened here is mixed, holding an alternative (plain and HTML), then a
             // PDF. The inner multipart is closed explicitly, but the outer one is left for
             // mox_writer_finish.
             ASSERT_TRUE(mox_writer_multipart_begin(w, "mixed"));
             ASSERT_TRUE(mox_writer_part_begin(w));
             ASSERT_TRUE(mox_writer_multipart_begin(w, "alternative"));
             ASSERT_TRUE(mox_writer_part_begin(w));
             ASSERT_TRUE(mox_writer_body(w, "plain\n", 6, MOX_ENC_UNSET));
             ASSERT_TRUE(mox_writer_part_begin(w));
             ASSERT_TRUE(mox_writer_content_type(w, "text/html"));
             ASSERT_TRUE(mox_writer_body(w, "<p>html</p>", 11, MOX_ENC_UNSET));
             ASSERT_TRUE(mox_writer_multipart_end(w));
             ASSERT_TRUE(mox_writer_part_begin(w));
             ASSERT_TRUE(mox_writer_content_type(w, "application/pdf"));
             // The file name is UTF-8 and must come back as the same bytes. The binary body that
             // follows is expected as base64 with no charset.
             ASSERT_TRUE(mox_writer_disposition(w, "attachment", "r\xC3\xA9sum\xC3\xA9.pdf"));
             ASSERT_TRUE(mox_writer_body(w, pdf.data(), pdf.size(), MOX_ENC_UNSET));
         },
         {{"text/plain", "", "utf-8", "7bit", "plain\n"},
          {"text/html", "", "utf-8", "7bit", "<p>html</p>"},
          {"application/pdf", "r\xC3\xA9sum\xC3\xA9.pdf", "", "base64", pdf}}},
        {"an attached message, whole and written",
         [&](mox_writer *w) {
             ASSERT_TRUE(mox_writer_multipart_begin(w, "mixed"));
             ASSERT_TRUE(mox_writer_part_begin(w));
             // message_bytes carries an existing message as it stands. The part after it is
             // instead built by calls between message_begin and message_end.
             ASSERT_TRUE(mox_writer_message_bytes(w, inner.data(), inner.size()));
             ASSERT_TRUE(mox_writer_part_begin(w));
             ASSERT_TRUE(mox_writer_message_begin(w));
             ASSERT_TRUE(mox_writer_text(w, "Subject", "written"));
             ASSERT_TRUE(mox_writer_body(w, "x\n", 2, MOX_ENC_UNSET));
             ASSERT_TRUE(mox_writer_message_end(w));
             ASSERT_TRUE(mox_writer_part_begin(w));
             ASSERT_TRUE(mox_writer_body(w, "after\n", 6, MOX_ENC_UNSET));
         },
         {{"message/rfc822", "", "", "7bit", inner},
          {"message/rfc822", "", "", "", ""},
          {"text/plain", "", "utf-8", "7bit", "after\n"}}},
    };
    // Every case runs twice, once with LF and once with CR LF line ends, giving 12 messages in
    // all.
    for (const Case &c : cases) {
        for (int options : {0, MOX_WRITER_CRLF}) {
            SCOPED_TRACE(std::string(c.name) + (options ? " (CR LF)" : " (LF)"));
            Written out = write(
                [&](mox_writer *w) {
                    fixed_header(w);
                    c.build(w);
                },
                options);
            // On failure, the writer's error code is printed.
            ASSERT_TRUE(out.ok) << out.error;
            expect_line_form(out.text, options != 0);
            std::vector<Leaf> got = leaves(out.text);
            std::vector<Leaf> expected = c.expected;
            for (Leaf &l : expected) {
                // Text comes back with the writer's line breaks.
                if (options != 0 && l.type.starts_with("text/") && l.file_name.empty()) {
                    std::string crlf;
                    for (char ch : l.bytes)
                        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
                    l.bytes = crlf;
                }
            }
            // Matches only the attached-message case. Its middle leaf is checked by reading its
            // bytes as a message of its own. Then got[1] is set to expected[1], so the final
            // comparison covers the other two leaves.
            if (c.expected.size() == 3 && c.expected[1].encoding.empty()) {
                // The attached message written by calls: its bytes are the
                // writer's, checked by reading them again.
                ASSERT_EQ(got.size(), 3u);
                EXPECT_NE(got[1].bytes.find("Subject: written"), std::string::npos);
                // Reading the written message again gives its body with the writer's line ends.
                EXPECT_EQ(leaves(got[1].bytes)[0].bytes, options ? "x\r\n" : "x\n");
                got[1] = expected[1];
            }
            // The message given by message_bytes is expected back with CR LF line ends in CR LF
            // mode too.
            if (options != 0 && expected[0].type == "message/rfc822") {
                std::string crlf;
                for (char ch : expected[0].bytes)
                    crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
                expected[0].bytes = crlf;
            }
            // On failure, the start of the message is printed, cut at 2000 bytes so large
            // attachments do not flood the log.
            EXPECT_EQ(got, expected) << out.text.substr(0, 2000);
        }
    }
}

TEST(Writer, FilesKeepTheirBytes)
{
    // A file's line breaks are its own: bytes that would not survive being
    // written as they stand go as base64 or exact quoted-printable.
    const std::vector<std::string> files = {"lf\nonly\n",
                                            "crlf\r\nonly\r\n",
                                            "mixed\r\nends\n",
                                            "lone\rcr",
                                            std::string("nul\0byte", 8),
                                            ""};
    // 6 files, 2 line-end modes and 2 types give 24 messages. The empty file checks that an empty
    // body also comes back empty.
    for (const std::string &file : files) {
        for (int options : {0, MOX_WRITER_CRLF}) {
            for (const char *type : {"text/plain", "application/octet-stream"}) {
                SCOPED_TRACE(testing::PrintToString(file) + " " + type + (options ? " CRLF" : ""));
                Written out = write(
                    [&](mox_writer *w) {
                        fixed_header(w);
                        ASSERT_TRUE(mox_writer_content_type(w, type));
                        // The attachment file name makes the body a file. Unlike plain text, its
                        // line ends are never converted, even in CR LF mode.
                        ASSERT_TRUE(mox_writer_disposition(w, "attachment", "f.txt"));
                        ASSERT_TRUE(mox_writer_body(w, file.data(), file.size(), MOX_ENC_UNSET));
                    },
                    options);
                ASSERT_TRUE(out.ok);
                std::vector<Leaf> got = leaves(out.text);
                ASSERT_EQ(got.size(), 1u);
                // The bytes must come back exactly, including lone CRs, a NUL and mixed line ends,
                // in both modes.
                EXPECT_EQ(got[0].bytes, file) << out.text;
                // A file's charset is the caller's to know: none is added
                // (a reader takes text without one as US-ASCII).
                EXPECT_EQ(got[0].charset, std::string(type) == "text/plain" ? "us-ascii" : "");
            }
        }
    }
}

TEST(Writer, StreamedPiecesWriteWhatOneBodyWrites)
{
    // The text mixes UTF-8, a 200-byte run, a CR LF inside LF text and an "=" just before a line
    // end. These are the places where quoted-printable output depends on neighbouring bytes.
    const std::string text = kLatin + std::string(200, 'y') + "\r\nend =\n" + kLatin;
    const std::string data = binary_bytes(10000, 2);
    std::mt19937 gen(3);
    for (int32_t encoding : {MOX_ENC_QP, MOX_ENC_BASE64, MOX_ENC_8BIT}) {
        for (const std::string *content : {&text, &data}) {
            // 8bit is not tried with the binary data, since a NUL forced as 8bit is refused (see
            // RefusedCallsWriteNothing).
            if (encoding == MOX_ENC_8BIT && content == &data)
                continue;
            // The single-call body is the reference that every streamed run must match byte for
            // byte.
            auto whole = write([&](mox_writer *w) {
                fixed_header(w);
                ASSERT_TRUE(mox_writer_body(w, content->data(), content->size(), encoding));
            });
            // gen is shared, so each of the 20 runs cuts the body at different places.
            for (int run = 0; run < 20; ++run) {
                auto pieces = write([&](mox_writer *w) {
                    fixed_header(w);
                    ASSERT_TRUE(mox_writer_body_begin(w, encoding));
                    for (size_t at = 0; at < content->size();) {
                        // Piece sizes run from 0 to 96 bytes, so zero-length writes happen too,
                        // and the writer must accept them. The last piece is clipped to what
                        // remains.
                        size_t n = std::min<size_t>(gen() % 97, content->size() - at);
                        ASSERT_TRUE(mox_writer_body_write(w, content->data() + at, n));
                        at += n;
                    }
                    ASSERT_TRUE(mox_writer_body_end(w));
                });
                ASSERT_EQ(pieces.text, whole.text) << "encoding " << encoding << " run " << run;
            }
            std::vector<Leaf> got = leaves(whole.text);
            ASSERT_EQ(got.size(), 1u);
            std::string expected = *content;
            // Only the text is compared with its CR LF made LF. The erase removes the CR at each
            // found position. The binary data is expected back exactly.
            if (content == &text) // text: its breaks made the writer's (LF)
                for (size_t at; (at = expected.find("\r\n")) != std::string::npos;)
                    expected.erase(at, 1);
            EXPECT_EQ(got[0].bytes, expected);
        }
    }
}

// The scan that chooses an encoding counts what a byte-by-byte reading
// counts, however the body is cut and whatever bytes neighbour each other
// in the words its fast path reads.
TEST(Writer, ContentScanCountsEveryByte)
{
    using mox_internal::ContentScanner;
    std::mt19937 gen(5);
    // The boundary must be exactly as long as the scanner expects, which the assertion checks
    // before any run.
    const std::string boundary = "=_0123456789abcdefghijklmnopqrst";
    ASSERT_EQ(boundary.size(), mox_internal::kBoundaryLength);
    // The explicit length 14 keeps the literal's bytes as written, and the NUL is appended
    // separately. Together they cover line ends, tab, "=", DEL, high bytes, a control byte and
    // NUL.
    const std::string alphabet =
        std::string("ab =\t\r\n-~\x7f\x80\xff\x1f", 14) + std::string(1, '\0');
    for (int run = 0; run < 400; ++run) {
        // Bodies of 0 to 299 bytes. About one byte in three is drawn from the alphabet, and the
        // rest are 'x'.
        std::string body(gen() % 300, 'x');
        for (char &c : body)
            c = gen() % 3 == 0 ? alphabet[gen() % alphabet.size()] : 'x';
        // Half the bodies hold a boundary line somewhere, or a near miss.
        if (run % 2 == 0) {
            std::string line = "--" + boundary;
            // On every fourth run the boundary's last character becomes '!', giving a near miss
            // that must not count as a collision.
            if (run % 4 == 0)
                line.back() = '!';
            body.insert(gen() % (body.size() + 1), (gen() % 2 ? "\n" : "\r\n") + line + "\n");
        }
        // A collision is expected when the body starts with the delimiter or an LF is followed by
        // it. The match is a prefix match, so trailing bytes after the boundary still count.
        bool collision = body.starts_with("--" + boundary);
        for (size_t at = 0; (at = body.find("\n--" + boundary, at)) != std::string::npos; ++at)
            collision = true;
        mox_internal::ContentStats want;
        uint64_t line = 0;
        for (size_t i = 0; i < body.size(); ++i) {
            auto c = static_cast<unsigned char>(body[i]);
            // The reference reading treats a CR LF pair as one line end and a lone CR as an
            // ordinary byte. For example, "a\r\n\rb\n" gives crlf 1, lf 1, bare_cr 1 and longest
            // 2.
            bool crlf = c == '\r' && i + 1 < body.size() && body[i + 1] == '\n';
            if (c == '\n' || crlf) {
                want.longest = std::max(want.longest, line);
                line = 0;
                if (crlf) {
                    ++want.crlf;
                    ++i;
                } else {
                    ++want.lf;
                }
                continue;
            }
            ++line;
            want.bare_cr += c == '\r';
            want.high += c >= 0x80;
            // Tab and CR are not counted as control bytes, but DEL is, and a NUL counts both as
            // control and as NUL.
            want.control += (c < 0x20 && c != '\t' && c != '\r') || c == 0x7f;
            want.nul += c == 0;
            want.equals += c == '=';
        }
        // The last line may have no ending, so its length is taken after the loop.
        want.longest = std::max(want.longest, line);
        ContentScanner scan(mox_internal::Boundaries{boundary.data(), 1});
        for (size_t at = 0; at < body.size();) {
            // Pieces are 1 to 40 bytes, so a CR LF pair or the delimiter often spans two feeds,
            // and the scanner must join them.
            size_t n = std::min<size_t>(1 + gen() % 40, body.size() - at);
            scan.feed(reinterpret_cast<const unsigned char *>(body.data()) + at, n);
            at += n;
        }
        // finish comes before stats, so a final line without an ending is counted.
        scan.finish();
        const auto &got = scan.stats();
        SCOPED_TRACE(testing::PrintToString(body));
        EXPECT_EQ(got.bytes, body.size());
        EXPECT_EQ(got.high, want.high);
        EXPECT_EQ(got.control, want.control);
        EXPECT_EQ(got.nul, want.nul);
        EXPECT_EQ(got.equals, want.equals);
        EXPECT_EQ(got.lf, want.lf);
        EXPECT_EQ(got.crlf, want.crlf);
        EXPECT_EQ(got.bare_cr, want.bare_cr);
        EXPECT_EQ(got.longest, want.longest);
        EXPECT_EQ(got.collision, collision);
    }
}

TEST(Writer, BoundariesNeverOccurInAPart)
{
    // The random source gives the same boundary every time: the first
    // tried is known, and a nested multipart must find another.
    Written first = write(
        [](mox_writer *w) {
            fixed_header(w);
            ASSERT_TRUE(mox_writer_multipart_begin(w, "mixed"));
            ASSERT_TRUE(mox_writer_part_begin(w));
            ASSERT_TRUE(mox_writer_body(w, "x", 1, MOX_ENC_UNSET));
        },
        0,
        "same");
    size_t at = first.text.find("boundary=\"");
    ASSERT_NE(at, std::string::npos);
    // The 10 bytes skipped are `boundary="`, and the boundary is 32 bytes long.
    const std::string boundary = first.text.substr(at + 10, 32);
    const std::string line = "--" + boundary + "\n";
    // The body holds a line equal to the outer multipart's delimiter, so each case must either
    // encode around it or refuse.
    const std::string body = "before\n" + line + "after\n";

    struct Case {
        const char *name;
        int32_t encoding;
        bool streamed;
        int error; // MOX_WRITER_OK: written, and read back whole
    };
    // Quoted-printable and base64 can carry the line without reproducing it. Forced 7bit and 8bit
    // would write it as it stands, so they are refused.
    const Case cases[] = {
        {"chosen: quoted-printable instead of 7bit", MOX_ENC_UNSET, false, MOX_WRITER_OK},
        {"forced quoted-printable", MOX_ENC_QP, false, MOX_WRITER_OK},
        {"forced base64", MOX_ENC_BASE64, true, MOX_WRITER_OK},
        {"forced 7bit", MOX_ENC_7BIT, false, MOX_WRITER_COLLISION},
        {"forced 8bit, streamed", MOX_ENC_8BIT, true, MOX_WRITER_COLLISION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int refused = MOX_WRITER_OK;
        Written out = write(
            [&](mox_writer *w) {
                fixed_header(w);
                ASSERT_TRUE(mox_writer_multipart_begin(w, "mixed"));
                ASSERT_TRUE(mox_writer_part_begin(w));
                ASSERT_TRUE(mox_writer_multipart_begin(w, "mixed"));
                ASSERT_TRUE(mox_writer_part_begin(w));
                int done;
                if (c.streamed) {
                    // The first piece is 10 bytes: "before\n" plus "--" and the boundary's first
                    // byte. The delimiter therefore spans two writes.
                    done = mox_writer_body_begin(w, c.encoding) &&
                           mox_writer_body_write(w, body.data(), 10) &&
                           mox_writer_body_write(w, body.data() + 10, body.size() - 10) &&
                           mox_writer_body_end(w);
                } else {
                    done = mox_writer_body(w, body.data(), body.size(), c.encoding);
                }
                if (!done)
                    refused = mox_writer_error(w);
            },
            0,
            "same");
        EXPECT_EQ(refused, c.error);
        // A refused single call leaves the writer usable, and finish succeeds. A refused streamed
        // body ends the writer, so finish fails.
        if (c.error != MOX_WRITER_OK) {
            // Nothing of a refused line reaches the output: the line is
            // there at most once, as the outer multipart's first delimiter
            // (a streamed body that breaks its form ends the writer, and
            // what it had staged is never written).
            size_t first = out.text.find("\n" + line);
            if (first != std::string::npos) {
                EXPECT_EQ(out.text.find("\n" + line, first + 1), std::string::npos) << out.text;
            }
            EXPECT_EQ(out.ok, c.streamed ? 0 : 1);
            continue;
        }
        ASSERT_TRUE(out.ok);
        // Two multipart boundaries, different, neither in a part.
        size_t second = out.text.find("boundary=\"", out.text.find("boundary=\"") + 1);
        ASSERT_NE(second, std::string::npos);
        EXPECT_NE(out.text.substr(second + 10, 32), boundary);
        std::vector<Leaf> got = leaves(out.text);
        ASSERT_EQ(got.size(), 1u) << out.text;
        EXPECT_EQ(got[0].bytes, body);
    }
}

TEST(Writer, FieldsTheWriterAddsComeOnce)
{
    // No fixed header is written here, so the writer must supply Date and Message-ID itself,
    // alongside the MIME fields.
    Written bare =
        write([](mox_writer *w) { ASSERT_TRUE(mox_writer_body(w, "x\n", 2, MOX_ENC_UNSET)); });
    ASSERT_TRUE(bare.ok);
    for (const char *name :
         {"MIME-Version", "Date", "Message-ID", "Content-Type", "Content-Transfer-Encoding"})
        EXPECT_EQ(count_fields(bare.text, name), 1) << name << "\n" << bare.text;
    mox_date date{};
    std::string value = header_value(bare.text, "Date");
    // The Date the writer made must parse back with the library's own date parser.
    EXPECT_TRUE(mox_date_parse(value.c_str(), value.size(), &date)) << value;
    std::string id = header_value(bare.text, "Message-ID");
    EXPECT_TRUE(id.starts_with("<") && id.ends_with(">") && id.find('@') != std::string::npos)
        << id;

    Written given = write([](mox_writer *w) {
        fixed_header(w);
        // MIME-Version is given in lower case. The count is case-insensitive, so this checks that
        // the writer does not add a second one.
        ASSERT_TRUE(mox_writer_raw(w, "mime-version", "1.0"));
        ASSERT_TRUE(mox_writer_body(w, "x\n", 2, MOX_ENC_UNSET));
    });
    for (const char *name : {"MIME-Version", "Date", "Message-ID"})
        EXPECT_EQ(count_fields(given.text, name), 1) << name;
    // A Message-ID given by the caller is kept, not replaced.
    EXPECT_EQ(header_value(given.text, "Message-ID"), "<fixed@example.org>");
}

TEST(Writer, RefusedCallsWriteNothing)
{
    struct Case {
        const char *name;
        std::function<int(mox_writer *)> call;
        int error;
    };
    const std::string eight_bit = "caf\xC3\xA9\n";
    const std::string long_line = std::string(1200, 'a') + "\n";
    const Case cases[] = {
        {"a Content-Type given raw",
         [](mox_writer *w) { return mox_writer_raw(w, "Content-Type", "text/html"); },
         MOX_WRITER_BAD_NAME},
        {"a transfer encoding given raw",
         [](mox_writer *w) { return mox_writer_raw(w, "content-transfer-encoding", "base64"); },
         MOX_WRITER_BAD_NAME},
        {"a boundary parameter",
         [](mox_writer *w) { return mox_writer_type_param(w, "boundary", "b"); },
         MOX_WRITER_BAD_NAME},
        {"a multipart content type",
         [](mox_writer *w) { return mox_writer_content_type(w, "multipart/mixed"); },
         MOX_WRITER_BAD_VALUE},
        {"a content type without subtype",
         [](mox_writer *w) { return mox_writer_content_type(w, "text"); },
         MOX_WRITER_BAD_VALUE},
        {"a disposition with a line break",
         [](mox_writer *w) { return mox_writer_disposition(w, "attachment", "a\r\nb"); },
         MOX_WRITER_BAD_VALUE},
        {"a part outside a multipart",
         [](mox_writer *w) { return mox_writer_part_begin(w); },
         MOX_WRITER_BAD_ORDER},
        {"a multipart end outside one",
         [](mox_writer *w) { return mox_writer_multipart_end(w); },
         MOX_WRITER_BAD_ORDER},
        {"a body piece before its body",
         [](mox_writer *w) { return mox_writer_body_write(w, "x", 1); },
         MOX_WRITER_BAD_ORDER},
        {"an unknown encoding",
         [](mox_writer *w) { return mox_writer_body(w, "x", 1, MOX_ENC_UUENCODE); },
         MOX_WRITER_BAD_VALUE},
        {"8bit bytes forced as 7bit",
         [&](mox_writer *w) {
             return mox_writer_body(w, eight_bit.data(), eight_bit.size(), MOX_ENC_7BIT);
         },
         MOX_WRITER_BAD_VALUE},
        {"NUL forced as 8bit",
         [](mox_writer *w) { return mox_writer_body(w, "a\0b", 3, MOX_ENC_8BIT); },
         MOX_WRITER_BAD_VALUE},
        {"a 1200-byte line forced as 8bit",
         [&](mox_writer *w) {
             return mox_writer_body(w, long_line.data(), long_line.size(), MOX_ENC_8BIT);
         },
         MOX_WRITER_TOO_LONG},
        {"a 1200-byte line in an attached message",
         [&](mox_writer *w) {
             return mox_writer_message_bytes(w, long_line.data(), long_line.size());
         },
         MOX_WRITER_TOO_LONG},
    };
    // The message that every case must reproduce exactly once its refused call is set aside.
    const Written plain = write([](mox_writer *w) {
        fixed_header(w);
        ASSERT_TRUE(mox_writer_body(w, "x\n", 2, MOX_ENC_UNSET));
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // -1 marks that the case never ran. The error is read right after the refused call, before
        // the body call resets anything.
        int error = -1;
        Written out = write([&](mox_writer *w) {
            fixed_header(w);
            EXPECT_EQ(c.call(w), 0);
            error = mox_writer_error(w);
            // The writer goes on as if the call had not been made.
            ASSERT_TRUE(mox_writer_body(w, "x\n", 2, MOX_ENC_UNSET));
        });
        EXPECT_EQ(error, c.error);
        ASSERT_TRUE(out.ok);
        // Byte equality with plain shows the refused call wrote nothing and changed nothing the
        // later output depends on.
        EXPECT_EQ(out.text, plain.text);
    }

    // After the body, the header is closed.
    Written late = write([](mox_writer *w) {
        // The body closes the header, so the Subject after it is refused. The message still
        // finishes, without "late".
        ASSERT_TRUE(mox_writer_body(w, "x", 1, MOX_ENC_UNSET));
        EXPECT_FALSE(mox_writer_text(w, "Subject", "late"));
        EXPECT_EQ(mox_writer_error(w), MOX_WRITER_BAD_ORDER);
    });
    EXPECT_TRUE(late.ok);
    EXPECT_EQ(late.text.find("late"), std::string::npos);
}

TEST(Writer, Sinks)
{
    Build build = [](mox_writer *w) {
        fixed_header(w);
        ASSERT_TRUE(mox_writer_body(w, kLatin.data(), kLatin.size(), MOX_ENC_UNSET));
    };
    Written expected = write(build);

    // A descriptor.
    char path[] = "/tmp/mox-writer-XXXXXX";
    // The file is unlinked at once. It stays readable through fd and is removed when fd is closed.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    mox_writer *w = mox_writer_new_fd(fd, 0);
    Repeat random{"random"};
    mox_writer_set_random(w, repeat_random, &random);
    build(w);
    ASSERT_TRUE(mox_writer_finish(w));
    mox_writer_free(w);
    // The buffer has 10 spare bytes, so any extra output shows up as a length mismatch.
    std::string got(expected.text.size() + 10, '\0');
    // pread reads from offset 0 whatever the descriptor's current position is.
    ssize_t n = pread(fd, got.data(), got.size(), 0);
    close(fd);
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(got, expected.text);

    // A callback that stops: the writer fails for good.
    int calls = 0;
    // Counts its calls and reports failure each time.
    auto refuse = [](void *context, const char *, size_t) {
        ++*static_cast<int *>(context);
        return 0;
    };
    w = mox_writer_new(refuse, &calls, 0);
    build(w);
    EXPECT_FALSE(mox_writer_finish(w));
    EXPECT_EQ(mox_writer_error(w), MOX_WRITER_IO);
    EXPECT_FALSE(mox_writer_text(w, "Subject", "x"));
    EXPECT_EQ(mox_writer_error(w), MOX_WRITER_IO);
    mox_writer_free(w);
    // Only one call reached the callback. After the first failure the writer makes no more sink
    // calls, and later calls are refused with MOX_WRITER_IO.
    EXPECT_EQ(calls, 1);

    // The C++ face over a callable.
    std::string collected;
    auto collect = [&](std::string_view bytes) {
        collected += bytes;
        return true;
    };
    auto made = mox::writer::to(collect);
    ASSERT_TRUE(made);
    made->set_random(repeat_random, &random);
    // The shared Repeat is rewound, so this writer draws the same random bytes as the buffer
    // writer that produced `expected`.
    random.at = 0;
    ASSERT_TRUE(made->addresses("From", "a@example.org"));
    ASSERT_TRUE(made->date("Date", 1781409906, 60));
    ASSERT_TRUE(made->message_ids("Message-ID", "<fixed@example.org>"));
    ASSERT_TRUE(made->body(kLatin));
    ASSERT_TRUE(made->finish());
    EXPECT_EQ(collected, expected.text);
    // After finish, even this name with a space is reported as bad_order, not as a bad name.
    auto refused = made->raw("Bad Name", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), mox::error::bad_order);

    // A NUL inside a C++ string is refused, not taken for its end.
    mox::buffer out;
    auto second = mox::writer::to_buffer(out);
    ASSERT_TRUE(second);
    // The string is 14 bytes with a NUL at index 7, and the call must refuse it rather than write
    // "visible".
    auto cut = second->text("Subject", std::string("visible\0hidden", 14));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), mox::error::bad_value);
}

TEST(Writer, AllocationFailureSweep)
{
    const std::string data = binary_bytes(3000, 4);
    // Calls that fail once memory runs out: each is made all the same.
    Build build = [&](mox_writer *w) {
        mox_writer_addresses(w, "From", "a@example.org");
        mox_writer_date(w, "Date", 1781409906, 60);
        mox_writer_message_ids(w, "Message-ID", "<fixed@example.org>");
        // The literal is split so that "\x9F" and the "e" after it stay two characters. Joined,
        // they would read as one hex escape.
        mox_writer_text(w,
                        "Subject",
                        "Gr\xC3\xBC\xC3\x9F"
                        "e");
        mox_writer_mailbox(w, "To", "J\xC3\xB6rg, \"the\" one", "j@example.org");
        mox_writer_multipart_begin(w, "mixed");
        mox_writer_part_begin(w);
        mox_writer_type_param(w, "format", "flowed");
        mox_writer_body(w, kLatin.data(), kLatin.size(), MOX_ENC_UNSET);
        mox_writer_part_begin(w);
        mox_writer_content_type(w, "application/octet-stream");
        mox_writer_disposition(w, "attachment", "d\xC3\xA4ta.bin");
        // The attachment is streamed, so the streaming path is also exercised under allocation
        // failure.
        mox_writer_body_begin(w, MOX_ENC_UNSET);
        mox_writer_body_write(w, data.data(), data.size());
        mox_writer_body_end(w);
        mox_writer_part_begin(w);
        mox_writer_message_begin(w);
        mox_writer_body(w, "inner\n", 6, MOX_ENC_UNSET);
    };
    // The run without failures is the reference that any completed run must equal.
    const Written whole = write(build);
    ASSERT_TRUE(whole.ok);
    // alloc_sweep runs the lambda repeatedly and returns how many runs it made. The lambda ignores
    // its argument.
    long runs = moxtest::alloc_sweep([&](long) {
        mox_buffer *b = mox_buffer_new();
        // Creating the buffer can fail under the sweep too, and then the run ends early.
        if (b == nullptr)
            return;
        mox_writer *w = mox_writer_new_buffer(b, 0);
        if (w != nullptr) {
            // A fresh Repeat per run gives the same boundaries as the reference message.
            Repeat random{"random"};
            mox_writer_set_random(w, repeat_random, &random);
            build(w);
            int done = mox_writer_finish(w);
            // A run either completes the message or says memory ran out.
            if (done)
                EXPECT_EQ(std::string(b->data, b->length), whole.text);
            else
                EXPECT_EQ(mox_writer_error(w), MOX_WRITER_NO_MEMORY);
            mox_writer_free(w);
        }
        mox_buffer_free(b);
    });
    // More than five runs shows the sweep went past the first few allocations.
    EXPECT_GT(runs, 5);
}

} // namespace
