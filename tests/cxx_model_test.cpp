// The C++ layer's reading of the message model: the part tree and each
// entity's fields, header values unfolded and decoded, bodies through the
// body reader, and the sources the layer adds (a read callback, archives).
#include "mox.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Turns an absent value into "-" so rows compare as plain strings; a value that is present but
// empty stays empty, which is how the message's own part id "" differs from an absent one.
std::string shown(std::optional<mox::cstring_view> text)
{
    return text ? std::string(*text) : "-";
}

// Every part with its place in the tree and its lines.
struct Seen {
    // parent is the number of the enclosing part, 0 for a child of the message; position is the
    // 1-based place among siblings and tree_depth counts levels from the message, as the rows {2,
    // "1.1", 1, 1, 2} and {3, "2", 0, 2, 1} below show.
    std::size_t number;
    std::string part_id;
    std::int32_t parent, position, tree_depth;
    std::string media_type;
    Lines lines;
    // The defaulted comparison checks the fields in order, and the printer below lets gtest show a
    // differing row in full.
    bool operator==(const Seen &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Seen &s)
{
    out << s.number << " " << s.part_id << " parent=" << s.parent << " pos=" << s.position
        << " depth=" << s.tree_depth << " " << s.media_type << " lines=";
    for (const std::string &line : s.lines)
        out << "[" << line << "]";
    return out;
}

// Walks every part once, reading all its body lines before asking its media type, so each row
// holds the type as it stands after the part's headers were read.
std::vector<Seen> parts_of(mox::parser &p)
{
    std::vector<Seen> seen;
    for (const mox::part &part : p.parts()) {
        // Built with an empty media type and no lines; both are filled only after the walk has
        // passed the headers.
        Seen s{part.number(),
               shown(part.part_id()),
               part.parent(),
               part.position(),
               part.tree_depth(),
               "",
               {}};
        // Each line comes without its line break, as the expected "inner" and "after" show.
        for (std::string_view line : part.lines())
            s.lines.emplace_back(line);
        s.media_type = shown(part.media_type()); // final once the headers are read
        seen.push_back(s);
    }
    return seen;
}

// The text after a nested multipart's closing line is its epilogue, no part
// (RFC 2046 section 5.1.1); the flat walk of the parser reads it as one.
TEST(CxxModel, NestedEpilogueIsNoPart)
{
    // The same three parts are expected whatever the epilogue holds: the epilogue of B reaches no
    // part's lines, and neither does the outer epilogue.
    const std::vector<Seen> want = {
        {1, "1", 0, 1, 1, "multipart/alternative", {}},
        {2, "1.1", 1, 1, 2, "text/plain", {"inner"}},
        {3, "2", 0, 2, 1, "text/html", {"after"}},
    };
    // The epilogues cover an empty line, text with a blank line inside it, and nothing at all,
    // where "--A" directly follows "--B--".
    const struct {
        const char *name;
        std::string epilogue;
    } cases[] = {
        {"an empty line", "\n"},
        {"text", "inner epilogue\n\nmore of it\n"},
        {"nothing", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message =
            "Content-Type: multipart/mixed; boundary=A\n\n--A\n"
            "Content-Type: multipart/alternative; boundary=B\n\n"
            "--B\n\ninner\n--B--\n" +
            c.epilogue + "--A\nContent-Type: text/html\n\nafter\n--A--\nouter epilogue\n";
        auto p = mox::parser::from_memory(message);
        ASSERT_TRUE(p);
        // A fourth part, or extra lines in part 2, would mean the epilogue of the nested multipart
        // was read as content.
        EXPECT_EQ(parts_of(*p), want);
    }
}

TEST(CxxModel, EntityFields)
{
    // Each field is given in a raw form: a mixed-case type, a quoted charset with a leading space,
    // an id padded inside its angle brackets, a language with a comment, folded location and
    // description, and an RFC 2231 file name whose percent-encoded value spells an RFC 2047 word.
    const std::string message =
        "Content-Type: multipart/mixed; boundary=A\n\npreamble\n--A\n"
        "Content-Type: Text/Plain; charset=\" UTF-8\"\n"
        "Content-ID: < id1@x.example >\n"
        "Content-Language: en (English)\n"
        "Content-Location: http://x.example/\n a.txt\n"
        "Content-Description: first\n part\n\none\n--A\n"
        "Content-Type: multipart/digest; boundary=D\n\n--D\n\ndigest item\n--D--\n--A\n"
        "Content-Type: application/octet-stream; name=a.bin\n"
        "Content-Disposition: attachment (see below); "
        "filename*=utf-8''%3D%3Futf-8%3FB%3FZm9vLnR4dA%3D%3D%3F%3D\n"
        "Content-Transfer-Encoding: BASE64\n\nAAEC\n--A--\n";
    struct Row {
        std::string part_id, media_type, subtype, encoding, disposition, id, language, location,
            description, file_name, charset;
        bool operator==(const Row &) const = default;
    };
    // Generic so that the same row can be taken from the parser, which stands for the message
    // itself, and from each part.
    auto row = [](const auto &e) {
        return Row{shown(e.part_id()),
                   shown(e.media_type()),
                   shown(e.subtype()),
                   shown(e.encoding_name()),
                   shown(e.disposition_name()),
                   shown(e.content_id()),
                   shown(e.language()),
                   shown(e.location()),
                   shown(e.description()),
                   shown(e.file_name()),
                   shown(e.charset())};
    };
    auto p = mox::parser::from_memory(message);
    ASSERT_TRUE(p);
    // Nothing has been read yet, so even the message's own part id has no value.
    EXPECT_EQ(p->part_id(), std::nullopt) << "nothing read yet";
    // Draining the headers is what makes the message's own fields available to the row below.
    for (mox::header h : p->headers())
        (void)h;
    EXPECT_EQ(row(*p),
              (Row{"", "multipart/mixed", "mixed", "-", "-", "-", "-", "-", "-", "-", "-"}));
    // The message itself has parent -1 and depth 0, while its direct children have parent 0 and
    // depth 1.
    EXPECT_EQ(p->parent(), -1);
    EXPECT_EQ(p->tree_depth(), 0);

    std::vector<Row> rows;
    std::string params;
    for (const mox::part &part : p->parts()) {
        // Asked before the headers are read, a name would be the first
        // header's (name=a.bin) for good.
        EXPECT_EQ(part.file_name(), std::nullopt);
        // Headers are drained before the row is taken, so every field reflects the part's complete
        // header block.
        for (mox::header h : part.headers())
            (void)h;
        rows.push_back(row(part));
        // The header names are asked in lower case and in mixed case; part 3's a.bin, found under
        // "content-type", shows that the lookup matches them either way.
        const std::pair<const char *, const char *> asked[] = {
            {"content-type", "name"}, {"Content-Disposition", "filename"}, {"x-other", "filename"}};
        for (const auto &[header, parameter] : asked) {
            // The outer result must hold even when the header or parameter is absent; only the
            // inner optional is empty then, and it is printed as "-".
            auto name = part.param(header, parameter);
            ASSERT_TRUE(name);
            params += (*name ? std::string((*name)->view()) : "-") + " ";
        }
        params += "| ";
    }
    // The expected values show the normalising: the type and charset lowercased, the charset's
    // blank trimmed, the id without brackets and blanks, the language without its comment, the
    // location unfolded with no blank, and the description with one.
    const std::vector<Row> want = {
        {"1",
         "text/plain",
         "plain",
         "-",
         "-",
         "id1@x.example",
         "en",
         "http://x.example/a.txt",
         "first part",
         "-",
         "utf-8"},
        {"2", "multipart/digest", "digest", "-", "-", "-", "-", "-", "-", "-", "-"},
        // RFC 2046 section 5.1.5: a digest's parts are messages by default,
        // which have no charset.
        {"2.1", "message/rfc822", "rfc822", "-", "-", "-", "-", "-", "-", "-", "-"},
        // A comment is no part of the disposition; RFC 2047 words are not
        // decoded inside an RFC 2231 value.
        {"3",
         "application/octet-stream",
         "octet-stream",
         "base64",
         "attachment",
         "-",
         "-",
         "-",
         "-",
         "=?utf-8?B?Zm9vLnR4dA==?=",
         "-"},
    };
    EXPECT_EQ(rows, want);
    // There is one group per part, closed by "|"; only part 3 has parameters, and the x-other
    // header yields nothing for it.
    EXPECT_EQ(params, "- - - | - - - | - - - | a.bin =?utf-8?B?Zm9vLnR4dA==?= - | ");
    // Once the walk has passed every part, the message's own fields are no longer available.
    EXPECT_EQ(p->media_type(), std::nullopt) << "the walk has left the message";
}

TEST(CxxModel, MessageThatIsNotMultipart)
{
    // Not multipart: the file name is an RFC 2047 word inside a quoted string, which, unlike the
    // RFC 2231 value above, is decoded.
    const std::string message = "Content-Type: text/plain; charset=ISO-8859-1\n"
                                "Content-Disposition: inline; filename=\"=?utf-8?q?caf=C3=A9?=\"\n"
                                "Content-Transfer-Encoding: quoted-printable\n\ncaf=E9\n";
    auto p = mox::parser::from_memory(message);
    ASSERT_TRUE(p);
    std::string text;
    // As text, the quoted-printable byte E9 in an ISO-8859-1 body comes out as UTF-8 "é".
    for (std::string_view chunk : p->decoded(mox::content_form::text))
        text += chunk;
    EXPECT_EQ(text, "café\n");
    EXPECT_EQ(p->part_id(), "1") << "the body of a simple message is section 1";
    EXPECT_EQ(p->file_name(), "café");
    EXPECT_EQ(p->charset(), "iso-8859-1");
    EXPECT_EQ(p->disposition_name(), "inline");
    // A message that is not multipart yields an empty walk: the first iterator already equals the
    // end.
    EXPECT_EQ(p->parts().begin(), std::default_sentinel);
}

// value is the stored form, unfolded keeps the folding blanks, and decoded additionally resolves
// RFC 2047 words.
struct HeaderSeen {
    std::string value, unfolded, decoded;
    bool operator==(const HeaderSeen &) const = default;
};

std::ostream &operator<<(std::ostream &out, const HeaderSeen &s)
{
    return out << "[" << s.value << "] [" << s.unfolded << "] [" << s.decoded << "]";
}

// A header's value as RFC 5322 section 2.2.3 unfolds it (only the line
// breaks removed), and with its RFC 2047 words decoded.
TEST(CxxModel, HeaderValuesUnfoldedAndDecoded)
{
    // The stored Subject drops a fold's line break together with the blank after it ("5.1.1User
    // unknown"); the stored X-Words drops its comment but keeps a trailing blank; the line without
    // a colon adds no row to the expected list.
    const std::string message = "Subject: 5.1.1\n User unknown\n"
                                "X-Words: =?utf-8?q?caf=C3=A9?=\n\t=?utf-8?q?_au_lait?= (note)\n"
                                "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                                "Content-Description: =?utf-8?B?0L/RgNC40LLQtdGC?=\n world\n"
                                "no colon here\n\nx\n--b--\n";
    // Decoding is checked inside the lambda, so a failure still yields a row marked "(failed)" and
    // the later comparison reports which header it was.
    auto seen = [](const mox::header &h) {
        auto decoded = h.decoded_value();
        EXPECT_TRUE(decoded);
        return HeaderSeen{shown(h.value()),
                          shown(h.unfolded_value()),
                          decoded ? decoded->to_string() : "(failed)"};
    };
    auto p = mox::parser::from_memory(message);
    ASSERT_TRUE(p);
    std::vector<HeaderSeen> got;
    for (mox::header h : p->headers())
        got.push_back(seen(h));
    for (const mox::part &part : p->parts())
        for (mox::header h : part.headers())
            got.push_back(seen(h));
    const std::vector<HeaderSeen> want = {
        {"5.1.1User unknown", "5.1.1 User unknown", "5.1.1 User unknown"},
        {"=?utf-8?q?caf=C3=A9?==?utf-8?q?_au_lait?= ", // the comment removed
         "=?utf-8?q?caf=C3=A9?=\t=?utf-8?q?_au_lait?= (note)",
         "café au lait (note)"},
        {"multipart/mixed; boundary=b",
         "multipart/mixed; boundary=b",
         "multipart/mixed; boundary=b"},
        {"=?utf-8?B?0L/RgNC40LLQtdGC?=world", "=?utf-8?B?0L/RgNC40LLQtdGC?= world", "привет world"},
    };
    EXPECT_EQ(got, want);

    // A record of one's own has no walk: its value is decoded.
    mox_header *own = mox_header_parse("Subject: =?utf-8?q?caf=C3=A9?=");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(seen(mox::header(own)), (HeaderSeen{"=?utf-8?q?caf=C3=A9?=", "-", "café"}));
    // The record from mox_header_parse is released only after the temporary mox::header built from
    // it is gone.
    mox_header_free(own);
}

// Bodies as the body reader reads them, the rows where readers of the same
// message used to disagree among them.
TEST(CxxModel, DecodedBodies)
{
    // Each case gives the exact bytes expected and the flag bits the body reader reports for them.
    const struct {
        const char *name;
        std::string message;
        std::string bytes;
        int flags;
    } cases[] = {
        {"quoted-printable: a bad escape kept, blanks at the end of a line go",
         "Content-Transfer-Encoding: quoted-printable\n\nA=4G B  \n",
         "A=4G B\n",
         MOX_DECODE_DAMAGED},
        {"binary keeps CR LF, the break before the boundary is the boundary's",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Transfer-Encoding: binary\r\n\r\nline1\r\nline2\r\n--b--\r\n",
         "line1\r\nline2",
         0},
        {"a last part cut short reads as if closed",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
         "Content-Transfer-Encoding: base64\n\naGVs\nbG8=\n",
         "hello",
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto p = mox::parser::from_memory(c.message);
        ASSERT_TRUE(p);
        std::string bytes;
        std::uint64_t size = 0;
        bool complete = false;
        int flags = -1;
        // Size, completeness and flags are taken after every chunk has been drained; the test
        // expects the size to equal the number of bytes read.
        auto read = [&](mox::decoded_content content) {
            for (std::string_view chunk : content)
                bytes += chunk;
            size = content.size();
            complete = content.complete();
            flags = content.flags().bits;
        };
        for (mox::header h : p->headers()) // the type is known after them
            (void)h;
        // The multipart cases have exactly one part, so the bytes collected are that part's body.
        if (p->is_multipart())
            for (const mox::part &part : p->parts())
                read(part.decoded());
        else
            read(p->decoded());
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(size, c.bytes.size());
        EXPECT_TRUE(complete);
        EXPECT_EQ(flags, c.flags);
    }
}

// What each reading of a message gives: headers, lines, parts.
Lines reading(mox::parser &p)
{
    Lines out;
    for (mox::header h : p.headers())
        out.push_back("header " + shown(h.raw()));
    for (std::string_view line : p.lines())
        out.push_back("line " + std::string(line));
    for (const mox::part &part : p.parts()) {
        out.push_back("part " + shown(part.part_id()));
        for (std::string_view chunk : part.decoded())
            out.push_back("content " + std::string(chunk));
    }
    // Distinguishes a source that failed from one that simply ended.
    out.push_back(p.read_error() ? "read error" : "end");
    return out;
}

// Hands out a message a few bytes at a time, then fails if told to.
struct Feeder {
    std::string_view rest;
    std::size_t step;
    bool fail_at_end = false;
    // Hands out at most step bytes per call; once the input is used up it returns 0, or -1 when
    // fail_at_end is set, which the parser treats as a read error.
    std::int64_t operator()(std::span<char> into)
    {
        if (rest.empty())
            return fail_at_end ? -1 : 0;
        std::size_t n = std::min({step, into.size(), rest.size()});
        rest.copy(into.data(), n);
        rest.remove_prefix(n);
        return static_cast<std::int64_t>(n);
    }
};

TEST(CxxModel, ParserReadsThroughACallback)
{
    const std::string first = "Subject: one\nContent-Type: multipart/mixed; boundary=b\n\npre\n"
                              "--b\nContent-Transfer-Encoding: base64\n\naGVsbG8=\n--b--\n";
    const std::string second = "Subject: two\n\nbody\n";
    auto expected = [](const std::string &message) {
        auto p = mox::parser::from_memory(message);
        return p ? reading(*p) : Lines{"from_memory failed"};
    };
    // Steps of 1, 7 and 4096 bytes cover feeding byte by byte, odd splits and the whole message at
    // once; each reading must match the one from memory.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE("step " + std::to_string(step));
        Feeder feed{first, step};
        auto p = mox::parser::from_reader(feed);
        ASSERT_TRUE(p);
        EXPECT_EQ(reading(*p), expected(first));

        Feeder again{second, step};
        // The same parser object is reused for the second message with a new callback.
        ASSERT_TRUE(p->restart_reader(again));
        EXPECT_EQ(reading(*p), expected(second));
    }

    // Restarted on a descriptor, the parser no longer asks the callback.
    Feeder unused{first, 1};
    auto p = mox::parser::from_reader(unused);
    ASSERT_TRUE(p);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
    // Closing the write end lets the parser see end of input once the message is read.
    close(fds[1]);
    ASSERT_TRUE(p->restart(fds[0]));
    EXPECT_EQ(reading(*p), expected(second));
    close(fds[0]);
    // The callback's input is untouched, so it was never called, not even when the parser was
    // created.
    EXPECT_EQ(unused.rest, first);

    // A read that fails ends the input, and the body is not complete.
    Feeder failing{"Subject: s\n\ncut", 4, true};
    p = mox::parser::from_reader(failing);
    ASSERT_TRUE(p);
    auto content = p->decoded();
    std::string got;
    for (std::string_view chunk : content)
        got += chunk;
    EXPECT_EQ(got, "cut");
    EXPECT_TRUE(p->read_error());
    // The chunks already read are kept, but the failed read marks the body as not complete.
    EXPECT_FALSE(content.complete());

    // A null read function is refused with bad_descriptor rather than producing a parser.
    auto refused = mox::parser::from_read(nullptr, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), mox::error::bad_descriptor);
}

TEST(CxxModel, ArchiveMessages)
{
    // The blank line before each envelope line is not part of the message, as the comparison with
    // one, which ends at "--b--\n", shows.
    const std::string archive = "From a@b.example Mon Jan  1 00:00:00 2024\n"
                                "Subject: one\nContent-Type: multipart/mixed; boundary=b\n\n"
                                "--b\n\nfirst\n--b\n\nsecond\n--b--\n\n"
                                "From c@d.example Tue Jan  2 00:00:00 2024\n"
                                "Subject: two\n\n>From the body\n\n";
    const std::string one = "Subject: one\nContent-Type: multipart/mixed; boundary=b\n\n"
                            "--b\n\nfirst\n--b\n\nsecond\n--b--\n";
    for (bool leave_early : {false, true}) {
        SCOPED_TRACE(leave_early ? "the first message left after one part" : "read whole");
        // The second argument turns the quoted ">From" back into "From", as the expected reading
        // of the second message shows.
        auto box = mox::mbox::from_memory(archive, true);
        ASSERT_TRUE(box);
        mox::parser *m = box->next();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(box->envelope(), "From a@b.example Mon Jan  1 00:00:00 2024");
        // The first envelope line starts at byte 0 of the archive.
        EXPECT_EQ(box->offset(), 0u);
        if (leave_early) {
            // Leaving the walk after one part must not disturb where next() finds the second
            // message.
            for (const mox::part &part : m->parts()) {
                EXPECT_EQ(part.part_id(), "1");
                break;
            }
        } else {
            auto alone = mox::parser::from_memory(one);
            EXPECT_EQ(reading(*m), reading(*alone));
        }
        m = box->next();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(reading(*m), (Lines{"header Subject: two", "line From the body", "end"}));
        // After the last message next() gives null, and running out of messages does not count as
        // a failure.
        EXPECT_EQ(box->next(), nullptr);
        EXPECT_FALSE(box->failed());
    }

    // The archive's parser restarted on a message of the caller's own: the
    // archive takes it back at its next message.
    auto box = mox::mbox::from_memory(archive);
    ASSERT_TRUE(box);
    mox::parser *m = box->next();
    // The archive's own parser is pointed at a message of the caller's.
    ASSERT_TRUE(m->restart("Subject: mine\n\nx\n"));
    EXPECT_EQ(reading(*m), (Lines{"header Subject: mine", "line x", "end"}));
    m = box->next();
    ASSERT_NE(m, nullptr);
    // Without the second argument to from_memory, ">From" stays quoted.
    EXPECT_EQ(reading(*m), (Lines{"header Subject: two", "line >From the body", "end"}));
}

} // namespace
