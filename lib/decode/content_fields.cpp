// Decoded content fields of a message or a part, noted as its headers go by:
// the file name a person would see and the charset its text is in.  The raw
// fields of the records are left as they are; these sit beside them.
#include <cstdlib>
#include <cstring>

#include "base/internal.h"
#include "mox.h"
#include "mime/parser_internal.h"

namespace {

using mox_internal::equal_ignoring_case;

constexpr uint8_t kRankContentType = 1;
constexpr uint8_t kRankDisposition = 2;

// The header has an extended form of the parameter (name* or name*N...),
// whose value RFC 2231 has already given a charset.
bool has_extended(const mox_header *header, const char *name)
{
    const size_t n = std::strlen(name);
    if (header->params == nullptr)
        return false;
    for (const mox_param *p = header->params->next; p != nullptr; p = p->next)
        if (p->name && equal_ignoring_case(p->name, name, n) && p->name[n] == '*')
            return true;
    return false;
}

// The parameter decoded to UTF-8: RFC 2231 first; a plain value may still
// carry RFC 2047 words, which RFC 2047 section 5 forbids inside a quoted
// string but which mail programs write there all the same.
char *decoded_parameter(const mox_header *header, const char *name)
{
    char *value = mox_param_decode(header, name, nullptr, nullptr);
    if (value == nullptr || has_extended(header, name) || std::strstr(value, "=?") == nullptr)
        return value;
    char *words = mox_decode_words(value, std::strlen(value), nullptr, nullptr);
    std::free(value);
    return words;
}

void note_file_name(mox_content_fields fields, const mox_header *header, const char *name,
                    uint8_t rank)
{
    // A name from Content-Disposition is never replaced by one from
    // Content-Type; of two headers of one kind the last counts.
    if (*fields.rank > rank)
        return;
    char *value = decoded_parameter(header, name);
    if (value == nullptr || value[0] == '\0') {
        std::free(value); // an empty name is no name
        return;
    }
    std::free(*fields.file_name);
    *fields.file_name = value;
    *fields.rank = rank;
}

} // namespace

void mox_note_content_fields(mox_content_fields fields, const mox_header *header)
{
    if (header == nullptr || header->name == nullptr || header->value == nullptr)
        return;
    if (equal_ignoring_case(header->name, "Content-Type")) {
        std::free(*fields.charset);
        *fields.charset = nullptr;
        if (const char *charset = mox_param_lookup(header, "charset"))
            *fields.charset = mox_strdup(charset);
        note_file_name(fields, header, "name", kRankContentType);
    } else if (equal_ignoring_case(header->name, "Content-Disposition")) {
        note_file_name(fields, header, "filename", kRankDisposition);
    } else if (fields.encoding != nullptr &&
               equal_ignoring_case(header->name, "Content-Transfer-Encoding")) {
        const char *value = mox_internal::main_value(header);
        *fields.encoding = value ? mox_content_code(value, MOX_TABLE_ENCODING) : MOX_ENC_UNSET;
    }
}

void mox_clear_content_fields(mox_content_fields fields)
{
    std::free(*fields.file_name);
    *fields.file_name = nullptr;
    std::free(*fields.charset);
    *fields.charset = nullptr;
    *fields.rank = 0;
    if (fields.encoding != nullptr)
        *fields.encoding = MOX_ENC_UNSET;
}

mox_content_fields mox_part_fields(mox_part *part)
{
    return {&part->file_name, &part->charset, &part->file_name_rank, nullptr};
}

mox_content_fields mox_message_fields(mox_parser *parser)
{
    return {&parser->message_file_name,
            &parser->message_charset,
            &parser->message_file_name_rank,
            &parser->message_encoding};
}

extern "C" const char *mox_part_file_name(const mox_parser *parser)
{
    return parser && parser->part ? parser->part->file_name : nullptr;
}

extern "C" const char *mox_part_charset(const mox_parser *parser)
{
    return parser && parser->part ? parser->part->charset : nullptr;
}

extern "C" const char *mox_message_file_name(const mox_parser *parser)
{
    return parser ? parser->message_file_name : nullptr;
}

extern "C" const char *mox_message_charset(const mox_parser *parser)
{
    return parser ? parser->message_charset : nullptr;
}

extern "C" int32_t mox_message_encoding(const mox_parser *parser)
{
    return parser ? parser->message_encoding : MOX_ENC_UNSET;
}
