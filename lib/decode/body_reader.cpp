// The body reader: the one place that turns a body's lines into its
// content.  Every reader of content (the record writer, mimeextract, the C++
// and Python layers) goes through it, so the rules below hold everywhere:
//  - a line's break is held back until the next line shows that the body
//    goes on, because the break before a boundary line belongs to the
//    boundary (RFC 2046 section 5.1.1);
//  - 7bit, 8bit, binary and unknown encodings pass the bytes through as
//    they stand, CR LF included (a binary part keeps every byte);
//  - base64 and quoted-printable go through the transfer decoder, whose
//    policy is the library's one reading of damaged encodings;
//  - text is converted to UTF-8 by the charset decoder on request.
#include <cstdlib>

#include "base/alloc.h"
#include "mox.h"

struct mox_body_reader {
    mox_write_fn write;
    void *context;
    // Transfer decoders are kept from one body to the next (each is one
    // allocation of about 17 KB); the charset decoder is made per body.
    mox_decoder *base64;
    mox_decoder *qp;
    int qp_lines;
    mox_decoder *transfer; // base64 or qp for the current body, or NULL
    mox_charset_decoder *charset;
    uint64_t size;
    int flags;
    mox_eol pending; // the break after the last line, held back
    uint8_t keeps_last_break;
    uint8_t open;    // a body was begun and not ended
    uint8_t stopped; // the callback asked to stop
};

namespace {

// The decoded bytes: counted, then converted or written.
int take_decoded(void *context, const char *bytes, size_t n)
{
    auto *r = static_cast<mox_body_reader *>(context);
    r->size += n;
    if (r->charset != nullptr)
        return mox_charset_decoder_feed(r->charset, bytes, n);
    if (r->write != nullptr && n != 0 && !r->write(r->context, bytes, n)) {
        r->stopped = 1;
        return 0;
    }
    return 1;
}

int write_converted(void *context, const char *bytes, size_t n)
{
    auto *r = static_cast<mox_body_reader *>(context);
    if (n != 0 && !r->write(r->context, bytes, n)) {
        r->stopped = 1;
        return 0;
    }
    return 1;
}

bool feed(mox_body_reader *r, const char *bytes, size_t n)
{
    if (r->stopped)
        return false;
    if (n == 0)
        return true;
    if (r->transfer != nullptr)
        return mox_decoder_feed(r->transfer, bytes, n) != 0 && !r->stopped;
    return take_decoded(r, bytes, n) != 0;
}

bool feed_break(mox_body_reader *r, mox_eol eol)
{
    return eol == MOX_EOL_CRLF ? feed(r, "\r\n", 2) : feed(r, "\n", 1);
}

// The decoder for a transfer encoding, reused when it is of the right kind.
mox_decoder *decoder_for(mox_body_reader *r, int32_t encoding, int lines)
{
    if (encoding == MOX_ENC_BASE64) {
        if (r->base64 == nullptr)
            r->base64 = mox_decoder_new(MOX_ENC_BASE64, MOX_LINES_ASIS, take_decoded, r);
        return r->base64;
    }
    if (r->qp != nullptr && r->qp_lines != lines) {
        mox_decoder_free(r->qp);
        r->qp = nullptr;
    }
    if (r->qp == nullptr) {
        r->qp = mox_decoder_new(MOX_ENC_QP, lines, take_decoded, r);
        r->qp_lines = lines;
    }
    return r->qp;
}

} // namespace

extern "C" mox_body_reader *mox_body_reader_new(mox_write_fn write, void *context)
{
    auto *r = static_cast<mox_body_reader *>(mox_alloc_zeroed(1, sizeof(mox_body_reader)));
    if (r == nullptr)
        return nullptr;
    r->write = write;
    r->context = context;
    return r;
}

extern "C" int mox_body_reader_begin(mox_body_reader *r, int32_t encoding, int form,
                                     const char *charset, int lines, int keeps_last_break)
{
    if (r == nullptr)
        return 0;
    if (r->open)
        mox_body_reader_end(r);
    mox_charset_decoder_free(r->charset);
    r->charset = nullptr;
    r->transfer = nullptr;
    r->size = 0;
    r->flags = 0;
    r->pending = MOX_EOL_NONE;
    r->keeps_last_break = keeps_last_break != 0;
    r->stopped = 0;
    r->open = 1;
    if (encoding == MOX_ENC_BASE64 || encoding == MOX_ENC_QP) {
        r->transfer = decoder_for(r, encoding, lines);
        if (r->transfer == nullptr) {
            r->flags |= MOX_DECODE_NO_MEMORY;
            r->open = 0;
            return 0;
        }
        mox_decoder_clear_flags(r->transfer);
    }
    // Converting text nobody reads would only cost time.
    if (form == MOX_BODY_TEXT && r->write != nullptr) {
        r->charset = mox_charset_decoder_new(charset, write_converted, r);
        if (r->charset == nullptr) {
            r->flags |= MOX_DECODE_NO_MEMORY;
            r->open = 0;
            return 0;
        }
    }
    return 1;
}

extern "C" int mox_body_reader_line(mox_body_reader *r, const char *line, size_t n, mox_eol eol)
{
    if (r == nullptr || !r->open || r->stopped)
        return 0;
    if (r->pending != MOX_EOL_NONE && !feed_break(r, r->pending))
        return 0;
    r->pending = eol;
    return feed(r, line, n) ? 1 : 0;
}

extern "C" int mox_body_reader_end(mox_body_reader *r)
{
    if (r == nullptr || !r->open)
        return 0;
    r->open = 0;
    bool ok = !r->stopped;
    if (ok && r->pending != MOX_EOL_NONE && r->keeps_last_break)
        ok = feed_break(r, r->pending);
    r->pending = MOX_EOL_NONE;
    if (r->transfer != nullptr) {
        // Finishing makes the decoder ready for the next body in any case.
        ok = mox_decoder_finish(r->transfer) != 0 && ok;
        r->flags |= mox_decoder_flags(r->transfer);
    }
    if (r->charset != nullptr) {
        ok = mox_charset_decoder_finish(r->charset) != 0 && ok;
        r->flags |= mox_charset_decoder_flags(r->charset);
    }
    return ok && !r->stopped ? 1 : 0;
}

extern "C" uint64_t mox_body_reader_size(const mox_body_reader *r)
{
    return r ? r->size : 0;
}

extern "C" int mox_body_reader_flags(const mox_body_reader *r)
{
    if (r == nullptr)
        return 0;
    int flags = r->flags;
    // While a body is read the decoders' flags so far count too.
    if (r->open && r->transfer != nullptr)
        flags |= mox_decoder_flags(r->transfer);
    if (r->open && r->charset != nullptr)
        flags |= mox_charset_decoder_flags(r->charset);
    return flags;
}

extern "C" void mox_body_reader_free(mox_body_reader *r)
{
    if (r == nullptr)
        return;
    mox_decoder_free(r->base64);
    mox_decoder_free(r->qp);
    mox_charset_decoder_free(r->charset);
    std::free(r);
}
