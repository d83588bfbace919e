// Content-Type, Content-Transfer-Encoding and Content-Disposition main
// values -> small integer codes, by prefix lookup in constant tables.
//
// A prefix, not a token, decides: "text/anything" is text, and
// "base64x" or "7bits" take the code of their first row.  RFC 2045
// section 6.1 names exact tokens; mail that adds to them is read as the
// encoding it starts with.  Case is ignored, as RFC 2045 section 5.1 and
// 6.1 ask.  "message/" is walked as text lines, not as an encapsulated
// message (RFC 2046 section 5.2).

#include "base/internal.h"
#include "mox.h"

namespace {

constexpr mox_content_row kContentTypeRows[] = {
    {"text/", MOX_CT_TEXT},
    {"multipart/", MOX_CT_MULTIPART},
    {"message/", MOX_CT_TEXT},
    {nullptr, 0},
};

constexpr mox_content_row kEncodingRows[] = {
    {"7bit", MOX_ENC_7BIT},
    {"base64", MOX_ENC_BASE64},
    {"8bit", MOX_ENC_8BIT},
    {"quoted-printable", MOX_ENC_QP},
    {"binary", MOX_ENC_BINARY},
    {nullptr, 0},
};

// Only the hyphenless spelling is listed; "form-data" falls to the default.
constexpr mox_content_row kDispositionRows[] = {
    {"attachment", MOX_DISP_ATTACHMENT},
    {"inline", MOX_DISP_INLINE},
    {"formdata", MOX_DISP_FORMDATA},
    {nullptr, 0},
};

} // namespace

extern "C" {

const mox_content_table mox_content_type_table = {MOX_CT_OTHER, kContentTypeRows};
const mox_content_table mox_encoding_table = {MOX_ENC_OTHER, kEncodingRows};
const mox_content_table mox_disposition_table = {MOX_DISP_INLINE, kDispositionRows};

int32_t mox_content_code(const char *value, uint8_t selector)
{
    const mox_content_table *table;
    switch (selector) {
    case MOX_TABLE_CONTENT_TYPE:
        table = &mox_content_type_table;
        break;
    case MOX_TABLE_ENCODING:
        table = &mox_encoding_table;
        break;
    case MOX_TABLE_DISPOSITION:
        table = &mox_disposition_table;
        break;
    default:
        return 0;
    }
    if (value == nullptr)
        return table->default_code;
    for (const mox_content_row *row = table->rows; row->prefix != nullptr; ++row)
        if (mox_internal::begins_ignoring_case(value, row->prefix))
            return row->code;
    return table->default_code;
}

} // extern "C"
