// Streaming base64 and quoted-printable encoders (RFC 2045 sections 6.7 and
// 6.8), kept by value in the message writer and behind mox_encoder_new.
// Output goes to a mox_write_fn through a fixed staging area, so memory
// stays constant whatever the input: the callback is called when the area
// fills and at finish, not once per feed.
#ifndef MOX_ENCODER_INTERNAL_H
#define MOX_ENCODER_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "mox.h"

namespace mox_internal {

class TransferEncoder {
  public:
    // Ready for MOX_ENC_BASE64 or MOX_ENC_QP with MOX_ENCODE_... flags;
    // false for any other encoding or a NULL write.
    bool start(int32_t encoding, int flags, mox_write_fn write, void *context);
    // As mox_encoder_feed and mox_encoder_finish: false once the callback
    // has stopped the encoder.
    bool feed(const unsigned char *data, size_t n);
    bool finish();
    bool ok() const { return ok_; }

    // RFC 2045: encoded lines hold at most 76 characters.
    static constexpr size_t kLineMax = 76;
    static constexpr size_t kStageSize = 32768;

  private:
    enum class Kind : uint8_t { Base64, Qp };

    // Staging area: room for `want` bytes at the returned pointer (want is
    // at most kStageSize), then commit what was written.
    unsigned char *space(size_t want)
    {
        if (kStageSize - used_ < want)
            flush();
        return stage_ + used_;
    }
    void commit(size_t n) { used_ += n; }
    void flush();
    unsigned char *put_eol(unsigned char *dst)
    {
        if (crlf_)
            *dst++ = '\r';
        *dst++ = '\n';
        return dst;
    }

    unsigned char *put_soft_break(unsigned char *dst)
    {
        *dst++ = '=';
        return put_eol(dst);
    }

    // base64_encoder.cpp
    void b64_feed(const unsigned char *p, size_t n);
    void b64_finish();
    // quoted_printable_encoder.cpp: encodes what it can decide of p[0, n)
    // (all of it when `last`, the end of the input), returns how much.
    size_t qp_run(const unsigned char *p, size_t n, bool last);
    void qp_feed(const unsigned char *p, size_t n);
    void qp_finish();

    mox_write_fn write_ = nullptr;
    void *context_ = nullptr;
    Kind kind_ = Kind::Base64;
    bool crlf_ = false; // MOX_ENCODE_CRLF
    bool text_ = false; // MOX_ENCODE_TEXT (quoted-printable only)
    bool ok_ = false;   // false once the callback stopped the encoder
    // Characters on the output line being written (base64: a multiple of 4).
    size_t column_ = 0;
    // base64: the bytes of an unfinished group.  quoted-printable: input
    // bytes whose encoding depends on bytes not yet fed (white space or a
    // "." before a possible line break, a CR before a possible LF, "F" at
    // the start of a line before a possible "rom ").
    unsigned char held_[8];
    size_t held_n_ = 0;
    size_t used_ = 0;
    unsigned char stage_[kStageSize]; // deliberately left uninitialised
};

} // namespace mox_internal

#endif
