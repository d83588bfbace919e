// The parser handle: source set-up, top-level headers and body lines.
//
// The handle owns the unfolder (and through it the line reader), the current
// header record, the boundary stack, the current part and a copy of the last
// line handed out.  It never owns the caller's descriptor or memory block.
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__) || defined(__linux__)
#include <malloc.h>
#define MOX_HAVE_USABLE_SIZE 1
#endif

#include "base/alloc.h"
#include "base/internal.h"
#include "base/output.h"
#include "header/header_internal.h"
#include "input/line_reader_internal.h"
#include "mime/parser_internal.h"
#include "mox.h"

extern "C" const mox_header_handler mox_top_header_table[] = {
    {"Content-type", mox_top_content_type},
    {nullptr, nullptr},
};

namespace {

using mox_internal::main_value;

mox_line_reader *reader_of(const mox_parser *parser)
{
    return parser && parser->unfolder ? parser->unfolder->reader : nullptr;
}

// Makes the reader walk a caller's block in place.  Its own block is
// released only while it still has one: the caller's block is never freed.
void install_block(mox_line_reader *reader, char *data, uint64_t length)
{
    if (reader->own_block) {
        std::free(reader->origin);
        reader->origin = nullptr;
        reader->own_block = 0;
    }
    reader->fd = -1;
    reader->block = data;
    reader->cursor = data;
    reader->size = length;
    reader->avail = length;
}

} // namespace

extern "C" mox_parser *mox_begin(int32_t flags, void *source)
{
    auto *parser = static_cast<mox_parser *>(mox_alloc_zeroed(1, sizeof(mox_parser)));
    if (!parser)
        return nullptr;
    parser->flags = flags;
    parser->message_encoding = MOX_ENC_UNSET; // MOX_ENC_OTHER is 0

    bool ok;
    if ((flags & 8) && !(flags & MOX_SRC_FD)) {
        ok = false;
    } else if (flags == 0) {
        mox_limits_begin(parser);
        return parser;
    } else if (flags & MOX_SRC_FD) {
        ok = source != nullptr;
        if (ok) {
            parser->unfolder =
                mox_unfolder_new(*static_cast<const int32_t *>(source), MOX_READ_BLOCK);
            ok = parser->unfolder != nullptr;
        }
    } else if (flags & MOX_SRC_BUFFER) {
        parser->unfolder = mox_unfolder_new(-1, MOX_READ_BLOCK);
        ok = parser->unfolder && mox_attach_block(parser, static_cast<const mox_block *>(source));
    } else {
        ok = false;
    }
    if (!ok) {
        mox_end(parser);
        return nullptr;
    }
    mox_limits_begin(parser);
    return parser;
}

extern "C" void mox_set_lenient(mox_parser *parser, int32_t flags)
{
    if (!parser)
        return;
    parser->lenient = flags & MOX_LENIENT_ALL;
    if (parser->unfolder)
        parser->unfolder->lenient = (flags & MOX_LENIENT_HEADERS) != 0;
}

extern "C" int mox_attach_block(mox_parser *parser, const mox_block *block)
{
    mox_line_reader *reader = reader_of(parser);
    if (!reader || !block || !block->data || block->length == 0)
        return 0;
    install_block(reader, block->data, block->length);
    return 1;
}

extern "C" void mox_restart(mox_parser *parser, void *source)
{
    if (!parser)
        return;
    mox_line_reader *reader = reader_of(parser);
    if (reader && (parser->flags & MOX_SRC_FD)) {
        // Without a descriptor to read, the new message is empty rather
        // than the rest of the previous one.
        mox_unfolder_reset(parser->unfolder,
                           source ? *static_cast<const int32_t *>(source) : reader->fd);
        if (!source)
            reader->eof = 1;
    } else if (reader && (parser->flags & MOX_SRC_BUFFER)) {
        mox_unfolder_reset(parser->unfolder, -1);
        const auto *block = static_cast<const mox_block *>(source);
        if (block)
            install_block(reader, block->data, block->length);
        else
            install_block(reader, nullptr, 0);
    }
    parser->content_type = MOX_CT_OTHER;
    parser->parts_over = 0;
    parser->push_refused = 0;
    mox_set_limit(parser, MOX_LIMIT_DEPTH, parser->limits[MOX_LIMIT_DEPTH]);
    mox_release_header(parser);
    mox_boundary_stack_free(parser->boundaries);
    parser->boundaries = nullptr;
    std::free(parser->line);
    parser->line = nullptr;
    mox_clear_content_fields(mox_message_fields(parser));
}

extern "C" void mox_end(mox_parser *parser)
{
    if (!parser)
        return;
    mox_unfolder_free(parser->unfolder);
    mox_boundary_stack_free(parser->boundaries);
    if (parser->part)
        mox_part_free(parser->part);
    mox_header_free(parser->header);
    mox_header_free(parser->spare_header);
    std::free(parser->line);
    std::free(parser->content_type_value);
    mox_clear_content_fields(mox_message_fields(parser));
    std::free(parser);
}

extern "C" void mox_release_header(mox_parser *parser)
{
    if (!parser)
        return;
    mox_header_free(parser->header);
    parser->header = nullptr;
}

extern "C" int mox_keep_line(mox_parser *parser, const char *text)
{
    if (!parser || !text)
        return 0;
    std::free(parser->line);
    size_t length = std::strlen(text);
    parser->line = static_cast<char *>(mox_alloc_zeroed(length + 1, 1));
    if (!parser->line)
        return 0;
    std::memcpy(parser->line, text, length);
    return 1;
}

extern "C" uint64_t mox_kept_line_room(const mox_parser *parser)
{
#ifdef MOX_HAVE_USABLE_SIZE
    // The block is the library's own (it allocates every one), so its
    // usable size is known to the allocator.  Filling it in place, rather
    // than allocating a block for every line, is what keeps a walk from
    // paying an allocation per body line.
    if (parser->line)
        return malloc_usable_size(parser->line);
#else
    (void)parser;
#endif
    return 0;
}

extern "C" void mox_keep_line_reusing(mox_parser *parser, const mox_buffer *line)
{
    // All length + 1 bytes go, terminator included: a NUL inside the line
    // ends the copy's text exactly where a copy up to it would, without a
    // scan for it.
    const uint64_t bytes = line->length + 1;
    if (mox_kept_line_room(parser) >= bytes) {
        std::memcpy(parser->line, line->data, bytes);
        return;
    }
    std::free(parser->line);
    parser->line = static_cast<char *>(mox_alloc(bytes));
    if (parser->line)
        std::memcpy(parser->line, line->data, bytes);
}

extern "C" void mox_keep_body_line(mox_parser *parser, mox_line_reader *reader)
{
    // From this length on a line costs its length once, not twice: the
    // block the reader assembled it in becomes parser->line, and the reader
    // goes on in a new small block.  The line handed out is that block (the
    // pointer already given), and the reader's count stays its length
    // (mox_line_length) until its next read, which empties the buffer
    // before anything else; until then its block holds an empty text.
    constexpr uint64_t kHandOver = uint64_t{1} << 20;
    mox_buffer *line = reader->line;
    if (line->length >= kHandOver) {
        auto *fresh = static_cast<char *>(mox_alloc(MOX_BUFFER_DEFAULT + 1));
        if (fresh != nullptr) {
            fresh[0] = '\0';
            std::free(parser->line);
            parser->line = line->data;
            line->data = fresh;
            line->capacity = MOX_BUFFER_DEFAULT;
            return;
        }
    } else if (mox_kept_line_room(parser) > kHandOver) {
        // The block of a long line handed over is not kept for short ones.
        std::free(parser->line);
        parser->line = nullptr;
    }
    mox_keep_line_reusing(parser, line);
}

namespace {

// The current record, or the block kept from one, given up for the next
// record to be built in (header_parse_reusing): reading a header block
// then allocates only for a line longer than any before.
mox_header *record_block(mox_parser *parser)
{
    mox_header *old = parser->header;
    if (old != nullptr)
        mox_header_free(parser->spare_header);
    else
        old = parser->spare_header;
    parser->header = nullptr;
    parser->spare_header = nullptr;
    return old;
}

} // namespace

extern "C" mox_header *mox_read_header(mox_parser *parser)
{
    char *logical = mox_unfolder_next(parser->unfolder);
    if (!logical)
        return nullptr;
    parser->header = mox_internal::header_parse_reusing(logical, record_block(parser));
    mox_keep_line_reusing(parser, parser->unfolder->logical);
    return parser->header;
}

extern "C" const char *mox_read_header_line(mox_parser *parser, bool keep)
{
    char *logical = mox_unfolder_next(parser->unfolder);
    if (!logical)
        return nullptr;
    parser->spare_header = record_block(parser);
    if (keep)
        mox_keep_line_reusing(parser, parser->unfolder->logical);
    return logical;
}

extern "C" mox_header *mox_parse_header_line(mox_parser *parser, const char *line)
{
    mox_header *old = record_block(parser);
    if (line == nullptr) {
        parser->spare_header = old;
        return nullptr;
    }
    parser->header = mox_internal::header_parse_reusing(line, old);
    return parser->header;
}

extern "C" size_t mox_unread_field_name(const char *line)
{
    // The name as mox_header_parse reads it is the text before the first
    // colon once comments are gone: without a comment, quote or escape
    // before the colon (or right after it, which may leave the value
    // empty and the line no header) that text is plainly the name.
    const size_t n = std::strcspn(line, ":()\"\\");
    if (n == 0 || line[n] != ':')
        return 0;
    const char next = line[n + 1];
    if (next == '\0' || next == '(' || next == ')' || next == '"' || next == '\\')
        return 0;
    // Every field the parser's tables and the content fields act on is a
    // Content- field.
    if (n >= 8 && mox_internal::equal_ignoring_case(line, "Content-", 8))
        return 0;
    return n;
}

extern "C" void mox_top_header_read(mox_parser *parser, mox_header *header)
{
    if (header && header->name && header->value) {
        // Every matching row runs, not only the first.
        for (const mox_header_handler *row = mox_top_header_table; row->name; ++row)
            if (mox_internal::equal_ignoring_case(row->name, header->name))
                row->action(parser, nullptr, nullptr);
        mox_note_content_fields(mox_message_fields(parser), header, parser->unfolder);
    }
}

extern "C" mox_header *mox_next_header(mox_parser *parser)
{
    if (!parser || !parser->unfolder)
        return nullptr;
    mox_header *header = mox_read_header(parser);
    mox_top_header_read(parser, header);
    return header;
}

extern "C" void mox_top_content_type(mox_parser *parser, mox_header *, mox_part *)
{
    if (!parser)
        return;
    const mox_header *header = parser->header;
    const char *value = main_value(header);
    if (!value) {
        parser->content_type = MOX_CT_TEXT;
        return;
    }
    std::free(parser->content_type_value);
    parser->content_type_value = mox_strdup(value);
    parser->content_type = mox_content_code(value, MOX_TABLE_CONTENT_TYPE);
    if (!(parser->content_type & MOX_CT_MULTIPART))
        return;

    // RFC 2046 section 5.1.1 makes the boundary parameter mandatory; without
    // one the message stays multipart but no line ever separates a part.
    mox_internal::HeapOut storage;
    const char *boundary = mox_internal::multipart_boundary(parser, header, storage);
    if (!boundary)
        return;
    if (!parser->boundaries) {
        parser->boundaries = mox_boundary_stack_new();
        if (!parser->boundaries) {
            // Without a stack the parts cannot be told apart: read the
            // message as one text body instead.
            parser->content_type = MOX_CT_TEXT;
            return;
        }
    }
    mox_boundary_push(parser, boundary);
}

namespace {

// mox_next_line, the copy of the line kept or not; one body for both, each
// with its own code.
template <bool Keep> char *message_body_line(mox_parser *parser)
{
    mox_line_reader *reader = reader_of(parser);
    if (!reader || reader->eof)
        return nullptr;
    char *line = mox_body_line(parser, reader, Keep);
    // The stack is left as it is: the part reader acts on the line.
    if (line && (parser->content_type & MOX_CT_MULTIPART) &&
        mox_body_line_kind(parser, line, reader->line->length) != MOX_BOUNDARY_NONE)
        return nullptr;
    return line;
}

} // namespace

extern "C" char *mox_next_line(mox_parser *parser)
{
    return message_body_line<true>(parser);
}

extern "C" const char *mox_message_body_line_in_place(mox_parser *parser, uint64_t *length)
{
    mox_line_reader *reader = reader_of(parser);
    if (!reader)
        return nullptr;
    if (const char *line = mox_line_reader_in_place(reader, length))
        return line;
    const char *line = message_body_line<false>(parser);
    if (line)
        *length = reader->line->length;
    return line;
}

extern "C" uint64_t mox_line_length(const mox_parser *parser)
{
    const mox_line_reader *reader = reader_of(parser);
    return reader && reader->line ? reader->line->length : 0;
}

extern "C" mox_eol mox_line_eol(const mox_parser *parser)
{
    const mox_line_reader *reader = reader_of(parser);
    return reader ? static_cast<mox_eol>(reader->eol) : MOX_EOL_NONE;
}

extern "C" int mox_is_eof(const mox_parser *parser)
{
    const mox_line_reader *reader = reader_of(parser);
    // A parser without a source has nothing to read.
    return !reader || reader->eof ? 1 : 0;
}

extern "C" void mox_part_free(mox_part *part)
{
    if (!part)
        return;
    mox_internal::release(part->filename);
    mox_internal::release(part->boundary);
    mox_internal::release(part->boundary_line);
    mox_internal::release(part->content_type_value);
    mox_clear_content_fields(mox_part_fields(part));
    std::free(part);
}
