// The codecs of b64decode and qpdecode as the line reading of line_input.h
// uses them.  Each decodes one line (NUL-terminated, LF included) with the
// library's line decoder, which decides what the tool writes and whether a
// line fails.  For a regular file, which is read once to check it and again
// to decode it, two shortcuts stand beside it:
//
//  - sound_lines(bytes, n) returns the length of the longest leading run of
//    complete lines (each ending in LF) that it can vouch for: every one of
//    them decodes with decode().  A line it cannot vouch for ends the run;
//    the reader then decodes that line itself to learn whether it fails.
//  - decode_run(out, bytes, n) decodes, in one go, a leading run of lines
//    that sound_lines vouches for, to the very bytes decode() gives line by
//    line, and returns the length it took (0: none; the reader goes on line
//    by line).  It sets `failed` when the output could not be stored.
//    bytes[n] must be writable: a NUL may stand there for a moment.
//  - piece(out, bytes, n, taken, rest_ignored) decodes the start of a line
//    too long to hold, its LF not yet read, to the bytes decode() would give
//    for it: either a leading piece (`taken` bytes) after which the rest
//    decodes as a line of its own, or, when "=" (base64) or NUL ends the
//    line's text within the n bytes, the line whole (`rest_ignored`: what
//    follows up to the LF does not count).  Returns what decode() returns
//    for the line; bytes[n] must be writable.
//
// Lines are seen the way the tools see them: up to a NUL byte.
#ifndef MOX_PROGRAMS_LINE_CODECS_H
#define MOX_PROGRAMS_LINE_CODECS_H

#include <cstddef>

#include "mox.h"

namespace programs {

// For mox_base64_decode with the table of mox_base64_init: lines without
// "=" or NUL whose symbols make whole groups of four.
size_t base64_sound_lines(const char *bytes, size_t n);

// For mox_qp_decode: lines without NUL (a line that ends in LF never ends
// inside an escape: "=" before the LF is a soft break, "=X" takes the LF as
// its second digit).
size_t qp_sound_lines(const char *bytes, size_t n);

class Base64Lines {
  public:
    Base64Lines();
    ~Base64Lines();
    Base64Lines(const Base64Lines &) = delete;
    Base64Lines &operator=(const Base64Lines &) = delete;

    int decode(mox_buffer *out, const char *line) { return mox_base64_decode(&table_, out, line); }
    size_t sound_lines(const char *bytes, size_t n) { return base64_sound_lines(bytes, n); }
    size_t decode_run(mox_buffer *out, char *bytes, size_t n, bool &failed);
    int piece(mox_buffer *out, char *bytes, size_t n, size_t &taken, bool &rest_ignored);

  private:
    mox_base64_table table_;
    mox_decoder *stream_ = nullptr; // made on first use
    mox_buffer *target_ = nullptr;  // where stream_ writes
};

class QpLines {
  public:
    int decode(mox_buffer *out, const char *line) { return mox_qp_decode(out, line); }
    size_t sound_lines(const char *bytes, size_t n) { return qp_sound_lines(bytes, n); }
    size_t decode_run(mox_buffer *out, char *bytes, size_t n, bool &failed);
    int piece(mox_buffer *out, char *bytes, size_t n, size_t &taken, bool &rest_ignored);
};

} // namespace programs

#endif
