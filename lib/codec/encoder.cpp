// The streaming transfer encoder's common part: choice of the encoding, the
// staging area drained into the caller's callback, and the C calls over it.
// The encodings themselves are in base64_encoder.cpp and
// quoted_printable_encoder.cpp.
#include <cstdlib>
#include <new>

#include "base/alloc.h"
#include "codec/encoder_internal.h"
#include "mox.h"

using mox_internal::TransferEncoder;

namespace mox_internal {

bool TransferEncoder::start(int32_t encoding, int flags, mox_write_fn write, void *context)
{
    if (write == nullptr || (encoding != MOX_ENC_BASE64 && encoding != MOX_ENC_QP))
        return false;
    write_ = write;
    context_ = context;
    kind_ = encoding == MOX_ENC_BASE64 ? Kind::Base64 : Kind::Qp;
    crlf_ = (flags & MOX_ENCODE_CRLF) != 0;
    text_ = (flags & MOX_ENCODE_TEXT) != 0;
    ok_ = true;
    column_ = 0;
    held_n_ = 0;
    used_ = 0;
    return true;
}

void TransferEncoder::flush()
{
    // Once the callback has asked to stop, nothing more reaches it.
    if (used_ != 0 && ok_ && !write_(context_, reinterpret_cast<const char *>(stage_), used_))
        ok_ = false;
    used_ = 0;
}

bool TransferEncoder::feed(const unsigned char *data, size_t n)
{
    if (!ok_)
        return false;
    if (n == 0)
        return true;
    if (kind_ == Kind::Base64)
        b64_feed(data, n);
    else
        qp_feed(data, n);
    return ok_;
}

bool TransferEncoder::finish()
{
    if (!ok_)
        return false;
    if (kind_ == Kind::Base64)
        b64_finish();
    else
        qp_finish();
    flush();
    column_ = 0;
    held_n_ = 0;
    return ok_;
}

} // namespace mox_internal

struct mox_encoder {
    TransferEncoder encoder;
};

extern "C" mox_encoder *mox_encoder_new(int32_t encoding, int flags, mox_write_fn write,
                                        void *context)
{
    if (write == nullptr || (encoding != MOX_ENC_BASE64 && encoding != MOX_ENC_QP))
        return nullptr;
    void *block = mox_alloc(sizeof(mox_encoder));
    if (block == nullptr)
        return nullptr;
    auto *e = new (block) mox_encoder;
    e->encoder.start(encoding, flags, write, context);
    return e;
}

extern "C" int mox_encoder_feed(mox_encoder *e, const void *data, size_t n)
{
    return e->encoder.feed(static_cast<const unsigned char *>(data), n) ? 1 : 0;
}

extern "C" int mox_encoder_finish(mox_encoder *e)
{
    return e->encoder.finish() ? 1 : 0;
}

extern "C" void mox_encoder_free(mox_encoder *e)
{
    if (e == nullptr)
        return;
    e->~mox_encoder();
    std::free(e);
}
