// What the decoding programs share: the input file cut into whole lines,
// decoded every line or nothing, in constant memory for a regular file.
#ifndef MOX_PROGRAMS_LINE_INPUT_H
#define MOX_PROGRAMS_LINE_INPUT_H

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/input.h"
#include "common/line_codecs.h"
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

// What for_each_line hands its reading R, which has
//   size_t lines(char *bytes, size_t n): takes a leading run of complete
//     lines at once, returning its length (0 when it takes none);
//   bool line(char *line, size_t length): one line, LF included and
//     NUL-terminated in place; false when it does not decode;
//   void got(size_t held): after each read, the bytes held in the block;
//   bool piece(char *bytes, size_t n, size_t &taken, bool &rest_ignored):
//     the start of a line that fills the block, LF not yet read.  It sets
//     `taken` to the length of a leading piece it dealt with, the rest of
//     the line to be read as a line of its own (0: none; the block then
//     grows to hold the line), or sets `rest_ignored` when it decided the
//     whole line: the rest up to the LF is then skipped.  false when the
//     line does not decode.
//
// Reads at most `limit` bytes of the file on fd in large blocks and hands
// every line to the reading, however long the line is; a last line without
// LF is handed over too.  `count` is set to the number of bytes read.
template <class R> Input for_each_line(int fd, uint64_t limit, uint64_t &count, R &reading)
{
    count = 0;
    size_t size = size_t(1) << 18;
    auto block = static_cast<char *>(std::malloc(size + 1)); // + 1: a NUL after the last line
    if (block == nullptr)
        return Input::undecodable;
    size_t start = 0;      // first byte of the line not yet decoded
    size_t held = 0;       // bytes in the block
    size_t scan = 0;       // where the search for the next LF goes on
    bool skipping = false; // the rest of a line decided already is thrown away
    Input result = Input::done;
    for (;;) {
        if (skipping) {
            auto lf = static_cast<char *>(std::memchr(block, '\n', held));
            skipping = lf == nullptr;
            start = scan = skipping ? held : static_cast<size_t>(lf - block) + 1;
        }
        for (;;) {
            start += reading.lines(block + start, held - start);
            if (scan < start)
                scan = start;
            auto lf = static_cast<char *>(std::memchr(block + scan, '\n', held - scan));
            if (lf == nullptr)
                break;
            size_t next = static_cast<size_t>(lf - block) + 1;
            char saved = block[next];
            block[next] = '\0';
            bool decoded = reading.line(block + start, next - start);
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
            // One line fills the block: the reading takes a piece of it, or
            // decides it whole; failing that, the line is held whole.
            size_t taken = 0;
            bool rest_ignored = false;
            if (!reading.piece(block, held, taken, rest_ignored)) {
                result = Input::undecodable;
                break;
            }
            if (rest_ignored || taken != 0) {
                std::memmove(block, block + taken, held - taken);
                held = scan = rest_ignored ? 0 : held - taken;
                skipping = rest_ignored;
            }
        }
        if (held == size) {
            auto bigger = static_cast<char *>(std::realloc(block, 2 * size + 1));
            if (bigger == nullptr) {
                result = Input::undecodable;
                break;
            }
            block = bigger;
            size *= 2;
        }
        size_t want = size - held;
        if (limit - count < want)
            want = static_cast<size_t>(limit - count);
        ssize_t got = want == 0 ? 0 : read(fd, block + held, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            result = Input::unreadable;
            break;
        }
        if (got == 0) {
            if (held != 0 && !skipping) {
                block[held] = '\0';
                if (!reading.line(block, held))
                    result = Input::undecodable;
            }
            break;
        }
        held += static_cast<size_t>(got);
        count += static_cast<uint64_t>(got);
        reading.got(held);
    }
    std::free(block);
    return result;
}

// The message for a first reading that failed.
inline void say_failure(Input input)
{
    say(input == Input::undecodable ? "Error decoding" : "Error reading");
}

// Input that is not a regular file (a pipe, say) is read once, its output
// held in one buffer and written only when every line decoded.  Every codec
// here gives at most as many bytes as its text holds, so reserving the
// text's size in out keeps appends from ever moving the output.
template <class Codec> int decode_held(int fd, Codec &codec)
{
    mox_buffer *out = mox_buffer_new();
    if (out == nullptr)
        return 1;
    struct Hold {
        Codec &codec;
        mox_buffer *out;
        size_t lines(char *, size_t) { return 0; }
        bool line(char *text, size_t) { return codec.decode(out, text) != 0; }
        void got(size_t held) { reserve(out, held); }
        bool piece(char *, size_t, size_t &, bool &) { return true; } // held whole
    } hold{codec, out};
    uint64_t count;
    Input input = for_each_line(fd, UINT64_MAX, count, hold);
    int status = 1;
    if (input != Input::done)
        say_failure(input);
    else if (write_all(1, out->data, static_cast<size_t>(out->length)))
        status = 0;
    mox_buffer_free(out);
    return status;
}

// Whether the file on fd is still as fstat saw it in `before`: same size,
// not written to (modification and change times).
inline bool unchanged(int fd, const struct stat &before)
{
    struct stat now;
    return fstat(fd, &now) == 0 && now.st_size == before.st_size &&
           now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

// A regular file is read twice, so that memory stays small whatever its
// size and the length of its lines: first to learn whether every line
// decodes (the output thrown away; runs of lines the codec vouches for are
// not even decoded), then, when all of it does, again to decode it, its
// output written as it comes in blocks of a few hundred kilobytes.  Should
// the second reading disagree with the first (the file changed in between:
// it ended sooner, a line failed, fstat sees another size or time), the
// output stops there and the failure is reported: what was written is then
// not the file's whole output.
template <class Codec> int decode_twice(int fd, const struct stat &before, Codec &codec)
{
    constexpr uint64_t kFlush = uint64_t(1) << 18;
    mox_buffer *out = mox_buffer_new();
    if (out == nullptr)
        return 1;
    if (!mox_buffer_init(out, nullptr, 2 * kFlush)) {
        mox_buffer_free(out);
        return 1;
    }

    struct Check {
        Codec &codec;
        mox_buffer *scratch;
        size_t lines(char *bytes, size_t n) { return codec.sound_lines(bytes, n); }
        bool line(char *text, size_t)
        {
            int decoded = codec.decode(scratch, text);
            mox_buffer_clear(scratch);
            return decoded != 0;
        }
        void got(size_t) {}
        bool piece(char *bytes, size_t n, size_t &taken, bool &rest_ignored)
        {
            int decoded = codec.piece(scratch, bytes, n, taken, rest_ignored);
            mox_buffer_clear(scratch);
            return decoded != 0;
        }
    } check{codec, out};
    uint64_t first_count;
    Input first = for_each_line(fd, UINT64_MAX, first_count, check);
    if (first != Input::done) {
        say_failure(first);
        mox_buffer_free(out);
        return 1;
    }
    if (!unchanged(fd, before) || lseek(fd, 0, SEEK_SET) != 0) {
        say("Error reading");
        mox_buffer_free(out);
        return 1;
    }

    struct Stream {
        Codec &codec;
        mox_buffer *out;
        bool failed = false;       // the output could not be stored
        bool write_failed = false; // or written
        size_t lines(char *bytes, size_t n)
        {
            if (failed)
                return 0;
            size_t run = codec.decode_run(out, bytes, n, failed);
            if (!failed && out->length >= kFlush)
                drain();
            return run;
        }
        bool line(char *text, size_t)
        {
            if (failed || !codec.decode(out, text))
                return false;
            return out->length < kFlush || drain();
        }
        void got(size_t) {}
        bool piece(char *bytes, size_t n, size_t &taken, bool &rest_ignored)
        {
            if (failed || !codec.piece(out, bytes, n, taken, rest_ignored))
                return false;
            return out->length < kFlush || drain();
        }
        bool drain()
        {
            write_failed = !write_all(1, out->data, static_cast<size_t>(out->length));
            failed = write_failed;
            mox_buffer_clear(out);
            return !write_failed;
        }
    } stream{codec, out};
    uint64_t second_count;
    Input second = for_each_line(fd, first_count, second_count, stream);
    int status = 1;
    if (stream.write_failed)
        ; // as with any output that cannot be written: status 1, no message
    else if (stream.failed || second != Input::done || second_count != first_count ||
             !unchanged(fd, before))
        say("Error reading");
    else if (stream.drain())
        status = 0;
    mox_buffer_free(out);
    return status;
}

// The whole of a decoding tool: FILE (argv[1]) decoded line by line with
// the codec (see line_codecs.h), every line or nothing.  Returns the exit
// status.
template <class Codec> int decode_file(int argc, char **argv, Codec &codec)
{
    int fd = open_file(argc, argv);
    if (fd < 0)
        return 1;
    struct stat st;
    int status;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        status = decode_twice(fd, st, codec);
    else
        status = decode_held(fd, codec);
    close(fd);
    return status;
}

} // namespace programs

#endif
