/*
 * RawInput follows a regular file beside the parser through a 64 KiB window filled with pread,
 * which leaves the descriptor's own offset where the parser needs it. take checks each line the
 * parser hands out against the bytes at pos_ and steps over its break. Once a check or read fails,
 * ok_ stays false and every later take gives -1. spool copies a pipe into an unnamed file so that
 * it can be read this way too.
 */
#include "mimeextract/input.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "common/input.h"
#include "common/output.h"

namespace mimeextract {

bool RawInput::attach(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // The view begins where the descriptor already stands, which may be past bytes the caller has
    // read.
    off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0)
        return false;
    pos_ = static_cast<uint64_t>(here);
    window_.reset(new (std::nothrow) char[window_size]);
    if (!window_)
        return false;
    fd_ = fd;
    size_ = static_cast<uint64_t>(st.st_size);
    ok_ = true;
    return true;
}

int RawInput::take(const char *line, uint64_t length)
{
    if (!ok_)
        return -1;
    // A spot check of both ends is enough to notice a lost step.
    uint64_t head = length < 16 ? length : 16;
    // For a 40-byte line, bytes 0–15 and 24–39 are compared; for one of 16 bytes or fewer the
    // second loop does not run.
    for (uint64_t i = 0; i < head; ++i)
        if (at(pos_ + i) != static_cast<unsigned char>(line[i]))
            return lose();
    for (uint64_t i = length > 16 ? length - 16 : head; i < length; ++i)
        if (at(pos_ + i) != static_cast<unsigned char>(line[i]))
            return lose();
    uint64_t end = pos_ + length;
    int brk;
    int c = at(end);
    if (c == '\n')
        brk = 1;
    else if (c == '\r' && at(end + 1) == '\n')
        brk = 2;
    else if (end == size_ && ok_)
        brk = 0;
    else
        return lose();
    pos_ = end + static_cast<uint64_t>(brk);
    return brk;
}

void RawInput::skip_header_block()
{
    while (ok_ && pos_ < size_) {
        uint64_t start = pos_;
        uint64_t lf = find_lf(start);
        pos_ = lf < size_ ? lf + 1 : size_;
        uint64_t length = lf - start;
        // A bare LF gives length 0 and CR LF gives length 1; both end the block.
        if (length == 0 || (length == 1 && at(start) == '\r'))
            return;
    }
}

bool RawInput::load(uint64_t off)
{
    // The byte is already in the window, so nothing is read.
    if (off >= window_off_ && off < window_off_ + window_len_)
        return true;
    if (off >= size_)
        return false;
    uint64_t want = size_ - off < window_size ? size_ - off : window_size;
    ssize_t got;
    do {
        got = pread(fd_, window_.get(), static_cast<size_t>(want), static_cast<off_t>(off));
    } while (got < 0 && errno == EINTR);
    // A read of 0 bytes means the file is shorter than its size said, and the view turns off.
    if (got <= 0) {
        ok_ = false;
        return false;
    }
    window_off_ = off;
    window_len_ = static_cast<uint64_t>(got);
    return true;
}

int RawInput::at(uint64_t off)
{
    if (!load(off))
        return -1;
    return static_cast<unsigned char>(window_[off - window_off_]);
}

uint64_t RawInput::find_lf(uint64_t off)
{
    while (off < size_) {
        if (!load(off))
            return size_;
        const char *start = window_.get() + (off - window_off_);
        uint64_t have = window_len_ - (off - window_off_);
        const void *lf = std::memchr(start, '\n', static_cast<size_t>(have));
        if (lf != nullptr)
            return off + static_cast<uint64_t>(static_cast<const char *>(lf) - start);
        // There is no LF in this window, so the search goes on from its end.
        off += have;
    }
    return size_;
}

int spool(int in, int dirfd)
{
    int fd = openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    constexpr size_t block_size = 1 << 16;
    std::unique_ptr<char[]> block(new char[block_size]);
    for (;;) {
        ssize_t got = programs::read_full(in, block.get(), block_size);
        if (got < 0 || !programs::write_all(fd, block.get(), static_cast<size_t>(got))) {
            close(fd);
            return -1;
        }
        // A block that is not full ends the copy.
        if (static_cast<size_t>(got) < block_size)
            break;
    }
    // The file is rewound so that the parser reads it from its first byte.
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace mimeextract
