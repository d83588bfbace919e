// Broken mail read as mail readers read it: the message model's tree, the
// decoded size of every leaf and the defects it records, for the fixtures
// of tests/data/readings/ that break a rule (every other reading of them is
// checked against the model by tests/readings_agreement.py).  The parser
// itself keeps its strict reading unless asked.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "mox.h"

namespace {

std::string fixture(const std::string &name)
{
    std::ifstream in(std::string(MOX_SOURCE_DIR) + "/tests/data/readings/" + name,
                     std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "id type size" per entity (size "-" for a multipart), then each defect as
// "index:name".
std::string reading(std::string text)
{
    mox_block block{text.data(), text.size()};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    mox_walk *walk = mox_walk_new(parser);
    // Text converted (and dropped), so that bytes invalid in the charset
    // are met.
    mox_body_reader *counter =
        mox_body_reader_new([](void *, const char *, size_t) { return 1; }, nullptr);
    std::string out;
    for (const mox_entity *e; (e = mox_walk_next(walk)) != nullptr;) {
        while (mox_walk_next_header(walk) != nullptr) {
        }
        out += std::string(e->part_id[0] ? e->part_id : "-") + " " + e->media_type;
        if (e->multipart) {
            out += " -";
        } else {
            mox_walk_read_body(walk, counter, MOX_BODY_TEXT, MOX_LINES_ASIS);
            out += " " + std::to_string(mox_body_reader_size(counter));
            if (const char *name = mox_walk_file_name(walk))
                out += std::string(" ") + name;
        }
        out += "\n";
    }
    size_t count = 0;
    const mox_defect *defects = mox_walk_defects(walk, &count);
    for (size_t i = 0; i < count; ++i)
        out += std::to_string(defects[i].entity) + ":" + mox_defect_name(defects[i].kind) + "\n";
    mox_body_reader_free(counter);
    mox_walk_free(walk);
    mox_end(parser);
    return out;
}

struct Case {
    const char *file;
    const char *reading;
};

// Sizes as Python's email package and GMime give them where they agree.
const Case kCases[] = {
    // RFC 5322 section 2.1: the header block ends at an empty line; a line
    // that is no field ends it all the same (Python: MissingHeaderBodySeparator).
    {"missing_header_separator.eml",
     "- multipart/mixed -\n1 text/plain 3\n2 text/html 10\n0:missing-header-separator\n"},
    {"starts_with_body.eml", "1 text/plain 98\n0:missing-header-separator\n"},
    // RFC 2231 section 3: any parameter may come in sections or encoded.
    {"rfc2231_boundary.eml",
     "- multipart/mixed -\n1 multipart/alternative -\n1.1 text/plain 5\n1.2 text/html 11\n"},
    // The innermost multipart with the boundary takes its lines: no leaf is
    // lost, whatever the tree (GMime's; Python empties the inner one).
    {"reused_boundary.eml",
     "- multipart/mixed -\n1 multipart/alternative -\n1.1 text/plain 8\n1.2 text/html 15\n"
     "1:reused-boundary\n"},
    {"two_closing_lines.eml",
     "- multipart/mixed -\n1 multipart/related -\n1.1 multipart/alternative -\n"
     "1.1.1 text/plain 10\n2 application/octet-stream 24 after.bin\n"},
    // RFC 2046 section 5.1.1: transport padding after a boundary line.
    {"padded_boundary.eml", "- multipart/mixed -\n1 text/plain 6\n2 text/plain 6\n"},
    {"type_without_semicolon.eml",
     "- multipart/mixed -\n1 text/plain 12\n2 application/pdf 9 doc.pdf\n"
     "2:malformed-content-type\n"},
    {"double_separator.eml", "- multipart/mixed -\n1 text/plain 5\n2 text/plain 6\n"},
    {"truncated_attachment.eml",
     "- multipart/mixed -\n1 text/plain 4\n2 application/octet-stream 33 cut.bin\n"
     "0:boundary-not-closed\n"},
};

TEST(BrokenMail, ReadAsMailReadersReadIt)
{
    for (const Case &c : kCases) {
        const std::string text = fixture(c.file);
        ASSERT_FALSE(text.empty()) << c.file;
        EXPECT_EQ(reading(text), c.reading) << c.file;
    }
}

// Faults found in the body and the header block, each with the entity it
// concerns.
TEST(BrokenMail, DefectsNameTheirEntity)
{
    const struct {
        const char *message;
        const char *reading;
    } cases[] = {
        {"Content-Type: multipart/mixed\n\n--X\nbody\n",
         "1 multipart/mixed 9\n0:multipart-without-boundary\n"},
        {"Content-Type: multipart/mixed; boundary=b\n\n--b--\n",
         "- multipart/mixed -\n0:multipart-without-parts\n"},
        {"Content-Type: multipart/mixed; boundary=b\n\nno part\n",
         "- multipart/mixed -\n0:boundary-not-closed\n0:multipart-without-parts\n"},
        {"Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Transfer-Encoding: base64\n"
         "Content-Type: text/plain; charset=utf-8\n\nwyg\n--b\n: no name\n\nx\n--b--\n",
         "- multipart/mixed -\n1 text/plain 2\n2 text/plain 1\n1:damaged-encoding\n"
         "1:invalid-charset-bytes\n2:invalid-header\n"},
        // Outer separator inside an unclosed inner multipart: it ends it.
        {"Content-Type: multipart/mixed; boundary=o\n\n--o\n"
         "Content-Type: multipart/alternative; boundary=i\n\n--i\n\ninner\n--o\n\nouter\n--o--\n",
         "- multipart/mixed -\n1 multipart/alternative -\n1.1 text/plain 5\n2 text/plain 5\n"
         "1:boundary-not-closed\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(reading(c.message), c.reading) << c.message;
}

// Without the lenient reading the parser reads as it always has: a line
// without a colon stays in the header block, a padded boundary line is a
// body line.
TEST(BrokenMail, TheParserIsStrictUnlessAsked)
{
    for (const int32_t lenient : {0, MOX_LENIENT_ALL}) {
        std::string text = "Subject: x\nno colon\n\nbody\n";
        mox_block block{text.data(), text.size()};
        mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
        mox_set_lenient(parser, lenient);
        int headers = 0;
        while (mox_next_header(parser) != nullptr)
            ++headers;
        const char *first = mox_next_line(parser);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(headers, lenient ? 1 : 2);
        EXPECT_STREQ(first, lenient ? "no colon" : "body");
        mox_end(parser);

        text = "Content-Type: multipart/mixed; boundary=b\n\n--b \n\nx\n--b--\n";
        block = mox_block{text.data(), text.size()};
        parser = mox_begin(MOX_SRC_BUFFER, &block);
        mox_set_lenient(parser, lenient);
        while (mox_next_header(parser) != nullptr) {
        }
        int preamble = 0;
        while (mox_next_line(parser) != nullptr)
            ++preamble;
        EXPECT_EQ(preamble, lenient ? 0 : 3) << "padded separator";
        mox_end(parser);
    }
}

} // namespace
