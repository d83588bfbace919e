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
//  - text is converted to UTF-8 by the charset decoder on request;
//  - a reader without a callback only counts: base64 and quoted-printable
//    sizes come from the encoded lines without running the decoder
//    (BodyCount below), and agree with what the decoder would give.
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/hex.h"
#include "base/internal.h"
#include "base/scan.h"
#include "codec/base64_internal.h"
#include "decode/charset_internal.h"
#include "mox.h"

namespace {

using mox_internal::bits16;

// A body's decoded size counted from its encoded lines, as the transfer
// decoder would decode them (see mox_decoder_new), without decoding.
struct BodyCount {
    bool active = false;
    int32_t encoding = MOX_ENC_UNSET;
    uint64_t bytes = 0;             // counted so far (base64: see size())
    uint64_t symbols = 0;           // base64 symbols before the first "="
    bool padded = false;            // base64: the "=" came
    bool soft = false;              // quoted-printable: the last line ended in "="
    bool decoder_holds = false;     // the last line went through the decoder
    bool in_pieces = false;         // quoted-printable: a line came in pieces
    mox_decoder *decoder = nullptr; // quoted-printable lines counted by it

    void begin(int32_t code, mox_decoder *qp)
    {
        *this = BodyCount{};
        active = true;
        encoding = code;
        decoder = qp;
    }

    // Three bytes for four symbols; a lone final symbol gives nothing.
    uint64_t size() const
    {
        if (encoding != MOX_ENC_BASE64)
            return bytes;
        const uint64_t rest = symbols % 4;
        return bytes + symbols / 4 * 3 + (rest == 2 ? 1 : rest == 3 ? 2 : 0);
    }

    void line_break(mox_eol eol)
    {
        if (encoding != MOX_ENC_QP)
            return; // base64 skips line breaks
        const char *text = eol == MOX_EOL_CRLF ? "\r\n" : "\n";
        const size_t n = eol == MOX_EOL_CRLF ? 2 : 1;
        if (decoder_holds) {
            // The decoder is back in its first state after the break.
            mox_decoder_feed(decoder, text, n);
            decoder_holds = false;
        } else if (!soft) {
            bytes += n; // a hard break comes out as it stands
        }
    }

    void line(const char *p, size_t n)
    {
        if (encoding == MOX_ENC_BASE64)
            base64_line(reinterpret_cast<const unsigned char *>(p), n);
        else
            qp_line(p, n);
    }

    // A piece of a line that goes on.  Quoted-printable is read by the
    // decoder then, whose state holds across the seams (a "=" and its
    // digits, white space that may end the line).
    void piece(const char *p, size_t n)
    {
        if (encoding == MOX_ENC_BASE64) {
            base64_line(reinterpret_cast<const unsigned char *>(p), n);
            return;
        }
        soft = false;
        in_pieces = true;
        mox_decoder_feed(decoder, p, n);
        decoder_holds = true;
    }

    void end()
    {
        if (decoder_holds)
            mox_decoder_finish(decoder); // a last line read by the decoder
        decoder_holds = false;
        active = false;
        bytes = size();
        encoding = MOX_ENC_UNSET;
    }

    // The symbols up to the first "=".
    void base64_line(const unsigned char *p, size_t n)
    {
        if (padded)
            return;
        uint64_t count = 0;
        size_t i = 0;
#ifdef MOX_SCAN_VECTOR
        // Sixteen bytes at a time up to the piece that holds a "=", the
        // last piece read overlapping the one before it.  Compared as
        // signed bytes, so that every byte from 0x80 up falls outside:
        // letters are the bytes that OR 0x20 puts in 'a'..'z', then '/'
        // and the digits (0x2F..0x39), then '+'.
        auto classify = [](__m128i v, unsigned &equals) {
            auto in = [](__m128i x, char low, char high) {
                return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(low - 1))),
                                     _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(high + 1))));
            };
            equals =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('='))));
            const __m128i letter = in(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
            const __m128i other =
                _mm_or_si128(in(v, '/', '9'), _mm_cmpeq_epi8(v, _mm_set1_epi8('+')));
            return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letter, other)));
        };
        for (; n - i >= 16; i += 16) {
            unsigned equals;
            const unsigned mask =
                classify(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)), equals);
            if (equals != 0)
                break;
            count += mask == 0xFFFF ? 16 : bits16(mask);
        }
        if (n >= 16 && n - i < 16 && i < n) {
            const unsigned rest = static_cast<unsigned>(n - i);
            const unsigned tail = ((1u << rest) - 1) << (16 - rest);
            unsigned equals;
            const unsigned mask =
                classify(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + n - 16)), equals);
            if ((equals & tail) == 0) {
                count += bits16(mask & tail);
                i = n;
            }
        }
#endif
        for (; i < n; ++i) {
            if (p[i] == '=') {
                padded = true;
                break;
            }
            count += mox_internal::kBase64Value[p[i]] != 0xFF;
        }
        symbols += count;
    }

    // White space at the line's end dropped, "=XX" one byte, "=" at its
    // end a soft break (its line break then gives nothing), any other "="
    // kept.  A line holding a CR (which may belong to a line break) or
    // ending in a run of white space longer than the decoder holds goes
    // through the decoder instead.
    void qp_line(const char *p, size_t n)
    {
        size_t end = n;
        while (end > 0 && (p[end - 1] == ' ' || p[end - 1] == '\t'))
            --end;
        soft = false;
        if (in_pieces || n - end > 1024 || std::memchr(p, '\r', n) != nullptr) {
            mox_decoder_feed(decoder, p, n);
            decoder_holds = true;
            in_pieces = false; // the line's last piece
            return;
        }
        uint64_t size = end;
        const char *at = p;
        const char *const stop = p + end;
        while ((at = static_cast<const char *>(
                    std::memchr(at, '=', static_cast<size_t>(stop - at)))) != nullptr) {
            if (at + 1 == stop) {
                soft = true;
                --size;
                break;
            }
            if (stop - at >= 3 && mox_internal::is_hex(static_cast<unsigned char>(at[1])) &&
                mox_internal::is_hex(static_cast<unsigned char>(at[2]))) {
                size -= 2;
                at += 3;
            } else {
                ++at;
            }
        }
        bytes += size;
    }
};

} // namespace

namespace {

// Charset decoders kept from the bodies before, by charset.  Opening a
// converter through iconv loads a module, which glibc unloads again soon
// after the last converter for it closes: an archive whose text alternates
// between a dozen charsets would load one for nearly every body.
constexpr size_t kKeptDecoders = 12;

struct KeptDecoder {
    mox_charset_decoder *decoder;
    uint64_t used; // when it was last taken: the one taken longest ago goes
    char name[64]; // the charset as given, compared with ASCII case ignored
    bool named;    // false for a name too long to keep: never reused
};

} // namespace

struct mox_body_reader {
    mox_write_fn write;
    void *context;
    // Transfer decoders are kept from one body to the next (each is one
    // allocation of about 17 KB), and so are the charset decoders of the
    // last few charsets.
    mox_decoder *base64;
    mox_decoder *qp;
    int qp_lines;
    mox_decoder *uu;
    mox_decoder *transfer;        // the current body's decoder, or NULL
    mox_charset_decoder *charset; // of the current body, or NULL
    KeptDecoder kept[kKeptDecoders];
    uint64_t bodies; // bodies begun with a charset decoder
    uint64_t size;
    int flags;
    mox_eol pending; // the break after the last line, held back
    uint8_t keeps_last_break;
    uint8_t open;    // a body was begun and not ended
    uint8_t stopped; // the callback asked to stop
    // Counting without decoding (no callback, base64 or quoted-printable
    // with its line breaks as they stand).
    BodyCount count;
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
    if (encoding == MOX_ENC_UUENCODE) {
        if (r->uu == nullptr)
            r->uu = mox_decoder_new(MOX_ENC_UUENCODE, MOX_LINES_ASIS, take_decoded, r);
        return r->uu;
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

// The charset decoder for a body: one kept from the bodies before in the
// same charset, else a new one, which is then kept in place of the one
// unused longest.
mox_charset_decoder *charset_decoder(mox_body_reader *r, const char *charset)
{
    const char *name = charset ? charset : "";
    const size_t n = std::strlen(name);
    const uint64_t now = ++r->bodies;
    KeptDecoder *oldest = &r->kept[0];
    for (KeptDecoder &k : r->kept) {
        if (k.decoder != nullptr && k.named && mox_internal::equal_ignoring_case(name, k.name)) {
            mox_internal::charset_decoder_reuse(k.decoder);
            k.used = now;
            return k.decoder;
        }
        if (k.used < oldest->used)
            oldest = &k;
    }
    mox_charset_decoder *d = mox_charset_decoder_new(charset, write_converted, r);
    if (d == nullptr)
        return nullptr;
    mox_charset_decoder_free(oldest->decoder);
    oldest->decoder = d;
    // A name too long to remember is used once, and its slot taken next.
    oldest->named = n < sizeof oldest->name;
    oldest->used = oldest->named ? now : 0;
    if (oldest->named)
        std::memcpy(oldest->name, name, n + 1);
    return d;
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
    r->charset = nullptr;
    r->transfer = nullptr;
    r->size = 0;
    r->flags = 0;
    r->pending = MOX_EOL_NONE;
    r->keeps_last_break = keeps_last_break != 0;
    r->stopped = 0;
    r->open = 1;
    r->count.active = false;
    if (r->write == nullptr &&
        (encoding == MOX_ENC_BASE64 || (encoding == MOX_ENC_QP && lines == MOX_LINES_ASIS))) {
        // Only the size is wanted: counted, not decoded.  Quoted-printable
        // keeps a decoder for the lines it cannot count alone.
        mox_decoder *qp = nullptr;
        if (encoding == MOX_ENC_QP && (qp = decoder_for(r, encoding, lines)) == nullptr) {
            r->flags |= MOX_DECODE_NO_MEMORY;
            r->open = 0;
            return 0;
        }
        r->count.begin(encoding, qp);
        return 1;
    }
    if (encoding == MOX_ENC_BASE64 || encoding == MOX_ENC_QP || encoding == MOX_ENC_UUENCODE) {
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
        r->charset = charset_decoder(r, charset);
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
    if (r->count.active) {
        if (r->pending != MOX_EOL_NONE)
            r->count.line_break(r->pending);
        r->pending = eol;
        r->count.line(line, n);
        return 1;
    }
    if (r->pending != MOX_EOL_NONE && !feed_break(r, r->pending))
        return 0;
    r->pending = eol;
    return feed(r, line, n) ? 1 : 0;
}

extern "C" int mox_body_reader_piece(mox_body_reader *r, const char *bytes, size_t n)
{
    if (r == nullptr || !r->open || r->stopped)
        return 0;
    // The break before the line goes out before its first piece; between
    // pieces there is none.
    if (r->count.active) {
        if (r->pending != MOX_EOL_NONE)
            r->count.line_break(r->pending);
        r->pending = MOX_EOL_NONE;
        r->count.piece(bytes, n);
        return 1;
    }
    if (r->pending != MOX_EOL_NONE && !feed_break(r, r->pending))
        return 0;
    r->pending = MOX_EOL_NONE;
    return feed(r, bytes, n) ? 1 : 0;
}

extern "C" int mox_body_reader_end(mox_body_reader *r)
{
    if (r == nullptr || !r->open)
        return 0;
    r->open = 0;
    if (r->count.active) {
        if (r->pending != MOX_EOL_NONE && r->keeps_last_break)
            r->count.line_break(r->pending);
        r->pending = MOX_EOL_NONE;
        r->count.end();
        r->size += r->count.bytes;
        r->count.bytes = 0;
        return 1;
    }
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
    if (r == nullptr)
        return 0;
    // A decoder counting quoted-printable lines adds to `size`.
    return r->count.active ? r->size + r->count.size() : r->size;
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
    mox_decoder_free(r->uu);
    for (KeptDecoder &k : r->kept)
        mox_charset_decoder_free(k.decoder);
    std::free(r);
}
