// Content-type, transfer-encoding and disposition codes.
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "mox.h"

namespace {

// Checks mox_content_code, which maps a header value and a table selector to a code. The content
// type, encoding and disposition tables are each matched case-insensitively against a prefix at
// the very start of the value. One table of cases fixes the edge rules: null and empty values give
// each table's default, anything after a matched prefix is ignored, and an unknown selector gives
// 0. A second test walks the published mox_*_table rows until their null-prefix sentinel and
// checks that the lookup agrees with every row.
struct CodeCase {
    const char *value;
    uint8_t selector;
    int32_t want;
};

// Null and empty values give each table's default code: other for content type and encoding,
// inline for disposition. Selector 3 and selector 255 fall outside the three tables and give 0
// whatever the value.
const CodeCase kCodes[] = {
    {"text/plain", MOX_TABLE_CONTENT_TYPE, MOX_CT_TEXT},
    {"TEXT/HTML", MOX_TABLE_CONTENT_TYPE, MOX_CT_TEXT},
    {"message/rfc822", MOX_TABLE_CONTENT_TYPE, MOX_CT_TEXT},
    {"Multipart/Mixed", MOX_TABLE_CONTENT_TYPE, MOX_CT_MULTIPART},
    {"multipart", MOX_TABLE_CONTENT_TYPE, MOX_CT_OTHER}, // shorter than the prefix
    {"application/pdf", MOX_TABLE_CONTENT_TYPE, MOX_CT_OTHER},
    {"text", MOX_TABLE_CONTENT_TYPE, MOX_CT_OTHER},
    {" text/plain", MOX_TABLE_CONTENT_TYPE, MOX_CT_OTHER}, // only the very beginning
    {"", MOX_TABLE_CONTENT_TYPE, MOX_CT_OTHER},
    {"", MOX_TABLE_ENCODING, MOX_ENC_OTHER},
    {"", MOX_TABLE_DISPOSITION, MOX_DISP_INLINE},
    {nullptr, MOX_TABLE_CONTENT_TYPE, MOX_CT_OTHER},
    {nullptr, MOX_TABLE_ENCODING, MOX_ENC_OTHER},
    {nullptr, MOX_TABLE_DISPOSITION, MOX_DISP_INLINE},
    {"BASE64", MOX_TABLE_ENCODING, MOX_ENC_BASE64},
    {"7bitx", MOX_TABLE_ENCODING, MOX_ENC_7BIT}, // what follows the prefix is ignored
    {"7 bit", MOX_TABLE_ENCODING, MOX_ENC_OTHER},
    {"8BIT", MOX_TABLE_ENCODING, MOX_ENC_8BIT},
    {"quoted-printable", MOX_TABLE_ENCODING, MOX_ENC_QP},
    {"quoted-printabl", MOX_TABLE_ENCODING, MOX_ENC_OTHER},
    {"Binary", MOX_TABLE_ENCODING, MOX_ENC_BINARY},
    {"x-uuencode", MOX_TABLE_ENCODING, MOX_ENC_OTHER},
    {"attachments", MOX_TABLE_DISPOSITION, MOX_DISP_ATTACHMENT},
    {"INLINE", MOX_TABLE_DISPOSITION, MOX_DISP_INLINE},
    {"formdata", MOX_TABLE_DISPOSITION, MOX_DISP_FORMDATA},
    {"form-data", MOX_TABLE_DISPOSITION, MOX_DISP_INLINE},     // only the hyphenless spelling
    {"\xc1ttachment", MOX_TABLE_DISPOSITION, MOX_DISP_INLINE}, // ASCII case folding only
    {"text/plain", 3, 0},                                      // unknown selectors
    {nullptr, 3, 0},
    {"attachment", 255, 0},
};

TEST(ContentCode, Cases)
{
    for (const auto &c : kCodes) {
        // A null value is printed as "(null)" because streaming a null char pointer into the
        // failure message would be undefined.
        EXPECT_EQ(mox_content_code(c.value, c.selector), c.want)
            << (c.value ? c.value : "(null)") << " selector " << int(c.selector);
    }
}

// The published tables and the lookup agree: every row, in upper case and
// with text after the prefix, gives its own code.
TEST(ContentCode, EveryPublishedRow)
{
    // The row counts are written out here, so adding a row to a published table means updating the
    // count too.
    const struct {
        const mox_content_table *table;
        uint8_t selector;
        int rows;
    } tables[] = {
        {&mox_content_type_table, MOX_TABLE_CONTENT_TYPE, 3},
        {&mox_encoding_table, MOX_TABLE_ENCODING, 5},
        {&mox_disposition_table, MOX_TABLE_DISPOSITION, 3},
    };
    for (const auto &t : tables) {
        // A null value must give exactly the table's own default_code, not a constant hard-coded
        // in this test.
        EXPECT_EQ(mox_content_code(nullptr, t.selector), t.table->default_code);
        int n = 0;
        // A row with a null prefix ends each table; n counts the rows before it.
        for (const mox_content_row *row = t.table->rows; row->prefix != nullptr; ++row, ++n) {
            std::string upper = row->prefix;
            for (char &ch : upper)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_EQ(mox_content_code(upper.c_str(), t.selector), row->code) << row->prefix;
            // The prefix with "x" appended must still match, because only the prefix is compared.
            EXPECT_EQ(mox_content_code((std::string(row->prefix) + "x").c_str(), t.selector),
                      row->code)
                << row->prefix;
        }
        EXPECT_EQ(n, t.rows);
    }
}

} // namespace
