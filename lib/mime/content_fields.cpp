// The content fields of a message or a part, noted as its headers go by:
// the charset its text is in, its transfer encoding, and the header lines
// that carry its file name.  The name is decoded only when a caller asks
// (decode/content_fields.cpp); the walk decodes nothing.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/alloc.h"
#include "base/internal.h"
#include "input/unfolded.h"
#include "mime/parser_internal.h"
#include "mox.h"

namespace {

using mox_internal::equal_ignoring_case;
using mox_internal::has_parameter;

void replace(char **field, const char *text)
{
    std::free(*field);
    *field = mox_strdup(text);
}

// A new line carrying a name makes the decoded name (if any) stale.  The
// line is kept unfolded as RFC 5322 says ("folded\n name.txt" is "folded
// name.txt"): the logical line has lost the blanks of its folds.
void keep_name_line(mox_content_fields fields, char **line, const mox_header *header,
                    const mox_unfolder *unfolder)
{
    const char *raw = header->raw ? header->raw : "";
    mox_buffer *unfolded = nullptr;
    if (unfolder != nullptr && unfolder->folds != 0 && (unfolded = mox_buffer_new()) != nullptr &&
        mox_internal::unfold_as_rfc5322(unfolder, raw, std::strlen(raw), unfolded))
        raw = unfolded->data;
    replace(line, raw);
    if (unfolded != nullptr)
        mox_buffer_free(unfolded);
    std::free(*fields.file_name);
    *fields.file_name = nullptr;
    *fields.file_name_done = 0;
}

} // namespace

void mox_note_content_fields(mox_content_fields fields, const mox_header *header,
                             const mox_unfolder *unfolder)
{
    if (header == nullptr || header->name == nullptr || header->value == nullptr)
        return;
    const std::string_view name(header->name);
    if (equal_ignoring_case(name, "Content-Type")) {
        std::free(*fields.charset);
        *fields.charset = nullptr;
        if (const char *charset = mox_param_lookup(header, "charset"))
            *fields.charset = mox_strdup(charset);
        if (has_parameter(header, "name"))
            keep_name_line(fields, fields.name_line, header, unfolder);
    } else if (equal_ignoring_case(name, "Content-Disposition")) {
        if (has_parameter(header, "filename"))
            keep_name_line(fields, fields.filename_line, header, unfolder);
    } else if (fields.encoding != nullptr &&
               equal_ignoring_case(name, "Content-Transfer-Encoding")) {
        const char *value = mox_internal::main_value(header);
        *fields.encoding = value ? mox_content_code(value, MOX_TABLE_ENCODING) : MOX_ENC_UNSET;
    }
}

void mox_clear_content_fields(mox_content_fields fields)
{
    for (char **field : {fields.file_name, fields.charset, fields.name_line, fields.filename_line})
        mox_internal::release(*field);
    *fields.file_name_done = 0;
    if (fields.encoding != nullptr)
        *fields.encoding = MOX_ENC_UNSET;
}

mox_content_fields mox_part_fields(mox_part *part)
{
    return {&part->file_name,
            &part->charset,
            &part->name_line,
            &part->filename_line,
            &part->file_name_done,
            nullptr};
}

mox_content_fields mox_message_fields(mox_parser *parser)
{
    return {&parser->message_file_name,
            &parser->message_charset,
            &parser->message_name_line,
            &parser->message_filename_line,
            &parser->message_file_name_done,
            &parser->message_encoding};
}

extern "C" const char *mox_part_charset(const mox_parser *parser)
{
    return parser && parser->part ? parser->part->charset : nullptr;
}

extern "C" const char *mox_message_charset(const mox_parser *parser)
{
    return parser ? parser->message_charset : nullptr;
}

extern "C" int32_t mox_message_encoding(const mox_parser *parser)
{
    return parser ? parser->message_encoding : MOX_ENC_UNSET;
}
