// What the demonstration programs share: finding the message, buffered
// output to standard output, and turning write and read errors into the exit
// status.
#ifndef MOX_DEMO_COMMON_H
#define MOX_DEMO_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include <string.h>

#include <string_view>

#include "mox.h"

namespace demo {

// The descriptor of the message: argv[1] opened read-only, or 0 (standard
// input) without an argument.  -1 when the file cannot be opened.
int open_message(int argc, char **argv);

// Buffered writer on descriptor 1.  Writing stops at the first failure; the
// failure is remembered and reported by flush().
class Output {
  public:
    Output() = default;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output() { flush(); }

    // Most pieces are small and fit what is left of the buffer: copied
    // here without a call; the rest goes through put_large.
    void put(const char *bytes, size_t n)
    {
        if (n <= sizeof buffer_ - used_) {
            memcpy(buffer_ + used_, bytes, n);
            used_ += n;
            return;
        }
        put_large(bytes, n);
    }
    void put(std::string_view text) { put(text.data(), text.size()); }
    void put(char c)
    {
        if (used_ == sizeof buffer_)
            drain();
        buffer_[used_++] = c;
    }
    // A NULL string prints as "(null)", the way the C library prints it.
    void str(const char *text);
    void number(int64_t value);
    void unsigned_number(uint64_t value);

    // Writes out what is buffered; false when any write has failed.
    bool flush();
    bool failed() const { return failed_; }

  private:
    void drain();
    void put_large(const char *bytes, size_t n);

    char buffer_[1 << 16];
    size_t used_ = 0;
    bool failed_ = false;
};

// Writes all n bytes to descriptor fd, retrying short and interrupted
// writes; false when writing fails.
bool write_all(int fd, const void *bytes, size_t n);

// True when the parser's input ended because a read failed.
bool read_failed(const mox_parser *parser);

// The exit status after a complete run: 1 when output could not be written
// or the input could not be read, otherwise 0.
int finish(Output &out, const mox_parser *parser);

} // namespace demo

#endif
