// A regular file read with pread for the mbox reader (mox_mbox_open_read),
// from one of its bytes on, in the reader's large blocks.
//
// Nothing of the file is mapped: no page of it stays counted in the
// resident set, no signal is ever handled, and any number of threads read
// their own parts of one descriptor at once (pread moves no shared file
// offset).
//
// The file is read as it was when opened: bytes appended later are not
// read.  A file cut short while it is read ends early; truncated() then
// says that what this range was to hold could not all be read.
#ifndef MOX_MIMEJSON_FILE_RANGE_H
#define MOX_MIMEJSON_FILE_RANGE_H

#include <cstdint>

namespace mimejson {

class FileRange {
  public:
    // The bytes of fd (of `size` bytes when opened) from `from` on, for the
    // messages that begin before `stop` (UINT64_MAX: all of them).  The
    // reader looks past `stop` to the envelope line there; the file cut
    // short after that line does not concern this range.
    FileRange(int fd, uint64_t size, uint64_t from, uint64_t stop = UINT64_MAX)
        : fd_(fd), size_(size), at_(from), stop_(stop)
    {
    }

    // The mox_read_fn: as read(2), 0 at the end, -1 with errno set.
    static int64_t read(void *range, char *bytes, uint64_t n);

    // The file ended before its size at the start, before this range's
    // messages had all been read.
    bool truncated() const { return truncated_; }

  private:
    int fd_;
    uint64_t size_;
    uint64_t at_;
    uint64_t stop_;
    uint64_t past_ = 16 * 1024; // the next read's size past stop_
    bool truncated_ = false;
};

// True when the file begins "From ": an mbox rather than one message.
bool begins_mbox(int fd, uint64_t size);

// The file's first envelope line that starts at or after `at`: a line
// beginning "From " (the rule the mbox reader cuts by), or `size` when there
// is none (or the file cannot be read that far).  With `before`, only the
// lines that start before it are looked at (the bytes up to it read, and
// no further than its envelope line's five bytes), `size` when none does.
uint64_t envelope_at_or_after(int fd, uint64_t size, uint64_t at, uint64_t before = UINT64_MAX);

} // namespace mimejson

#endif
