// The message model: the tree a walk gives (places, part ids, the epilogue
// of a nested multipart passed over), the content fields read once from
// each entity's headers, the fields decoded only on request, the RFC 5322
// unfolded header value, and the bytes the walk counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "mox.h"

namespace {

// A walk over a message in memory, released at the end of the scope.
struct Walk {
    explicit Walk(const std::string &message) : text(message)
    {
        mox_block block{text.data(), text.size()};
        parser = mox_begin(MOX_SRC_BUFFER, &block);
        walk = parser ? mox_walk_new(parser) : nullptr;
    }
    ~Walk()
    {
        mox_walk_free(walk);
        if (parser)
            mox_end(parser);
    }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    // Moves to the entity `index`, its headers read.
    const mox_entity *at(int32_t index)
    {
        for (const mox_entity *e; (e = mox_walk_next(walk)) != nullptr;) {
            while (mox_walk_next_header(walk) != nullptr) {
            }
            if (e->index == index)
                return e;
        }
        return nullptr;
    }

    std::string text;
    mox_parser *parser = nullptr;
    mox_walk *walk = nullptr;
};

std::string shown(const char *s)
{
    return s ? s : "(null)";
}

const std::string kNested = "From: a@example.org\n"
                            "Content-Type: multipart/mixed; boundary=outer\n"
                            "\n"
                            "preamble\n"
                            "--outer\n"
                            "Content-Type: multipart/alternative; boundary=inner\n"
                            "\n"
                            "--inner\n"
                            "Content-Type: text/plain\n"
                            "\n"
                            "plain\n"
                            "--inner\n"
                            "Content-Type: text/html\n"
                            "\n"
                            "<p>html</p>\n"
                            "--inner--\n"
                            "\n"
                            "inner epilogue\n"
                            "--outer\n"
                            "Content-Type: multipart/digest; boundary=d\n"
                            "\n"
                            "--d\n"
                            "\n"
                            "Subject: in a digest\n"
                            "\n"
                            "body\n"
                            "--d--\n"
                            "--outer\n"
                            "Content-Type: image/png\n"
                            "Content-Disposition: attachment; filename=dot.png\n"
                            "Content-Transfer-Encoding: base64\n"
                            "\n"
                            "iVBORw0KGgo=\n"
                            "--outer--\n";

TEST(MessageModel, TreePlacesEveryPartAndPassesOverNestedEpilogues)
{
    struct Row {
        int32_t index, parent, depth, position;
        const char *part_id, *media_type;
        bool multipart;
    };
    const std::vector<Row> expected = {
        {0, -1, 0, 1, "", "multipart/mixed", true},
        {1, 0, 1, 1, "1", "multipart/alternative", true},
        {2, 1, 2, 1, "1.1", "text/plain", false},
        {3, 1, 2, 2, "1.2", "text/html", false},
        // The blank line and "inner epilogue" after --inner-- are no part.
        {4, 0, 1, 2, "2", "multipart/digest", true},
        // RFC 2046 section 5.1.5: a digest's parts default to messages.
        {5, 4, 2, 1, "2.1", "message/rfc822", false},
        {6, 0, 1, 3, "3", "image/png", false},
    };
    Walk w(kNested);
    size_t i = 0;
    for (const mox_entity *e; (e = mox_walk_next(w.walk)) != nullptr; ++i) {
        while (mox_walk_next_header(w.walk) != nullptr) {
        }
        ASSERT_LT(i, expected.size()) << "an extra entity " << e->media_type;
        const Row &row = expected[i];
        SCOPED_TRACE(row.part_id);
        EXPECT_EQ(e->index, row.index);
        EXPECT_EQ(e->parent, row.parent);
        EXPECT_EQ(e->depth, row.depth);
        EXPECT_EQ(e->position, row.position);
        EXPECT_STREQ(e->part_id, row.part_id);
        EXPECT_STREQ(e->media_type, row.media_type);
        EXPECT_EQ(e->multipart != 0, row.multipart);
        EXPECT_EQ(mox_walk_entity(w.walk), e);
    }
    EXPECT_EQ(i, expected.size());
    EXPECT_EQ(mox_walk_entity(w.walk), nullptr);
    // A digest's part without a Content-Type is a message: no charset.
    Walk digest(kNested);
    ASSERT_NE(digest.at(5), nullptr);
    EXPECT_EQ(mox_walk_charset(digest.walk), nullptr);
    EXPECT_FALSE(mox_walk_failed(w.walk));
    // Every byte of an LF message is read once, boundary lines included.
    EXPECT_EQ(mox_walk_bytes(w.walk), kNested.size());
}

TEST(MessageModel, AnEpilogueRunningIntoTheNextSeparatorLosesNoPart)
{
    // No empty line after the epilogue's text: the part reader reads it,
    // the separator and the next part's headers as one header block.
    Walk w("Content-Type: multipart/mixed; boundary=A\n\n--A\n"
           "Content-Type: multipart/alternative; boundary=B\n\n--B\n\nplain\n--B--\n"
           "inner epilogue\nNote: more of it\n--A\nContent-Type: application/octet-stream\n\n"
           "last\n--A--\n");
    const mox_entity *e = w.at(3);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->part_id, "2");
    EXPECT_STREQ(e->media_type, "application/octet-stream");
    EXPECT_EQ(mox_walk_next(w.walk), nullptr);
    EXPECT_EQ(mox_walk_bytes(w.walk), w.text.size());
}

TEST(MessageModel, SimpleMessageIsSectionOneAndClosedPreambleHasNoParts)
{
    Walk simple("Subject: x\n\nbody\n");
    const mox_entity *e = simple.at(0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->part_id, "1");
    EXPECT_STREQ(e->media_type, "text/plain");
    EXPECT_EQ(mox_walk_next(simple.walk), nullptr);

    // A multipart whose preamble ends at its closing line has no parts;
    // the part reader would otherwise read its epilogue as one.
    Walk closed("Content-Type: multipart/mixed; boundary=b\n\npre\n--b--\nepilogue\n");
    ASSERT_NE(closed.at(0), nullptr);
    EXPECT_EQ(mox_walk_next(closed.walk), nullptr);
}

TEST(MessageModel, APartWhoseBoundaryTheParserFollowsIsAMultipart)
{
    // Two Content-Type headers: the first gives the boundary the parser
    // follows, so the part holds parts whatever the second one says; the
    // model's type does not contradict that.
    Walk w("Content-Type: multipart/mixed; boundary=A\n\n--A\n"
           "Content-Type: multipart/alternative; boundary=B\nContent-Type: text/plain\n\n"
           "preamble text\n--B\n\ninner\n--B--\n--A--\n");
    const mox_entity *e = w.at(1);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->multipart);
    EXPECT_STREQ(e->media_type, "multipart/alternative");
    e = w.at(2);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->part_id, "1.1");
    EXPECT_EQ(e->parent, 1);
}

TEST(MessageModel, ContentFieldsAreReadOnceFromTheHeaders)
{
    struct Case {
        const char *headers;
        const char *field;
        const char *expected;
    };
    const Case cases[] = {
        {"Content-Type: Text/HTML; charset=x\n", "media_type", "text/html"},
        {"Content-Type: text\n", "media_type", "text/plain"}, // unreadable: the default
        {"Content-Type: image/png\nContent-Type: \n", "media_type", "text/plain"}, // last counts
        {"Content-Disposition: attachment (see below)\n", "disposition", "attachment"},
        {"Content-Disposition: INLINE; filename=a\n", "disposition", "inline"},
        {"Content-Transfer-Encoding: Base64 (encoded)\n", "encoding", "base64"},
        {"Content-ID: < part.1@example.org >\n", "content_id", "part.1@example.org"},
        {"Content-Language: en (English)\n", "language", "en"},
        {"Content-Location: http://example.org/\n a/b.png\n",
         "location",
         "http://example.org/a/b.png"},
        // Unstructured: parentheses are text, and the fold keeps its blank.
        {"Content-Description: two\n words (x)\n", "description", "two words (x)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.headers);
        Walk w(std::string(c.headers) + "\nbody\n");
        const mox_entity *e = w.at(0);
        ASSERT_NE(e, nullptr);
        const std::string field = c.field;
        const char *got = field == "media_type"    ? e->media_type
                          : field == "disposition" ? e->disposition_name
                          : field == "encoding"    ? e->encoding_name
                          : field == "content_id"  ? e->content_id
                          : field == "language"    ? e->language
                          : field == "location"    ? e->location
                                                   : e->description;
        EXPECT_EQ(shown(got), c.expected);
    }
    Walk codes(
        "Content-Disposition: attachment (see below)\nContent-Transfer-Encoding: base64\n\n");
    const mox_entity *e = codes.at(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->disposition, MOX_DISP_ATTACHMENT);
    EXPECT_EQ(e->encoding, MOX_ENC_BASE64);
    EXPECT_STREQ(e->subtype, "plain");
    EXPECT_FALSE(e->has_type);
}

TEST(MessageModel, NamesCharsetsAndParametersAreDecodedOnRequest)
{
    struct Case {
        const char *headers;
        const char *file_name;
        const char *charset;
    };
    const Case cases[] = {
        // RFC 2047 section 5 keeps encoded words out of parameters, and an
        // RFC 2231 value is not decoded a second time.
        {"Content-Disposition: attachment; "
         "filename*=utf-8''%3D%3Futf-8%3FB%3FZm9vLnR4dA%3D%3D%3F%3D\n",
         "=?utf-8?B?Zm9vLnR4dA==?=",
         "us-ascii"},
        // ... but mail programs write words in plain values all the same.
        {"Content-Type: text/plain; name=\"=?utf-8?Q?caf=C3=A9.txt?=\"\n",
         "caf\xc3\xa9.txt",
         "us-ascii"},
        // Content-Disposition's filename over Content-Type's name; an empty
        // name is no name.
        {"Content-Type: image/png; name=b.png\nContent-Disposition: attachment; filename=a.png\n",
         "a.png",
         "(null)"},
        {"Content-Type: image/png; name=b.png\nContent-Disposition: attachment; filename=\"\"\n",
         "b.png",
         "(null)"},
        {"Content-Type: text/plain; charset*=us-ascii'en'ISO-8859-1\n", "(null)", "iso-8859-1"},
        {"Content-Type: TEXT/plain; charset=\" UTF-8 \"\n", "(null)", "utf-8"},
        // RFC 5322 section 2.2.3: a fold loses its line break only.
        {"Content-Disposition: attachment; filename=\"folded\n name.txt\"\n",
         "folded name.txt",
         "us-ascii"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.headers);
        Walk w(std::string(c.headers) + "\nbody\n");
        ASSERT_NE(w.at(0), nullptr);
        EXPECT_EQ(shown(mox_walk_file_name(w.walk)), c.file_name);
        EXPECT_EQ(shown(mox_walk_charset(w.walk)), c.charset);
    }

    Walk params("Content-Type: multipart/mixed; boundary*0=a; boundary*1=b\n"
                "Content-Disposition: inline; size=12\n\n");
    ASSERT_NE(params.at(0), nullptr);
    int flags = -1;
    char *boundary = mox_walk_param(params.walk, "Content-Type", "boundary", nullptr, &flags);
    EXPECT_EQ(shown(boundary), "ab");
    std::free(boundary);
    char *size = mox_walk_param(params.walk, "content-disposition", "size", nullptr, &flags);
    EXPECT_EQ(shown(size), "12");
    std::free(size);
    EXPECT_EQ(mox_walk_param(params.walk, "Content-Type", "charset", nullptr, &flags), nullptr);
    EXPECT_EQ(flags, 0);
}

TEST(MessageModel, HeaderValueUnfoldsAsRfc5322Says)
{
    // The parser's unfolding drops the blank that begins a continuation
    // line; RFC 5322 section 2.2.3 removes only the line break.
    Walk w("Subject: 5.1.1\n User unknown\nX-Tab: a\n\tb (c)\r\n d\n\nbody\n");
    ASSERT_NE(mox_walk_next(w.walk), nullptr);
    std::vector<std::string> values;
    for (const mox_header *h; (h = mox_walk_next_header(w.walk)) != nullptr;) {
        size_t n = 0;
        const char *v = mox_walk_header_value(w.walk, &n);
        ASSERT_NE(v, nullptr) << h->raw;
        values.emplace_back(v, n);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"5.1.1 User unknown", "a\tb (c) d"}));
}

// Header fields read by name alone (mox_walk_next_field) give the names,
// lines, unfolded values and records that mox_walk_next_header gives, and
// the content fields still take note of every Content- field.
TEST(MessageModel, FieldsReadByNameAgreeWithRecords)
{
    const std::string message = "Subject: plain\n"
                                "To : a@example.org\n"
                                "X-Empty:(only a comment)\n"
                                "X-Quote: \"q\" (c)\n"
                                "content-type: text/plain;\n charset=koi8-r\n"
                                "X-Folded: one\n two\n"
                                "\n"
                                "body\n";
    struct Field {
        std::string name; // "(null)" for a line that is no header
        std::string line;
        std::string value;
        std::string record_name;
        std::string record_value;
    };
    auto fields = [&](bool by_name) {
        Walk w(message);
        EXPECT_NE(mox_walk_next(w.walk), nullptr);
        std::vector<Field> out;
        for (;;) {
            Field f;
            const mox_header *h = nullptr;
            if (by_name) {
                const char *name = nullptr;
                size_t n = 0;
                const char *line = mox_walk_next_field(w.walk, &name, &n);
                if (line == nullptr)
                    break;
                f.name = name ? std::string(name, n) : "(null)";
                f.line = line;
                h = mox_walk_header(w.walk);
            } else {
                h = mox_walk_next_header(w.walk);
                if (h == nullptr)
                    break;
                f.name = shown(h->name);
                // A line that is no header has no raw text: the parser's
                // copy of the line.
                f.line = shown(h->raw != nullptr ? h->raw : w.parser->line);
            }
            size_t n = 0;
            const char *v = mox_walk_header_value(w.walk, &n);
            f.value = v ? std::string(v, n) : "(null)";
            EXPECT_NE(h, nullptr);
            f.record_name = h ? shown(h->name) : "(no record)";
            f.record_value = h ? shown(h->value) : "(no record)";
            out.push_back(f);
        }
        EXPECT_STREQ(mox_walk_charset(w.walk), "koi8-r");
        // Once body lines are read no header record is handed out.
        EXPECT_NE(mox_walk_next_line(w.walk, nullptr, nullptr), nullptr);
        EXPECT_EQ(mox_walk_header(w.walk), nullptr);
        return out;
    };
    const std::vector<Field> by_name = fields(true), records = fields(false);
    ASSERT_EQ(by_name.size(), 6u);
    ASSERT_EQ(records.size(), by_name.size());
    const char *const names[] = {"Subject", "To ", "(null)", "X-Quote", "content-type", "X-Folded"};
    for (size_t i = 0; i < by_name.size(); ++i) {
        SCOPED_TRACE(by_name[i].line);
        EXPECT_EQ(by_name[i].name, names[i]);
        EXPECT_EQ(by_name[i].name, records[i].name);
        EXPECT_EQ(by_name[i].line, records[i].line);
        EXPECT_EQ(by_name[i].value, records[i].value);
        EXPECT_EQ(by_name[i].record_name, records[i].record_name);
        EXPECT_EQ(by_name[i].record_value, records[i].record_value);
    }
    EXPECT_EQ(by_name[1].value, "a@example.org");
    EXPECT_EQ(by_name[5].value, "one two");
}

TEST(MessageModel, BodiesAreReadThroughTheBodyReader)
{
    std::string out;
    mox_body_reader *reader = mox_body_reader_new(
        [](void *context, const char *bytes, size_t n) {
            static_cast<std::string *>(context)->append(bytes, n);
            return 1;
        },
        &out);
    ASSERT_NE(reader, nullptr);
    Walk w(kNested);
    std::vector<std::string> bodies;
    for (const mox_entity *e; (e = mox_walk_next(w.walk)) != nullptr;) {
        out.clear();
        // The fields are final once the headers are read.
        while (mox_walk_next_header(w.walk) != nullptr) {
        }
        if (!e->multipart) {
            EXPECT_TRUE(mox_walk_read_body(w.walk, reader, MOX_BODY_BYTES, MOX_LINES_ASIS));
        }
        bodies.push_back(out);
    }
    mox_body_reader_free(reader);
    EXPECT_EQ(bodies,
              (std::vector<std::string>{"",
                                        "",
                                        "plain",
                                        "<p>html</p>",
                                        "",
                                        "Subject: in a digest\n\nbody",
                                        std::string("\x89PNG\r\n\x1a\n", 8)}));
}

TEST(MessageModel, RunsOutOfMemoryCleanly)
{
    moxtest::alloc_sweep([](long) {
        Walk w(kNested);
        if (w.walk == nullptr)
            return;
        mox_body_reader *reader = mox_body_reader_new(nullptr, nullptr);
        for (const mox_entity *e; (e = mox_walk_next(w.walk)) != nullptr;) {
            (void)mox_walk_file_name(w.walk);
            (void)mox_walk_charset(w.walk);
            if (reader != nullptr && !e->multipart)
                (void)mox_walk_read_body(w.walk, reader, MOX_BODY_TEXT, MOX_LINES_ASIS);
        }
        mox_body_reader_free(reader);
    });
}

} // namespace

// With MOX_WALK_MESSAGES the message an attached message part encloses is
// an entity of its own, numbered as IMAP numbers it, and its parts follow;
// a part whose body is transfer-encoded stays a leaf.
TEST(MessageModel, AttachedMessagesAreDescendedIntoWhenAsked)
{
    const std::string message =
        "Content-Type: multipart/mixed; boundary=o\n\n--o\n\nfirst\n--o\n"
        "Content-Type: message/rfc822\n\nSubject: inner\n"
        "Content-Type: multipart/alternative; boundary=i\n\n--i\n\nplain\n--i\n"
        "Content-Type: text/html\n\n<p>html</p>\n--i--\n--o\n"
        "Content-Type: message/rfc822\n\nSubject: simple\n\nsimple body\n--o\n"
        "Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\nU3ViamVjdDogeAoKeQo=\n"
        "--o\n\nlast\n--o--\n";
    auto tree = [&](int32_t flags) {
        Walk w(message);
        mox_walk_set_flags(w.walk, flags);
        std::string out;
        for (const mox_entity *e; (e = mox_walk_next(w.walk)) != nullptr;) {
            std::string subject;
            while (const mox_header *h = mox_walk_next_header(w.walk))
                if (h->name != nullptr && std::strcmp(h->name, "Subject") == 0)
                    subject = std::string(" ") + h->value;
            out += std::to_string(e->index) + "<" + std::to_string(e->parent) + " " +
                   (e->part_id[0] ? e->part_id : "-") + " " + e->media_type +
                   (e->message ? " (message)" : "") + subject + "\n";
        }
        EXPECT_FALSE(mox_walk_failed(w.walk));
        EXPECT_EQ(mox_walk_bytes(w.walk), message.size());
        return out;
    };
    EXPECT_EQ(tree(MOX_WALK_MESSAGES),
              "0<-1 - multipart/mixed\n"
              "1<0 1 text/plain\n"
              "2<0 2 message/rfc822\n"
              "3<2 2 multipart/alternative (message) inner\n"
              "4<3 2.1 text/plain\n"
              "5<3 2.2 text/html\n"
              "6<0 3 message/rfc822\n"
              "7<6 3.1 text/plain (message) simple\n"
              "8<0 4 message/rfc822\n"
              "9<0 5 text/plain\n");
    EXPECT_EQ(tree(0),
              "0<-1 - multipart/mixed\n1<0 1 text/plain\n2<0 2 message/rfc822\n"
              "3<0 3 message/rfc822\n4<0 4 message/rfc822\n5<0 5 text/plain\n");
}
