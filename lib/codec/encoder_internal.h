// Streaming base64 and quoted-printable encoders (RFC 2045 sections 6.7 and
// 6.8), kept by value in the message writer and behind mox_encoder_new.
// Output goes to a mox_write_fn through a fixed staging area, so memory
// stays constant whatever the input.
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

  private:
    // (the encoders' state: staging area, pending group or line, ...)
};

} // namespace mox_internal

#endif
