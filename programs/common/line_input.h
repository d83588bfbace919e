// What the decoding programs share: the input file cut into whole lines and
// room for their decoded output.
#ifndef MOX_PROGRAMS_LINE_INPUT_H
#define MOX_PROGRAMS_LINE_INPUT_H

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/input.h"
#include "common/output.h"
#include "mox.h"

namespace programs {

// Makes room for `extra` more bytes in out without going through the
// buffer's linear growth, which would move a many-megabyte output block
// thousands of times.  The buffer adopts a larger malloc'ed block holding
// the same content.  Failing here is harmless: appends still grow the buffer.
inline void reserve(mox_buffer *out, uint64_t extra)
{
    if (out->capacity - out->length >= extra)
        return;
    uint64_t capacity = out->capacity * 2;
    if (capacity < out->length + extra)
        capacity = out->length + extra;
    if (capacity >= SIZE_MAX)
        return;
    auto block = static_cast<char *>(std::malloc(static_cast<size_t>(capacity) + 1));
    if (block == nullptr)
        return;
    if (out->length != 0)
        std::memcpy(block, out->data, static_cast<size_t>(out->length));
    block[out->length] = '\0';
    mox_buffer_init(out, block, capacity);
}

enum class Input { done, unreadable, undecodable };

// Reads the file on fd in large blocks and calls decode(line) for each line,
// LF included and NUL-terminated in place, however long the line is; a last
// line without LF is decoded too.  decode returns the codec's 0 or 1.  Every
// codec here gives at most as many bytes as its text holds, so reserving the
// text's size in out keeps appends from ever moving the output.
template <class Decode> Input for_each_line(int fd, mox_buffer *out, Decode &&decode)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        reserve(out, static_cast<uint64_t>(st.st_size));

    size_t size = size_t(1) << 18;
    auto block = static_cast<char *>(std::malloc(size + 1)); // + 1: a NUL after the last line
    if (block == nullptr)
        return Input::undecodable;
    size_t start = 0; // first byte of the line not yet decoded
    size_t held = 0;  // bytes in the block
    size_t scan = 0;  // where the search for the next LF goes on
    Input result = Input::done;
    for (;;) {
        while (auto lf = static_cast<char *>(std::memchr(block + scan, '\n', held - scan))) {
            size_t next = static_cast<size_t>(lf - block) + 1;
            char saved = block[next];
            block[next] = '\0';
            int decoded = decode(block + start);
            block[next] = saved;
            if (!decoded) {
                std::free(block);
                return Input::undecodable;
            }
            start = scan = next;
        }
        scan = held;

        if (start != 0) {
            std::memmove(block, block + start, held - start);
            held -= start;
            scan -= start;
            start = 0;
        }
        if (held == size) {
            // One line fills the block: it is decoded whole, so the block grows.
            auto bigger = static_cast<char *>(std::realloc(block, 2 * size + 1));
            if (bigger == nullptr) {
                result = Input::undecodable;
                break;
            }
            block = bigger;
            size *= 2;
        }
        ssize_t got = read(fd, block + held, size - held);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            result = Input::unreadable;
            break;
        }
        if (got == 0) {
            if (held != 0) {
                block[held] = '\0';
                if (!decode(block))
                    result = Input::undecodable;
            }
            break;
        }
        held += static_cast<size_t>(got);
        reserve(out, held);
    }
    std::free(block);
    return result;
}

// The whole of a decoding tool: FILE (argv[1]) decoded line by line with
// decode(out, line) into one buffer, which goes to standard output only when
// every line decoded.  Returns the exit status.
template <class Decode> int decode_file(int argc, char **argv, Decode &&decode)
{
    int fd = open_file(argc, argv);
    if (fd < 0)
        return 1;
    mox_buffer *out = mox_buffer_new();
    if (out == nullptr) {
        close(fd);
        return 1;
    }
    Input input = for_each_line(fd, out, [&](const char *line) { return decode(out, line); });
    close(fd);
    int status = 1;
    if (input == Input::undecodable)
        say("Error decoding");
    else if (input == Input::unreadable)
        say("Error reading");
    else if (write_all(1, out->data, out->length))
        status = 0;
    mox_buffer_free(out);
    return status;
}

} // namespace programs

#endif
