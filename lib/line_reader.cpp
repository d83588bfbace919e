// Line reader: a descriptor read in blocks, or a caller's memory block walked
// in place, handed out one LF-terminated line at a time.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "alloc.h"
#include "buffer_internal.h"
#include "mox.h"

namespace {

bool memory_mode(const mox_line_reader *reader) { return reader->fd == -1; }

// Refills an exhausted descriptor block.  False when the input has ended:
// end of file, or a failed read (then `error` is set and stays set, so a
// descriptor that keeps failing is asked only once).
bool fill_block(mox_line_reader *reader)
{
    if (reader->error || reader->block == nullptr)
        return false;
    // size - 1 bytes at most: the two bytes after the data stay zero.
    size_t want = static_cast<size_t>(reader->size - 1);
    ssize_t got;
    do {
        got = read(reader->fd, reader->block, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        reader->error = 1;
        return false;
    }
    reader->avail = static_cast<uint64_t>(got);
    return got > 0;
}

// Drops the first `used` bytes of the descriptor block.  Only the vacated
// tail is zeroed, so a line costs work in proportion to what is left in the
// block, not to its size, while the bytes after the data stay zero.
void consume_block(mox_line_reader *reader, uint64_t used)
{
    uint64_t left = reader->avail - used;
    std::memmove(reader->block, reader->block + used, left);
    std::memset(reader->block + left, 0, used);
    reader->avail = left;
}

char *hand_out(mox_line_reader *reader)
{
    reader->line_done = 1;
    reader->skip = 0;
    return reader->line->data;
}

} // namespace

extern "C" mox_line_reader *mox_line_reader_new(int32_t fd, uint64_t size)
{
    if (size < 2 || size >= SIZE_MAX)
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
    reader->block = static_cast<char *>(mox_alloc_zeroed(static_cast<size_t>(size) + 1, 1));
    if (reader->block == nullptr) {
        mox_line_reader_free(reader);
        return nullptr;
    }
    reader->own_block = 1;
    reader->fd = fd;
    reader->size = size;
    return reader;
}

extern "C" void mox_line_reader_reset(mox_line_reader *reader, int32_t fd)
{
    reader->fd = fd;
    reader->avail = 0;
    reader->skip = 0;
    reader->line_done = 0;
    reader->eof = 0;
    reader->error = 0;
    mox_buffer_clear(reader->line);
    if (fd == -1) {
        reader->cursor = reader->block;
        return;
    }
    reader->cursor = nullptr;
    if (reader->own_block) {
        std::memset(reader->block, 0, static_cast<size_t>(reader->size));
        return;
    }
    // A reader that walked a caller's block must never read into it; it gets
    // a block of its own instead.
    reader->block = static_cast<char *>(mox_alloc_zeroed(MOX_READ_BLOCK + 1, 1));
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
    if (reader->line_done) {
        mox_buffer_clear(line);
        reader->line_done = 0;
    }
    for (;;) {
        if (reader->avail == 0 && (memory_mode(reader) || !fill_block(reader))) {
            // Text after the last LF is still a line; it goes out now and the
            // end is reported by the next call.
            if (line->length != 0)
                return hand_out(reader);
            reader->eof = 1;
            return nullptr;
        }
        const char *start = memory_mode(reader) ? reader->cursor : reader->block;
        // Counted, not NUL-terminated: a NUL byte in the input stays in its line.
        const auto *lf = static_cast<const char *>(std::memchr(start, '\n', reader->avail));
        if (lf == nullptr) {
            if (!mox_buffer_append_line(line, start, reader->avail))
                return nullptr;
            if (memory_mode(reader)) {
                reader->cursor += reader->avail;
                reader->avail = 0;
            } else {
                consume_block(reader, reader->avail);
            }
            continue;
        }
        uint64_t k = static_cast<uint64_t>(lf - start);
        uint64_t text = k;
        if (k > 0 && start[k - 1] == '\r') {
            text = k - 1;
        } else if (k == 0 && line->length > 0 && line->data[line->length - 1] == '\r') {
            // The CR ended the previous read and its LF begins this one.
            line->data[--line->length] = '\0';
        }
        if (text > 0 && !mox_buffer_append_line(line, start, text))
            return nullptr;
        reader->skip = k + 1;
        if (memory_mode(reader)) {
            reader->cursor += reader->skip;
            reader->avail -= reader->skip;
        } else {
            consume_block(reader, reader->skip);
        }
        return hand_out(reader);
    }
}

extern "C" void mox_line_reader_free(mox_line_reader *reader)
{
    if (reader == nullptr)
        return;
    if (reader->own_block)
        std::free(reader->block);
    if (reader->line != nullptr)
        mox_buffer_free(reader->line);
    std::free(reader);
}
