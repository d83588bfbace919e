// Writing for the programs: one loop that writes everything, and one
// buffered writer that remembers its first failure.
#ifndef MOX_PROGRAMS_OUTPUT_H
#define MOX_PROGRAMS_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace programs {

// Writes up to n bytes to fd, retrying short and interrupted writes; the
// number of bytes that went out before a write failed (errno tells why; EIO
// when a write took nothing).
size_t write_some(int fd, const void *bytes, size_t n);

// Writes all n bytes to fd; false when writing fails.
inline bool write_all(int fd, const void *bytes, size_t n)
{
    return write_some(fd, bytes, n) == n;
}

// A message and a line feed on standard output, where the programs report.
void say(std::string_view message);

// Buffered writer on one descriptor (standard output unless given).  Writing
// stops at the first failure; the failure is remembered and reported by
// flush().  A writer on a negative descriptor takes everything and writes
// nothing.
class Output {
  public:
    explicit Output(int fd = 1) : fd_(fd) {}
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output() { flush(); }

    // Most pieces are small and fit what is left of the buffer: copied
    // here without a call; the rest goes through put_large.
    void put(const char *bytes, size_t n)
    {
        if (n <= sizeof buffer_ - used_) {
            std::memcpy(buffer_ + used_, bytes, n);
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
    bool failed() const { return error_ != 0; }
    // errno of the failure, 0 while none.
    int error() const { return error_; }
    // Notes a failure of the caller's own on this descriptor (errno, or EIO).
    void fail();

    int fd() const { return fd_; }
    // Starts over on another descriptor, nothing buffered and no failure.
    void reset(int fd);
    // Throws away what is buffered and not written yet.
    void discard() { used_ = 0; }
    // Writes out what is buffered and lets go of the descriptor (which is
    // handed back); a failure stays noted.
    int release();

  private:
    void drain();
    void put_large(const char *bytes, size_t n);

    int fd_;
    size_t used_ = 0;
    int error_ = 0;
    char buffer_[1 << 16];
};

} // namespace programs

#endif
