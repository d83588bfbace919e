// Library-internal helpers of the parser handle and the part reader.
#ifndef MOX_PARSER_INTERNAL_H
#define MOX_PARSER_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "input/line_reader_internal.h"
#include "mox.h"

extern "C" {

// Gives a new parser the limits' defaults (mime/limits.cpp).
void mox_limits_begin(mox_parser *parser);
// Gives `to` (NULL ignored) the limits of `from`: a message read inside
// another is read under the same.
void mox_limits_copy(mox_parser *to, const mox_parser *from);

// mox_keep_line for the body lines the parser hands out: a copy of the
// line buffer's text (up to its first NUL) in parser->line, written into
// parser->line's existing block when it fits, so reading line after line
// allocates only for a line longer than any before.  When memory runs out
// parser->line is NULL, as with mox_keep_line.
void mox_keep_line_reusing(mox_parser *parser, const mox_buffer *line);

// What mox_body_line keeps of a body line the reader assembled in its line
// buffer: its copy in parser->line, as mox_keep_line_reusing makes it; a
// long line is not copied but handed over (see parser.cpp).
void mox_keep_body_line(mox_parser *parser, mox_line_reader *reader);

// Bytes usable in parser->line's block, for filling it in place; 0 when
// there is none or the allocator cannot tell.
uint64_t mox_kept_line_room(const mox_parser *parser);

// The next logical header line parsed into parser->header (replacing the
// record before it), with its copy kept in parser->line.  NULL at the end of
// the header block, where header and line keep their values, and when the
// record cannot be allocated.
mox_header *mox_read_header(mox_parser *parser);

// For a reader that wants only some records: mox_read_header without the
// record (parser->header is released and NULL), returning the logical line
// (the unfolder's, valid until its next read), its copy kept in
// parser->line when `keep` says so.  mox_parse_header_line then parses that
// line, or its copy, into parser->header (NULL when memory ran out).
const char *mox_read_header_line(mox_parser *parser, bool keep);
mox_header *mox_parse_header_line(mox_parser *parser, const char *line);

// The length of the name of a header line that plainly names a field no
// part of the parser acts on; 0 when the line must be parsed (and acted on)
// to tell its name.
size_t mox_unread_field_name(const char *line);

// mox_next_line and mox_part_next_line for a reader that takes each line as
// it comes and needs no copy: a line is handed out where it lies in memory
// when it can be (see mox_line_reader_in_place), not NUL-terminated, its
// length in *length; the parser keeps no copy of a body line (that of a
// part's boundary line is kept all the same).
const char *mox_message_body_line_in_place(mox_parser *parser, uint64_t *length);
const char *mox_part_body_line_in_place(mox_parser *parser, uint64_t *length);

// What mox_next_header and mox_part_next_header do with a record once read:
// the handler tables' rows run and the content fields take note.
void mox_top_header_read(mox_parser *parser, mox_header *header);
void mox_part_header_read(mox_parser *parser, mox_header *header);

// The current part's content fields forgotten, its place kept (boundary,
// depth): the message an attached message part encloses begins in its
// body, and its own header block gives them anew.
void mox_part_begin_enclosed(mox_parser *parser);

} // extern "C"

// The next body line, read straight from the line reader with its copy
// kept in parser->line (unless `keep` is false).  NULL when no line can be
// had; the input then ends (a line that cannot be held would otherwise be
// read again and again).
static inline char *mox_body_line(mox_parser *parser, mox_line_reader *reader, bool keep = true)
{
    int kept = 0;
    char *line =
        keep ? mox_line_reader_next_fast(reader, parser->line, mox_kept_line_room(parser), &kept)
             : mox_line_reader_next_fast(reader, nullptr, 0, &kept);
    if (!line) {
        reader->eof = 1;
        return NULL;
    }
    if (keep && !kept)
        mox_keep_body_line(parser, reader);
    return line;
}

// What the boundary stack makes of a body line of `length` bytes: NONE
// unless it begins with "--".  A line holding a NUL byte is never a boundary
// line, since the stack would see only the text before the NUL and the rest
// of the line would be lost.
static inline int32_t mox_body_line_kind(mox_parser *parser, const char *line, uint64_t length)
{
    // Nor is a piece of a line too long for the reader (MOX_LIMIT_LINE_BYTES:
    // a boundary line is a whole line), nor any line once the part limit was
    // reached (MOX_LIMIT_PARTS: the last part takes the rest).
    const mox_line_reader *reader = parser->unfolder->reader;
    if (line[0] != '-' || line[1] != '-' || std::strlen(line) != length ||
        (reader->continued | reader->cut | parser->parts_over) != 0)
        return MOX_BOUNDARY_NONE;
    return mox_boundary_match(parser, line + 2);
}

// Whether a body line whose first n bytes are `head`, and which is longer
// than that, could be a boundary line of a multipart open on the parser's
// stack, as mox_body_line_kind would read it.  Only a line that could not
// may be handed on in pieces (see mox_line_reader_peek_piece).
bool mox_could_be_boundary_line(const mox_parser *parser, const char *head, uint64_t n);

namespace mox_internal {
class HeapOut;

// The boundary parameter of a multipart's Content-Type as the parser
// follows it: the plain boundary=, or with MOX_LENIENT_BOUNDARIES its
// RFC 2231 form assembled in `storage`; NULL when there is none.
const char *multipart_boundary(const mox_parser *parser, const mox_header *header,
                               HeapOut &storage);
} // namespace mox_internal

// Where the content fields of a message or a part live.
struct mox_content_fields {
    char **file_name;
    char **charset;
    char **name_line;
    char **filename_line;
    uint8_t *file_name_done;
    int32_t *encoding; // the message's only; NULL for a part
};
mox_content_fields mox_part_fields(mox_part *part);
mox_content_fields mox_message_fields(mox_parser *parser);

// Notes what a header says of the content: its charset and encoding, and
// the lines that carry a file name, kept to be decoded when asked for.
void mox_note_content_fields(mox_content_fields fields, const mox_header *header,
                             const mox_unfolder *unfolder);
void mox_clear_content_fields(mox_content_fields fields);

#endif
