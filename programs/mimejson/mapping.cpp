#include "mimejson/mapping.h"

#include <sys/mman.h>

#include <chrono>

namespace mimejson {

namespace {

// Files this small stay resident whole within the memory bound; only larger
// ones get the dropping thread.
constexpr uint64_t kDropFrom = 4 << 20;
// A walk touches a few megabytes in this time, even a bare scan for the
// next envelope line over pages in the page cache.
constexpr auto kDropEvery = std::chrono::milliseconds(2);

} // namespace

bool Mapping::map(int fd, uint64_t size)
{
    unmap();
    if (size == 0)
        return true;
    void *p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED)
        return false;
    data_ = static_cast<char *>(p);
    size_ = size;
    // Read ahead eagerly; pages behind the walk are not needed again.
    madvise(data_, static_cast<size_t>(size_), MADV_SEQUENTIAL);
    if (size_ >= kDropFrom) {
        stop_ = false;
        dropper_ = std::thread([this] { drop_pages(); });
    }
    return true;
}

void Mapping::drop_pages()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kDropEvery, [this] { return stop_; }))
        madvise(data_, static_cast<size_t>(size_), MADV_DONTNEED);
}

void Mapping::unmap()
{
    if (dropper_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        dropper_.join();
    }
    if (data_ != nullptr)
        munmap(data_, static_cast<size_t>(size_));
    data_ = nullptr;
    size_ = 0;
}

} // namespace mimejson
