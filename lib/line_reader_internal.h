// Library-internal fast path of the line reader.
#ifndef MOX_LINE_READER_INTERNAL_H
#define MOX_LINE_READER_INTERNAL_H

#include <string.h>

#include "mox.h"

// mox_line_reader_next, with the common case done in the caller: the
// previous line was handed out, the next one ends inside the unconsumed
// bytes and fits the line buffer.  Everything else (a line across reads, a
// CR left at the end of a read, growth, the end of the input) goes to
// mox_line_reader_next, so the effect is exactly the same.
static inline char *mox_line_reader_next_fast(mox_line_reader *reader)
{
    mox_buffer *line = reader->line;
    if (reader->eof || !reader->line_done || reader->avail == 0 || line->data == NULL)
        return mox_line_reader_next(reader);
    const int memory = reader->fd == -1;
    const char *start = memory ? reader->cursor : reader->block;
    const char *lf = (const char *)memchr(start, '\n', reader->avail);
    if (lf == NULL)
        return mox_line_reader_next(reader);
    const uint64_t k = (uint64_t)(lf - start);
    const uint64_t text = (k > 0 && start[k - 1] == '\r') ? k - 1 : k;
    if (text > line->capacity)
        return mox_line_reader_next(reader);
    const uint64_t chunks = (text + 15) / 16;
    if (!memory && chunks * 16 <= line->capacity && reader->size >= 32) {
        // Whole 16-byte pieces: the window and the line's block both extend
        // past the text, and a fixed-size copy needs no length dispatch.
        for (uint64_t i = 0; i < chunks; ++i)
            memcpy(line->data + 16 * i, start + 16 * i, 16);
    } else {
        memcpy(line->data, start, text);
    }
    line->data[text] = '\0';
    line->length = text;
    if (memory)
        reader->cursor += k + 1;
    else
        reader->block += k + 1;
    reader->avail -= k + 1;
    return line->data;
}

#endif
