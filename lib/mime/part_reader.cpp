// The MIME part reader: walks the parts of a multipart message, nested ones
// as one flat sequence, filling the parser's current part from its headers.
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/internal.h"
#include "base/output.h"
#include "mime/parser_internal.h"
#include "mox.h"

extern "C" const mox_header_handler mox_part_header_table[] = {
    {"Content-Type", mox_part_content_type},
    {"Content-Transfer-Encoding", mox_part_transfer_encoding},
    {"Content-Disposition", mox_part_disposition},
    {nullptr, nullptr},
};

namespace {

using mox_internal::main_value;

// Replaces an owned string by a copy of text (NULL when the copy fails).
void replace(char **field, const char *text)
{
    std::free(*field);
    *field = mox_strdup(text);
}

} // namespace

extern "C" int32_t mox_part_begin(mox_parser *parser)
{
    if (!parser)
        return 0;
    if (parser->part) {
        mox_part_free(parser->part);
        parser->part = nullptr;
    }
    // The unfolder stopped at the previous header block's empty line; the
    // next block starts after the line that ended the previous part.
    if (parser->unfolder)
        parser->unfolder->eof = 0;

    auto *part = static_cast<mox_part *>(mox_alloc_zeroed(1, sizeof(mox_part)));
    if (!part)
        return 0;
    part->content_type = MOX_CT_TEXT;
    part->encoding = MOX_ENC_UNSET;
    part->disposition = MOX_DISP_NONE;
    part->depth = -1;
    parser->part = part;

    if (parser->boundaries) {
        int8_t depth = parser->boundaries->depth;
        const char *text = mox_boundary_at_depth(parser, depth);
        if (text) {
            part->boundary = mox_strdup(text);
            part->depth = depth;
        }
    }
    return 1;
}

extern "C" void mox_part_begin_enclosed(mox_parser *parser)
{
    mox_part *part = parser != nullptr ? parser->part : nullptr;
    if (part == nullptr)
        return;
    mox_clear_content_fields(mox_part_fields(part));
    mox_internal::release(part->filename);
    mox_internal::release(part->content_type_value);
    part->content_type = MOX_CT_TEXT;
    part->encoding = MOX_ENC_UNSET;
    part->disposition = MOX_DISP_NONE;
}

extern "C" mox_header *mox_part_next_header(mox_parser *parser)
{
    if (!parser || !parser->part || !parser->unfolder)
        return nullptr;
    mox_header *header = mox_read_header(parser);
    mox_part_header_read(parser, header);
    return header;
}

extern "C" void mox_part_header_read(mox_parser *parser, mox_header *header)
{
    if (header && header->name && header->value) {
        // Unlike the top-level table, only the first matching row runs.
        for (const mox_header_handler *row = mox_part_header_table; row->name; ++row) {
            if (mox_internal::equal_ignoring_case(row->name, header->name)) {
                row->action(parser, header, parser->part);
                break;
            }
        }
        mox_note_content_fields(mox_part_fields(parser->part), header, parser->unfolder);
    }
}

namespace {

// A body line that is no boundary: the part no longer ends at the one before.
void forget_boundary_line(mox_part *part)
{
    if (part->boundary_line != nullptr) {
        std::free(part->boundary_line);
        part->boundary_line = nullptr;
    }
}

// mox_part_next_line, the copy of the line kept or not; one body for both,
// each with its own code.
template <bool Keep> char *part_body_line(mox_parser *parser)
{
    if (!parser || !parser->part || !parser->unfolder || !parser->unfolder->reader)
        return nullptr;
    mox_line_reader *reader = parser->unfolder->reader;
    mox_part *part = parser->part;
    char *line = mox_body_line(parser, reader, Keep);
    if (!line)
        return nullptr;
    const int32_t kind = mox_body_line_kind(parser, line, reader->line->length);
    if (kind == MOX_BOUNDARY_NONE) {
        forget_boundary_line(part);
        return line;
    }
    if (kind == MOX_BOUNDARY_CLOSE) {
        part->depth = -1;
        // The match made the closed entry current, whatever its depth.
        mox_boundary_pop(parser);
        if (parser->boundaries && parser->boundaries->depth == 0)
            reader->eof = 1; // the outermost multipart is closed: the walk is over
    }
    replace(&part->boundary_line, line);
    return nullptr;
}

} // namespace

extern "C" char *mox_part_next_line(mox_parser *parser)
{
    return part_body_line<true>(parser);
}

extern "C" const char *mox_part_body_line_in_place(mox_parser *parser, uint64_t *length)
{
    if (!parser || !parser->part || !parser->unfolder || !parser->unfolder->reader)
        return nullptr;
    mox_line_reader *reader = parser->unfolder->reader;
    if (const char *line = mox_line_reader_in_place(reader, length)) {
        forget_boundary_line(parser->part); // no line in place is a boundary
        return line;
    }
    const char *line = part_body_line<false>(parser);
    if (line)
        *length = reader->line->length;
    return line;
}

extern "C" void mox_part_content_type(mox_parser *parser, mox_header *header, mox_part *part)
{
    if (!part || !header)
        return;
    const char *value = main_value(header);
    if (value) {
        replace(&part->content_type_value, value);
        part->content_type = mox_content_code(value, MOX_TABLE_CONTENT_TYPE);
    } else {
        part->content_type = MOX_CT_TEXT;
    }
    // The "name" parameter of Content-Type is what mail before RFC 2183 used
    // for a file name (RFC 2046 section 4.5.1 deprecates it); it still comes,
    // so it counts, but never over a name already found.
    if (!part->filename) {
        const char *name = mox_param_lookup(header, "name");
        if (name)
            part->filename = mox_strdup(name);
    }
    if (part->content_type & MOX_CT_MULTIPART) {
        mox_internal::HeapOut storage;
        const char *boundary = mox_internal::multipart_boundary(parser, header, storage);
        if (boundary)
            mox_boundary_push(parser, boundary);
    }
}

extern "C" void mox_part_transfer_encoding(mox_parser *, mox_header *header, mox_part *part)
{
    if (!part || !header)
        return;
    const char *value = main_value(header);
    part->encoding = value ? mox_content_code(value, MOX_TABLE_ENCODING) : MOX_ENC_UNSET;
}

extern "C" void mox_part_disposition(mox_parser *, mox_header *header, mox_part *part)
{
    if (!part || !header)
        return;
    const char *value = main_value(header);
    part->disposition = value ? mox_content_code(value, MOX_TABLE_DISPOSITION) : MOX_DISP_NONE;
    if (!part->filename) {
        const char *name = mox_param_lookup(header, "filename");
        if (name)
            part->filename = mox_strdup(name);
    }
}
