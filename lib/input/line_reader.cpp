// Line reader: a descriptor read in blocks, or a caller's memory block walked
// in place, handed out one LF-terminated line at a time.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/alloc.h"
#include "base/buffer_internal.h"
#include "base/scan.h"
#include "input/line_reader_internal.h"
#include "mox.h"

namespace {

bool memory_mode(const mox_line_reader *reader)
{
    return reader->fd == -1;
}

// Bytes of the reader's own allocation: twice the block, so that `block`
// can walk forward over one read's data while the size + 1 bytes it is
// promised to span stay inside the allocation.  0 when that overflows.
size_t region_bytes(uint64_t size)
{
    if (size >= (SIZE_MAX - 1) / 2)
        return 0;
    return static_cast<size_t>(size) * 2 + 1;
}

// Refills an exhausted descriptor block.  False when the input has ended:
// end of file, or a failed read (then `error` is set and stays set, so a
// descriptor that keeps failing is asked only once).
//
// Consuming a line only moves `block` forward; nothing is copied.  Every
// byte of the allocation past the data of the last read is zero, so each
// window of size + 1 bytes from `block` ends in zeros, as the record
// promises (mox.h); the scan itself never looks past `avail`.  A new read
// starts again at the front of the allocation and only the bytes the
// previous read left beyond the new data need zeroing.
bool fill_block(mox_line_reader *reader)
{
    // After the end of the input or a failed read the descriptor is not
    // asked again: a terminal would otherwise need a second end-of-file, and
    // a growing file would run on past the end it reported.
    if (reader->ended || reader->error || reader->block == nullptr || !reader->own_block)
        return false;
    char *origin = reader->origin;
    const size_t used = static_cast<size_t>(reader->block - origin); // avail is 0
    reader->block = origin;
    // size - 1 bytes at most: the two bytes after the data stay zero.
    size_t want = static_cast<size_t>(reader->size - 1);
    ssize_t got;
    if (reader->read != nullptr) {
        const int64_t filled = reader->read(reader->read_context, origin, want);
        got = filled < 0 ? -1 : static_cast<ssize_t>(filled);
    } else {
        do {
            got = read(reader->fd, origin, want);
        } while (got < 0 && errno == EINTR);
    }
    if (got == 0) {
        // Nothing was read: `block` stays past the old data, where every
        // byte is zero already, and nothing needs zeroing.
        reader->block = origin + used;
        reader->avail = 0;
        reader->ended = 1;
        return false;
    }
    const size_t kept = got > 0 ? static_cast<size_t>(got) : 0;
    if (used > kept)
        std::memset(origin + kept, 0, used - kept);
    if (got < 0) {
        reader->error = 1;
        return false;
    }
    reader->avail = static_cast<uint64_t>(got);
    reader->ended = got == 0;
    return got > 0;
}

char *hand_out(mox_line_reader *reader)
{
    reader->line_done = 1;
    reader->skip = 0;
    // The line after a piece is read here, not by the fast paths, which
    // know nothing of pieces (line_done clear sends them here).
    if (reader->continued)
        reader->line_done = 0;
    return reader->line->data;
}

// Hands out the line buffer as a piece of a line longer than line_max: its
// first line_max bytes (a CR after them, whose LF did not follow, goes to
// the next piece).  Memory stays bounded by the limit, and nothing is lost:
// the pieces and their breaks (none but the last's) give the line.
char *hand_out_piece(mox_line_reader *reader)
{
    mox_buffer *line = reader->line;
    if (line->length > reader->line_max) {
        line->length = reader->line_max;
        line->data[line->length] = '\0';
        reader->carry = 1;
    }
    reader->eol = MOX_EOL_NONE;
    hand_out(reader);
    reader->cut = 1;
    reader->line_done = 0;
    return line->data;
}

// Appends to the line; the common case (it fits) without a call.
bool append(mox_buffer *line, const char *bytes, uint64_t n)
{
    if (line->capacity - line->length >= n && line->data != nullptr) {
        std::memcpy(line->data + line->length, bytes, n);
        line->length += n;
        line->data[line->length] = '\0';
        return true;
    }
    return mox_buffer_append_line(line, bytes, n) != 0;
}

} // namespace

extern "C" mox_line_reader *mox_line_reader_new(int32_t fd, uint64_t size)
{
    if (size < 2 || region_bytes(size) == 0)
        return nullptr;
    auto *reader = static_cast<mox_line_reader *>(mox_alloc_zeroed(1, sizeof(mox_line_reader)));
    if (reader == nullptr)
        return nullptr;
    reader->line = mox_buffer_new();
    if (reader->line == nullptr || !mox_buffer_init(reader->line, nullptr, 0)) {
        mox_line_reader_free(reader);
        return nullptr;
    }
    // Also for a memory-mode reader: the owner releases it when it installs
    // a block, and until then the reader frees it itself.
    reader->origin = static_cast<char *>(mox_alloc_zeroed(region_bytes(size), 1));
    if (reader->origin == nullptr) {
        mox_line_reader_free(reader);
        return nullptr;
    }
    reader->block = reader->origin;
    reader->own_block = 1;
    reader->fd = fd;
    reader->size = size;
    reader->line_max = UINT64_MAX;
    return reader;
}

bool mox_line_reader_set_block_size(mox_line_reader *reader, uint64_t size)
{
    if (!reader->own_block || reader->avail != 0 || reader->block != reader->origin || size < 2)
        return false;
    const size_t bytes = region_bytes(size);
    char *region = bytes != 0 ? static_cast<char *>(mox_alloc_zeroed(bytes, 1)) : nullptr;
    if (region == nullptr)
        return false;
    std::free(reader->origin);
    reader->origin = region;
    reader->block = region;
    reader->size = size;
    return true;
}

extern "C" void mox_line_reader_reset(mox_line_reader *reader, int32_t fd)
{
    // Where the data of the last read ended: the allocation is zero from there.
    const uint64_t data_end =
        reader->own_block ? static_cast<uint64_t>(reader->block - reader->origin) + reader->avail
                          : 0;
    reader->fd = fd;
    reader->avail = 0;
    reader->skip = 0;
    reader->line_done = 0;
    reader->eof = 0;
    reader->error = 0;
    reader->ended = 0;
    reader->eol = MOX_EOL_NONE;
    reader->repeat = 0;
    reader->cut = 0;
    reader->continued = 0;
    reader->carry = 0;
    mox_buffer_clear(reader->line);
    if (fd == -1) {
        reader->cursor = reader->block;
        return;
    }
    reader->cursor = nullptr;
    if (reader->own_block) {
        // As if the last read's data had all been consumed: the bytes from
        // there on are zero, and the next read zeroes what it leaves of
        // that data (fill_block), rather than a message's worth of bytes
        // being zeroed here for every restart.
        reader->block = reader->origin + data_end;
        return;
    }
    // A reader that walked a caller's block must never read into it; it gets
    // a block of its own instead.
    reader->origin = static_cast<char *>(mox_alloc_zeroed(region_bytes(MOX_READ_BLOCK), 1));
    reader->block = reader->origin;
    reader->own_block = reader->block != nullptr;
    reader->size = MOX_READ_BLOCK;
    if (reader->block == nullptr) {
        reader->size = 0;
        reader->error = 1;
        reader->eof = 1;
    }
}

extern "C" char *mox_line_reader_next(mox_line_reader *reader)
{
    if (reader->eof)
        return nullptr;
    mox_buffer *line = reader->line;
    if (reader->repeat) {
        reader->repeat = 0;
        return line->data;
    }
    if (reader->line_done || reader->cut || reader->continued) {
        if (line->length != 0) {
            line->data[0] = '\0';
            line->length = 0;
        }
        if (reader->carry && append(line, "\r", 1))
            reader->carry = 0;
        reader->line_done = 0;
    }
    // The line about to be handed out goes on from a piece, or begins.
    reader->continued = reader->cut;
    reader->cut = 0;
    const uint64_t max = reader->line_max;
    for (;;) {
        if (reader->avail == 0 && (memory_mode(reader) || !fill_block(reader))) {
            // Text after the last LF is still a line; it goes out now and the
            // end is reported by the next call.
            if (line->length > max)
                return hand_out_piece(reader);
            if (line->length != 0) {
                reader->eol = MOX_EOL_NONE;
                return hand_out(reader);
            }
            reader->eof = 1;
            return nullptr;
        }
        const char *start = mox_line_reader_front(reader);
        // Counted, not NUL-terminated: a NUL byte in the input stays in its
        // line, although RFC 5322 section 3.5 allows no NUL in a body.
        const uint64_t k = mox_internal::find_lf(start, reader->avail);
        if (k == reader->avail) {
            if (line->length > max)
                return hand_out_piece(reader); // a CR that no LF followed
            if (reader->avail > max - line->length) {
                // More than the limit without a break at hand: a piece,
                // unless all past the limit is a CR ending the bytes at
                // hand, whose LF may begin the next read.
                const uint64_t room = max - line->length;
                if (reader->avail != room + 1 || start[room] != '\r') {
                    if (!append(line, start, room))
                        return nullptr;
                    mox_line_reader_consume(reader, room);
                    return hand_out_piece(reader);
                }
            }
            if (!append(line, start, reader->avail))
                return nullptr;
            mox_line_reader_consume(reader, reader->avail);
            continue;
        }
        const uint64_t text = mox_internal::line_text_length(start, k);
        reader->eol = text < k ? MOX_EOL_CRLF : MOX_EOL_LF;
        if (k == 0 && line->length > 0 && line->data[line->length - 1] == '\r') {
            // The CR ended the previous read and its LF begins this one.
            line->data[--line->length] = '\0';
            reader->eol = MOX_EOL_CRLF;
        } else if (line->length > max) {
            return hand_out_piece(reader); // a CR that no LF followed
        }
        if (text > max - line->length) {
            const uint64_t room = max - line->length;
            if (!append(line, start, room))
                return nullptr;
            mox_line_reader_consume(reader, room);
            return hand_out_piece(reader);
        }
        if (text > 0 && !append(line, start, text))
            return nullptr;
        reader->skip = k + 1;
        mox_line_reader_consume(reader, reader->skip);
        return hand_out(reader);
    }
}

const char *mox_line_reader_peek_piece(mox_line_reader *reader, uint64_t size)
{
    if (reader->eof || reader->repeat || size == 0)
        return nullptr;
    mox_buffer *line = reader->line;
    // Bytes of this line already in the line buffer; none after a line
    // handed out, which stays as it is unless bytes must join this line
    // there (so that the common paths of reading it whole still apply).
    uint64_t held = reader->line_done ? 0 : line->length;
    for (;;) {
        if (reader->avail == 0 && (memory_mode(reader) || !fill_block(reader)))
            return nullptr; // the last line, shorter than a piece
        const char *start = mox_line_reader_front(reader);
        // Only as far as needed: a long line is not scanned piece by piece
        // to its end.
        const uint64_t reach = size + 1 - held;
        const uint64_t scan = reader->avail < reach ? reader->avail : reach;
        if (mox_internal::find_lf(start, scan) != scan)
            return nullptr; // the line ends within a piece's size
        if (scan == reach && held == 0)
            return start; // size + 1 bytes of the line known, none its LF
        if (reader->line_done) {
            if (line->length != 0) {
                line->data[0] = '\0';
                line->length = 0;
            }
            reader->line_done = 0;
        }
        // The rest of the read, all of it this line's, kept while the next
        // read comes (memory mode never gets here); or the bytes that make
        // a piece of what the line buffer holds.
        const uint64_t take = scan == reach ? size - held : scan;
        if (!append(line, start, take))
            return nullptr;
        mox_line_reader_consume(reader, take);
        held += take;
        if (scan == reach)
            return line->data;
    }
}

void mox_line_reader_take_piece(mox_line_reader *reader, const char *piece, uint64_t size)
{
    // A piece in the line buffer was consumed as it was moved there.
    if (piece != reader->line->data)
        mox_line_reader_consume(reader, size);
    reader->eol = MOX_EOL_NONE;
    reader->skip = 0;
    // The next read clears the line buffer, as after a whole line.
    reader->line_done = 1;
}

extern "C" void mox_line_reader_free(mox_line_reader *reader)
{
    if (reader == nullptr)
        return;
    if (reader->own_block)
        std::free(reader->origin);
    if (reader->line != nullptr)
        mox_buffer_free(reader->line);
    std::free(reader);
}
