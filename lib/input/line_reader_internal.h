// Library-internal fast path of the line reader.
#ifndef MOX_LINE_READER_INTERNAL_H
#define MOX_LINE_READER_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "base/scan.h"
#include "mox.h"

// Gives a reader that holds its own block and has read nothing yet a block
// of `size` bytes instead (a reader fed through its `read` callback may take
// larger pieces than a descriptor's reads).  False, with the reader as it
// was, when memory runs out or the reader is not in that state.
bool mox_line_reader_set_block_size(mox_line_reader *reader, uint64_t size);

// The first unconsumed byte: in the caller's block or in the reader's own.
inline const char *mox_line_reader_front(const mox_line_reader *reader)
{
    return reader->fd == -1 ? reader->cursor : reader->block;
}

// A line longer than any boundary line can be handed on in pieces, so that
// its length never decides the memory held.  A piece is `size` bytes of
// the current line (from its start, or from where the last piece taken
// ended) when more of the line, not its LF, is known to follow them: the
// line is then longer than `size` bytes.  Peeking looks without handing
// the piece out (in descriptor mode the bytes may move into the line
// buffer, which mox_line_reader_next then goes on from, so reading the
// line whole stays possible); taking hands it out.  NULL when the line ends
// within `size` bytes or at the end of the input, for a line to be given
// back (repeat) and at the end: the line is then read whole, and is at
// most `size` + 1 bytes long unless a piece was peeked and not taken.  A
// CR is never the last byte of a piece followed by the line's LF, so CR LF
// stays a line break.
const char *mox_line_reader_peek_piece(mox_line_reader *reader, uint64_t size);
void mox_line_reader_take_piece(mox_line_reader *reader, const char *piece, uint64_t size);

// Drops the first `used` unconsumed bytes.
inline void mox_line_reader_consume(mox_line_reader *reader, uint64_t used)
{
    if (reader->fd == -1)
        reader->cursor += used;
    else
        reader->block += used;
    reader->avail -= used;
}

// mox_line_reader_next, with the common case done in the caller: the
// previous line was handed out, the next one ends inside the unconsumed
// bytes and fits the line buffer.  Everything else (a line across reads, a
// CR left at the end of a read, growth, the end of the input) goes to
// mox_line_reader_next, so the effect is exactly the same.
//
// On the common path the line is also copied, NUL-terminated, into `kept`
// (`room` bytes; NULL for none) when it fits there, and *kept_done is set;
// otherwise *kept_done is 0 and `kept` is untouched.
inline char *mox_line_reader_next_fast(mox_line_reader *reader, char *kept, uint64_t room,
                                       int *kept_done)
{
    *kept_done = 0;
    mox_buffer *line = reader->line;
    if (reader->eof || !reader->line_done || reader->avail == 0 || line->data == nullptr ||
        reader->repeat)
        return mox_line_reader_next(reader);
    const char *start = mox_line_reader_front(reader);
    const uint64_t k = mox_internal::find_lf(start, reader->avail);
    if (k == reader->avail)
        return mox_line_reader_next(reader);
    const uint64_t text = mox_internal::line_text_length(start, k);
    if (text > line->capacity || text > reader->line_max)
        return mox_line_reader_next(reader);
    // The parser's copy is made here, from the same bytes while they are
    // at hand, rather than by a second call that copies the line buffer.
    if (kept == nullptr || text >= room)
        kept = nullptr;
    mox_internal::copy_line(line->data, kept, start, text);
    line->data[text] = '\0';
    line->length = text;
    reader->eol = text < k ? MOX_EOL_CRLF : MOX_EOL_LF;
    if (kept != nullptr) {
        kept[text] = '\0';
        *kept_done = 1;
    }
    mox_line_reader_consume(reader, k + 1);
    return line->data;
}

// The next line where it lies in the caller's block (memory mode), not
// NUL-terminated and not copied, its length without its break in *length
// and its break in reader->eol; the line buffer is left empty.  NULL when
// the line is not whole at hand (or the reader is not in memory mode), and
// for a line that begins "--", which a reader of boundaries wants as a C
// string: those are for mox_line_reader_next, nothing being consumed.
inline const char *mox_line_reader_in_place(mox_line_reader *reader, uint64_t *length)
{
    if (reader->fd != -1 || reader->eof || !reader->line_done || reader->avail == 0 ||
        reader->repeat)
        return nullptr;
    const char *start = reader->cursor;
    if (start[0] == '-' && reader->avail >= 2 && start[1] == '-')
        return nullptr;
    const uint64_t k = mox_internal::find_lf(start, reader->avail);
    if (k == reader->avail)
        return nullptr;
    const uint64_t text = mox_internal::line_text_length(start, k);
    if (text > reader->line_max)
        return nullptr; // handed out in pieces
    reader->eol = text < k ? MOX_EOL_CRLF : MOX_EOL_LF;
    mox_buffer *line = reader->line;
    if (line->length != 0) {
        line->data[0] = '\0';
        line->length = 0;
    }
    mox_line_reader_consume(reader, k + 1);
    *length = text;
    return start;
}

#endif
