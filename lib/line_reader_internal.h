// Library-internal fast path of the line reader.
#ifndef MOX_LINE_READER_INTERNAL_H
#define MOX_LINE_READER_INTERNAL_H

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mox.h"

// mox_line_reader_next, with the common case done in the caller: the
// previous line was handed out, the next one ends inside the unconsumed
// bytes and fits the line buffer.  Everything else (a line across reads, a
// CR left at the end of a read, growth, the end of the input) goes to
// mox_line_reader_next, so the effect is exactly the same.
//
// On the common path the line is also copied, NUL-terminated, into `kept`
// (`room` bytes; NULL for none) when it fits there, and *kept_done is set;
// otherwise *kept_done is 0 and `kept` is untouched.
static inline char *mox_line_reader_next_fast(mox_line_reader *reader, char *kept, uint64_t room,
                                              int *kept_done)
{
    *kept_done = 0;
    mox_buffer *line = reader->line;
    if (reader->eof || !reader->line_done || reader->avail == 0 || line->data == NULL)
        return mox_line_reader_next(reader);
    const int memory = reader->fd == -1;
    const char *start = memory ? reader->cursor : reader->block;
    uint64_t k; // bytes before the LF
#if defined(__SSE2__)
    if (!memory && reader->size >= 32) {
        // 16 bytes at a time: the window extends at least 16 zero bytes past
        // the data (never an LF), so whole pieces can be read and copied.
        const __m128i lf = _mm_set1_epi8('\n');
        for (uint64_t i = 0;; i += 16) {
            if (i >= reader->avail)
                return mox_line_reader_next(reader);
            const __m128i bytes = _mm_loadu_si128((const __m128i *)(const void *)(start + i));
            const unsigned found = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf));
            if (found != 0) {
                k = i + (uint64_t)__builtin_ctz(found);
                break;
            }
        }
        if (k >= reader->avail)
            return mox_line_reader_next(reader);
        const uint64_t text = (k > 0 && start[k - 1] == '\r') ? k - 1 : k;
        const uint64_t whole = (text + 15) / 16 * 16;
        if (whole > line->capacity)
            return mox_line_reader_next(reader);
        const int keep = kept != NULL && whole < room;
        for (uint64_t i = 0; i < whole; i += 16) {
            const __m128i bytes = _mm_loadu_si128((const __m128i *)(const void *)(start + i));
            _mm_storeu_si128((__m128i *)(void *)(line->data + i), bytes);
            if (keep)
                _mm_storeu_si128((__m128i *)(void *)(kept + i), bytes);
        }
        if (keep) {
            kept[text] = '\0';
            *kept_done = 1;
        }
    } else
#endif
    {
        (void)kept;
        (void)room;
        const char *at = (const char *)std::memchr(start, '\n', reader->avail);
        if (at == NULL)
            return mox_line_reader_next(reader);
        k = (uint64_t)(at - start);
        const uint64_t text = (k > 0 && start[k - 1] == '\r') ? k - 1 : k;
        if (text > line->capacity)
            return mox_line_reader_next(reader);
        std::memcpy(line->data, start, text);
    }
    const uint64_t text = (k > 0 && start[k - 1] == '\r') ? k - 1 : k;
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
