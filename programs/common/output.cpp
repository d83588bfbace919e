#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace demo {

int open_message(int argc, char **argv)
{
    if (argc < 2)
        return 0;
    return open(argv[1], O_RDONLY);
}

bool write_all(int fd, const void *bytes, size_t n)
{
    const char *p = static_cast<const char *>(bytes);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void Output::drain()
{
    if (used_ > 0 && !failed_ && !write_all(1, buffer_, used_))
        failed_ = true;
    used_ = 0;
}

void Output::put_large(const char *bytes, size_t n)
{
    if (n >= sizeof buffer_) {
        drain();
        if (!failed_ && !write_all(1, bytes, n))
            failed_ = true;
        return;
    }
    if (sizeof buffer_ - used_ < n)
        drain();
    memcpy(buffer_ + used_, bytes, n);
    used_ += n;
}

void Output::str(const char *text)
{
    if (!text)
        text = "(null)";
    put(text, strlen(text));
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
        unsigned_number(0 - static_cast<uint64_t>(value));
    } else {
        unsigned_number(static_cast<uint64_t>(value));
    }
}

bool Output::flush()
{
    drain();
    return !failed_;
}

bool read_failed(const mox_parser *parser)
{
    return parser && parser->unfolder && parser->unfolder->reader &&
           parser->unfolder->reader->error;
}

int finish(Output &out, const mox_parser *parser)
{
    bool written = out.flush();
    return (!written || read_failed(parser)) ? 1 : 0;
}

} // namespace demo
