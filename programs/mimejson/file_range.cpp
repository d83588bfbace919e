#include "mimejson/file_range.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace mimejson {

namespace {

constexpr char kLineStart[] = "\nFrom ";
constexpr uint64_t kLineStartLength = sizeof kLineStart - 1;

// Up to n bytes at `at`; fewer only at the end of the file (or a failure:
// -1, errno set).
int64_t pread_full(int fd, char *bytes, uint64_t n, uint64_t at)
{
    uint64_t got = 0;
    while (got < n) {
        const ssize_t r =
            pread(fd, bytes + got, static_cast<size_t>(n - got), static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return got > 0 ? static_cast<int64_t>(got) : -1;
        if (r == 0)
            break;
        got += static_cast<uint64_t>(r);
    }
    return static_cast<int64_t>(got);
}

} // namespace

int64_t FileRange::read(void *context, char *bytes, uint64_t n)
{
    auto *range = static_cast<FileRange *>(context);
    if (range->at_ >= range->size_)
        return 0;
    if (n > range->size_ - range->at_)
        n = range->size_ - range->at_;
    if (range->at_ >= range->stop_) {
        // Past the range, the reader wants only the rest of its last
        // message, often a few kilobytes: small reads at first, doubling
        // for a long one, rather than the next range's bytes in large
        // blocks.
        if (n > range->past_)
            n = range->past_;
        if (range->past_ < (uint64_t{1} << 20))
            range->past_ *= 2;
    }
    const int64_t got = pread_full(range->fd_, bytes, n, range->at_);
    if (got < 0)
        return -1;
    range->at_ += static_cast<uint64_t>(got);
    if (static_cast<uint64_t>(got) < n) {
        // The file ends before the size it had: cut short.  Past the five
        // bytes of the next range's envelope line nothing here is lost.
        const uint64_t needed = range->stop_ > UINT64_MAX - 5 ? UINT64_MAX : range->stop_ + 5;
        if (range->at_ < needed)
            range->truncated_ = true;
        range->size_ = range->at_;
    }
    return got;
}

bool begins_mbox(int fd, uint64_t size)
{
    char start[5];
    return size >= sizeof start && pread_full(fd, start, sizeof start, 0) == sizeof start &&
           std::memcmp(start, "From ", sizeof start) == 0;
}

uint64_t envelope_at_or_after(int fd, uint64_t size, uint64_t at, uint64_t before)
{
    if (at == 0 || at >= size)
        return at >= size ? size : 0;
    // "\nFrom " of a line that starts before `before` ends before this.
    const uint64_t bound = before < size && size - before > kLineStartLength - 2
                               ? before + kLineStartLength - 2
                               : size;
    // From the byte before `at`, block by block; the last bytes of a block
    // are kept in front of the next, for a line start cut between them.
    constexpr uint64_t kBlock = 64 * 1024;
    std::vector<char> block(kBlock);
    uint64_t start = at - 1, kept = 0;
    while (start + kept < bound) {
        const uint64_t want =
            bound - (start + kept) < kBlock - kept ? bound - (start + kept) : kBlock - kept;
        const int64_t got = pread_full(fd, block.data() + kept, want, start + kept);
        if (got <= 0)
            return size;
        const uint64_t length = kept + static_cast<uint64_t>(got);
        const void *found = memmem(block.data(), length, kLineStart, kLineStartLength);
        if (found != nullptr)
            return start + static_cast<uint64_t>(static_cast<const char *>(found) - block.data()) +
                   1;
        kept = length < kLineStartLength - 1 ? length : kLineStartLength - 1;
        std::memmove(block.data(), block.data() + length - kept, kept);
        start += length - kept;
    }
    return size;
}

} // namespace mimejson
