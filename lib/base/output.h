// Where the library's code puts what it makes: a growable array on the
// library's allocator (the one growth rule), a heap string built on it for
// results handed to the caller, a fixed staging area drained into a
// caller's callback, and a staging area in front of a caller's mox_buffer.
#ifndef MOX_OUTPUT_H
#define MOX_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "mox.h"

namespace mox_internal {

using uchar = unsigned char;

// A growable array of trivially copyable items through the library's
// allocator.  The first block holds `First` items (by default 1 KB of bytes
// or 16 larger items); each growth doubles it.  push(), append() and
// reserve() are false when memory ran out, and the array is then unchanged.
template <class T, size_t First = sizeof(T) == 1 ? 1024 : 16> class Array {
  public:
    Array() = default;
    ~Array() { std::free(items_); }
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;

    bool push(const T &item)
    {
        if (size_ == capacity_ && !grow(size_ + 1))
            return false;
        items_[size_++] = item;
        return true;
    }
    bool append(const T *items, size_t n)
    {
        if (capacity_ - size_ < n && !grow(size_ + n))
            return false;
        if (n != 0)
            std::memcpy(items_ + size_, items, n * sizeof(T));
        size_ += n;
        return true;
    }
    // Room for `extra` more items after the last.
    bool reserve(size_t extra)
    {
        return capacity_ - size_ >= extra || (size_ + extra >= size_ && grow(size_ + extra));
    }
    void shrink(size_t n) { size_ = n; }
    void grow_into(size_t n) { size_ += n; } // after writing n items past the last
    T &operator[](size_t i) { return items_[i]; }
    const T &operator[](size_t i) const { return items_[i]; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    const T *data() const { return items_; }
    T *data() { return items_; }

    // The block, now the caller's (NULL when there is none); the array is
    // left empty.
    T *release()
    {
        T *items = items_;
        items_ = nullptr;
        size_ = capacity_ = 0;
        return items;
    }

  private:
    bool grow(size_t need)
    {
        size_t capacity = capacity_ < First ? First : capacity_ * 2;
        while (capacity < need) {
            if (capacity > SIZE_MAX / 2 / sizeof(T))
                return false;
            capacity *= 2;
        }
        if (capacity > SIZE_MAX / sizeof(T))
            return false;
        void *block = mox_realloc(items_, capacity * sizeof(T));
        if (block == nullptr)
            return false;
        items_ = static_cast<T *>(block);
        capacity_ = capacity;
        return true;
    }

    T *items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// A heap string handed to the caller in the end (released with free).
// After a failed growth nothing more is stored and ok() stays false.
class HeapOut {
  public:
    // Room for at least `want` bytes; `got` tells how much there is.
    // NULL once memory ran out.
    uchar *space(size_t want, size_t &got)
    {
        // One byte is always kept for the terminator.
        if (!ok_ || want == SIZE_MAX || !bytes_.reserve(want + 1)) {
            ok_ = false;
            return nullptr;
        }
        got = bytes_.capacity() - bytes_.size() - 1;
        return bytes_.data() + bytes_.size();
    }
    void commit(size_t n) { bytes_.grow_into(n); }
    void put(const void *bytes, size_t n)
    {
        size_t got;
        uchar *dst = space(n, got);
        if (dst != nullptr && n != 0) {
            std::memcpy(dst, bytes, n);
            bytes_.grow_into(n);
        }
    }
    void put(uchar byte) { put(&byte, 1); }
    // Bytes that need not be copied now; a heap string copies anyway.
    void put_direct(const void *bytes, size_t n) { put(bytes, n); }
    bool ok() const { return ok_; }
    size_t length() const { return bytes_.size(); }
    const uchar *data() const { return bytes_.data(); }
    uchar *data() { return bytes_.data(); }
    void truncate(size_t n)
    {
        if (n < bytes_.size())
            bytes_.shrink(n);
    }
    void fail() { ok_ = false; }

    // Makes sure there is a block (even for empty output) and terminates it.
    bool reserve(size_t n)
    {
        size_t got;
        return space(n, got) != nullptr;
    }

    // The NUL-terminated string, now the caller's; NULL when memory ran out.
    char *release(size_t *length)
    {
        if (!ok_ || !reserve(0))
            return nullptr;
        const size_t n = bytes_.size();
        bytes_.data()[n] = '\0';
        if (length != nullptr)
            *length = n;
        return reinterpret_cast<char *>(bytes_.release());
    }

  private:
    Array<uchar, 64> bytes_;
    bool ok_ = true;
};

// A fixed staging area inside a streaming decoder, drained into the
// caller's callback.  Once the callback asked to stop, nothing more is
// written and ok() stays false.
class StagedOut {
  public:
    static constexpr size_t kSize = 16384;
    static constexpr size_t kDirect = 2048; // spans this long are never copied

    StagedOut(mox_write_fn write, void *context) : write_(write), context_(context) {}

    uchar *space(size_t want, size_t &got)
    {
        if (kSize - used_ < want)
            flush();
        got = kSize - used_;
        return area_ + used_;
    }
    void commit(size_t n) { used_ += n; }
    void put(const void *bytes, size_t n)
    {
        while (n != 0) {
            if (used_ == kSize)
                flush();
            size_t step = kSize - used_ < n ? kSize - used_ : n;
            std::memcpy(area_ + used_, bytes, step);
            used_ += step;
            bytes = static_cast<const uchar *>(bytes) + step;
            n -= step;
        }
    }
    void put(uchar byte)
    {
        if (used_ == kSize)
            flush();
        area_[used_++] = byte;
    }
    // Spans of the caller's input go to the callback as they stand when
    // they are long or nothing is staged before them.
    void put_direct(const void *bytes, size_t n)
    {
        if (n == 0)
            return;
        if (n < kDirect && used_ != 0) {
            put(bytes, n);
            return;
        }
        flush();
        if (ok_ && write_ != nullptr && !write_(context_, static_cast<const char *>(bytes), n))
            ok_ = false;
    }
    void flush()
    {
        if (used_ != 0 && ok_ && write_ != nullptr &&
            !write_(context_, reinterpret_cast<const char *>(area_), used_))
            ok_ = false;
        used_ = 0;
    }
    bool ok() const { return ok_; }
    // Ready for a new text: nothing staged, no failed write remembered.
    void restart()
    {
        used_ = 0;
        ok_ = true;
    }
    size_t used() const { return used_; }
    uchar *base() { return area_; }
    void set_used(size_t n) { used_ = n; }

  private:
    mox_write_fn write_;
    void *context_;
    size_t used_ = 0;
    bool ok_ = true;
    uchar area_[kSize]; // deliberately left uninitialised
};

// Output staging for the codecs that append to a caller's mox_buffer.
//
// As long as the buffer has room, the codec writes straight into its
// block.  Beyond that, bytes gather in a small local area and reach the
// buffer in large appends, so the buffer's bookkeeping (and its linear
// growth) is paid once per few kilobytes rather than once per group, escape
// or line break.  After a failed append nothing more is appended: the buffer
// then holds a prefix of the output, never a text with a gap.
class AppendSink {
  public:
    static constexpr size_t kSize = 4096;

    explicit AppendSink(mox_buffer *out) : out_(out)
    {
        if (out->data != nullptr && out->capacity > out->length) {
            base_ = reinterpret_cast<uchar *>(out->data) + out->length;
            room_ = static_cast<size_t>(out->capacity - out->length);
        }
    }
    AppendSink(const AppendSink &) = delete;
    AppendSink &operator=(const AppendSink &) = delete;

    // Room for n bytes (n <= kSize) at the returned pointer; commit() what
    // was written there.
    uchar *reserve(size_t n)
    {
        if (room_ - used_ < n)
            flush();
        return base_ + used_;
    }
    void commit(size_t n) { used_ += n; }

    void put(const void *bytes, size_t n)
    {
        if (room_ - used_ < n) {
            flush();
            if (n >= room_) {
                // Too big to stage: straight to the buffer, order preserved by the flush.
                if (ok_ && !mox_buffer_append(out_, bytes, n))
                    ok_ = false;
                return;
            }
        }
        std::memcpy(base_ + used_, bytes, n);
        used_ += n;
    }
    void put(uchar byte)
    {
        if (used_ == room_)
            flush();
        base_[used_++] = byte;
    }

    // Hands the staged bytes to the buffer; false once any append failed.
    bool flush()
    {
        if (base_ != area_) {
            // The bytes are in place already; only the length moves.  Any
            // later output goes through the local area.
            out_->length += used_;
            out_->data[out_->length] = '\0';
            base_ = area_;
            room_ = kSize;
        } else if (used_ != 0 && ok_ && !mox_buffer_append(out_, area_, used_)) {
            ok_ = false;
        }
        used_ = 0;
        return ok_;
    }
    bool ok() const { return ok_; }

  private:
    mox_buffer *out_;
    uchar *base_ = area_; // where output goes: area_ or the buffer's block
    size_t room_ = kSize;
    size_t used_ = 0;
    bool ok_ = true;
    uchar area_[kSize]; // deliberately left uninitialised
};

} // namespace mox_internal

#endif
