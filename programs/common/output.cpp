/*
 * Writes bytes to descriptors. write_some calls write until every byte has gone or one call fails,
 * and write_all and say build on it. Output gathers small pieces in a fixed buffer and sends them
 * with write_all when the buffer fills or on flush. It keeps the first failure's errno and skips
 * every write after it.
 */
#include "common/output.h"

#include <errno.h>
#include <unistd.h>

namespace programs {

size_t write_some(int fd, const void *bytes, size_t n)
{
    const char *p = static_cast<const char *>(bytes);
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, p + done, n - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (w == 0) {
            // A write that takes nothing would make this loop spin forever, so it ends here with
            // EIO as the reason in errno.
            errno = EIO;
            break;
        }
        done += static_cast<size_t>(w);
    }
    return done;
}

void say(std::string_view message)
{
    write_all(1, message.data(), message.size());
    write_all(1, "\n", 1);
}

void Output::fail()
{
    error_ = errno != 0 ? errno : EIO;
}

void Output::drain()
{
    // The buffer is emptied even when nothing is written (an error is already noted, or fd_ is
    // negative), so later puts still have room.
    if (used_ > 0 && fd_ >= 0 && error_ == 0 && !write_all(fd_, buffer_, used_))
        fail();
    used_ = 0;
}

void Output::put_large(const char *bytes, size_t n)
{
    // A piece at least as large as the buffer goes straight to the descriptor, after what is
    // buffered, so the bytes keep their order.
    if (n >= sizeof buffer_) {
        drain();
        if (fd_ >= 0 && error_ == 0 && !write_all(fd_, bytes, n))
            fail();
        return;
    }
    if (sizeof buffer_ - used_ < n)
        drain();
    std::memcpy(buffer_ + used_, bytes, n);
    used_ += n;
}

void Output::str(const char *text)
{
    if (!text)
        text = "(null)";
    put(text, std::strlen(text));
}

void Output::unsigned_number(uint64_t value)
{
    char digits[24];
    size_t n = 0;
    do {
        digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    put(digits + sizeof digits - n, n);
}

void Output::number(int64_t value)
{
    if (value < 0) {
        put('-');
        // Unsigned subtraction gives the magnitude even for INT64_MIN, whose negation as int64_t
        // would overflow.
        unsigned_number(0 - static_cast<uint64_t>(value));
    } else {
        unsigned_number(static_cast<uint64_t>(value));
    }
}

bool Output::flush()
{
    drain();
    return error_ == 0;
}

void Output::reset(int fd)
{
    fd_ = fd;
    used_ = 0;
    error_ = 0;
}

int Output::release()
{
    drain();
    int fd = fd_;
    fd_ = -1;
    return fd;
}

} // namespace programs
