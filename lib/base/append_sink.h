// Output staging for the codecs.
//
// As long as the caller's mox_buffer has room, the codec writes straight into
// its block.  Beyond that, bytes gather in a small local area and reach the
// buffer in large appends, so the buffer's bookkeeping (and its linear
// growth) is paid once per few kilobytes rather than once per group, escape
// or line break.  After a failed append nothing more is appended: the buffer
// then holds a prefix of the output, never a text with a gap.
#ifndef MOX_APPEND_SINK_H
#define MOX_APPEND_SINK_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mox.h"

namespace mox_internal {

class AppendSink {
  public:
    static constexpr size_t kSize = 4096;

    explicit AppendSink(mox_buffer *out) : out_(out)
    {
        if (out->data != nullptr && out->capacity > out->length) {
            base_ = reinterpret_cast<unsigned char *>(out->data) + out->length;
            room_ = static_cast<size_t>(out->capacity - out->length);
        }
    }
    AppendSink(const AppendSink &) = delete;
    AppendSink &operator=(const AppendSink &) = delete;

    // Room for n bytes (n <= kSize) at the returned pointer; commit() what
    // was written there.
    unsigned char *reserve(size_t n)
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
    void put(unsigned char byte)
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
    unsigned char *base_ = area_; // where output goes: area_ or the buffer's block
    size_t room_ = kSize;
    size_t used_ = 0;
    bool ok_ = true;
    unsigned char area_[kSize]; // deliberately left uninitialised
};

} // namespace mox_internal

#endif
