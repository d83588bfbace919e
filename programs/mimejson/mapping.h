// A regular file mapped read-only for the mbox reader to walk in place,
// with at most a few megabytes of it resident at any time.
//
// Pages of a file mapping count in the resident set until they are
// unmapped, so walking a 1 GB archive in place would leave 1 GB resident,
// and one message can be far larger than the memory bound (an archive of
// 100 MB attachments) while its walk happens inside one library call.  So
// a large file is mapped without access and opened one window at a time:
// touching a closed window faults, the fault handler opens that window
// (PROT_READ) and closes the oldest open one (its pages dropped with
// MADV_DONTNEED, then PROT_NONE), and the access is made again.  The pages
// are the file's and never written (a private read-only mapping), so a
// window opened again reads the same bytes back from the page cache.  The
// walk moves forward with two cursors at most (the reader looking for the
// next envelope line, the parser behind it), so a few windows suffice.
//
// Only the bytes are guarded this way: nothing may hand a pointer into the
// mapping to a system call (it would fail with EFAULT instead of faulting).
// One guarded mapping at a time.
//
// A file cut short while it is mapped makes every access past its new end
// fault with SIGBUS.  For the mapping in use (large or small), that fault
// puts zero pages in place of the rest of the mapping and notes it:
// truncated() is then true and what was read is not to be trusted.
#ifndef MOX_MIMEJSON_MAPPING_H
#define MOX_MIMEJSON_MAPPING_H

#include <cstdint>

namespace mimejson {

class Mapping {
  public:
    Mapping() = default;
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping() { unmap(); }

    // Maps `size` bytes of fd (a regular file).  False with errno set when
    // the file cannot be mapped; an empty file maps to nothing and is true.
    bool map(int fd, uint64_t size);
    void unmap();

    const char *data() const { return data_; }
    uint64_t size() const { return size_; }
    // The file was cut short while mapped (see above).
    bool truncated() const;

  private:
    char *data_ = nullptr;
    uint64_t size_ = 0;
    bool guarded_ = false;
    bool watched_ = false; // SIGBUS is handled for this mapping
};

} // namespace mimejson

#endif
