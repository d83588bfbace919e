// A regular file mapped read-only for the mbox reader to walk in place,
// with its resident pages let go as the walk goes on.
//
// Pages of a file mapping count in the resident set until they are
// unmapped, so walking a 1 GB archive would leave 1 GB resident.  The
// pages are the file's and are never written (a private read-only
// mapping), so dropping them (MADV_DONTNEED) is always safe: a page touched
// again comes back from the page cache with the same bytes.  A message can
// be far larger than the memory bound (an archive of 100 MB attachments),
// and the walk of one message happens inside one library call, so a small
// thread drops the mapping's pages every few milliseconds while a large
// file is walked, whatever the walk is doing.
#ifndef MOX_MIMEJSON_MAPPING_H
#define MOX_MIMEJSON_MAPPING_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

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

  private:
    void drop_pages();

    char *data_ = nullptr;
    uint64_t size_ = 0;
    std::thread dropper_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

} // namespace mimejson

#endif
