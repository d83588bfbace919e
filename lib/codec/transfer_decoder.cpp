// Streaming transfer decoding: base64 (RFC 2045 §6.8), quoted-printable
// (§6.7) and uuencode (uudecode.cpp) of input cut anywhere, into the
// caller's callback.
//
// Each decoder is a byte-by-byte state machine; a fast loop takes long runs
// of ordinary input with tables and word-sized steps and hands back to the
// state machine wherever an escape, group or line end is cut by the end of
// the input.  Both give the same bytes, so the output does not depend on
// how the input was cut (the fuzz target checks this).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "base/alloc.h"
#include "base/hex.h"
#include "base/internal.h"
#include "base/output.h"
#include "codec/base64_internal.h"
#include "codec/uudecode_internal.h"
#include "mox.h"

using namespace mox_internal;

namespace {

enum class Kind : uint8_t { Pass, Base64, Qp, Uu };

// Quoted-printable states: what `hold` contains.
enum class Qp : uint8_t {
    Text,   // white space that may turn out to end the line
    TextCr, // white space, then a CR that may begin a CR LF
    Eq,     // "="
    EqHex,  // "=" and one hex digit
    Soft,   // "=" and white space: a soft break if the line ends here
    SoftCr, // "=", white space, CR
};

// White space held back to learn whether it ends its line.  A longer run
// is written out and kept, whatever follows it.
constexpr size_t kHoldMax = 1024;

} // namespace

struct mox_decoder {
    mox_decoder(Kind k, int l, mox_write_fn w, void *c) : kind(k), lines(l), out(w, c)
    {
        if (kind == Kind::Uu)
            uu_reset(uu);
    }

    Kind kind;
    int lines;
    int flags = 0;
    // base64
    Base64Quad quad; // symbols of the unfinished group
    bool padded = false;
    // quoted-printable
    Qp state = Qp::Text;
    bool long_ws = false; // inside a run of white space too long to hold
    size_t held = 0;
    union {
        uchar hold[kHoldMax + 2]; // quoted-printable
        UuDecoder uu;             // uuencode: its line
    };
    StagedOut out;
};

namespace {

// ---------------------------------------------------------------------------
// base64

void b64_tail(mox_decoder *d)
{
    uchar two[2];
    if (d->quad.n == 1)
        d->flags |= MOX_DECODE_DAMAGED; // six bits make no byte
    d->out.put(two, d->quad.tail(two));
}

void b64_byte(mox_decoder *d, uchar c)
{
    uchar v = kBase64Value[c];
    if (d->padded) {
        // Nothing after the padding is decoded; more "=" and white space
        // are the padding's own.
        if (c != '=' && !is_space(c))
            d->flags |= MOX_DECODE_DAMAGED;
        return;
    }
    if (v != 0xFF) {
        uchar three[3];
        if (d->quad.add(v, three))
            d->out.put(three, 3);
        return;
    }
    if (c == '=') {
        if (d->quad.n == 0)
            d->flags |= MOX_DECODE_DAMAGED; // padding where no group is open
        b64_tail(d);
        d->padded = true;
        return;
    }
    if (!is_space(c))
        d->flags |= MOX_DECODE_DAMAGED;
}

// Whole groups of four symbols straight from the input; stops at the first
// group holding anything else.
const uchar *b64_groups(mox_decoder *d, const uchar *p, const uchar *end)
{
    while (end - p >= 4) {
        size_t got;
        uchar *dst = d->out.space(256, got);
        size_t groups = std::min(static_cast<size_t>(end - p) / 4, (got - 1) / 3);
        size_t done = base64_groups(p, groups, dst);
        d->out.commit(done * 3);
        p += done * 4;
        if (done != groups)
            break; // a group with something else in it
        if (!d->out.ok())
            break;
    }
    return p;
}

void b64_feed(mox_decoder *d, const uchar *p, const uchar *end)
{
    while (p < end && d->out.ok()) {
        if (d->quad.n == 0 && !d->padded) {
            p = b64_groups(d, p, end);
            if (p == end)
                break;
        }
        // One byte through the state machine: a break, a stray byte or a
        // group cut by the end of the input.  Line breaks are common, so
        // they are passed over here without leaving the loop.
        b64_byte(d, *p++);
    }
}

// ---------------------------------------------------------------------------
// quoted-printable

void put_break(mox_decoder *d, bool crlf)
{
    if (d->lines == MOX_LINES_CRLF || (d->lines != MOX_LINES_LF && crlf)) {
        uchar two[2] = {'\r', '\n'};
        d->out.put(two, 2);
    } else {
        d->out.put('\n');
    }
}

void emit_hold(mox_decoder *d)
{
    d->out.put(d->hold, d->held);
    d->held = 0;
}

void qp_byte(mox_decoder *d, uchar c)
{
    for (;;) {
        switch (d->state) {
        case Qp::Text:
            if (is_blank(c)) {
                if (d->long_ws) {
                    d->out.put(c);
                } else if (d->held == kHoldMax) {
                    emit_hold(d);
                    d->out.put(c);
                    d->long_ws = true;
                } else {
                    d->hold[d->held++] = c;
                }
                return;
            }
            if (c == '\r') {
                d->hold[d->held++] = c;
                d->state = Qp::TextCr;
                return;
            }
            d->long_ws = false;
            if (c == '\n') {
                d->held = 0; // trailing white space is dropped
                put_break(d, false);
                return;
            }
            emit_hold(d);
            if (c == '=') {
                d->hold[d->held++] = c;
                d->state = Qp::Eq;
            } else {
                d->out.put(c);
            }
            return;
        case Qp::TextCr:
            d->state = Qp::Text;
            d->long_ws = false;
            if (c == '\n') {
                d->held = 0;
                put_break(d, true);
                return;
            }
            emit_hold(d); // the CR was an ordinary byte
            continue;
        case Qp::Eq:
            if (is_hex(c)) {
                d->hold[d->held++] = c;
                d->state = Qp::EqHex;
                return;
            }
            if (is_blank(c) || c == '\r') {
                d->hold[d->held++] = c;
                d->state = c == '\r' ? Qp::SoftCr : Qp::Soft;
                return;
            }
            d->state = Qp::Text;
            if (c == '\n') {
                d->held = 0; // soft line break
                return;
            }
            d->flags |= MOX_DECODE_DAMAGED;
            emit_hold(d);
            continue;
        case Qp::EqHex:
            d->state = Qp::Text;
            if (is_hex(c)) {
                d->out.put(hex_pair(d->hold[1], c));
                d->held = 0;
                return;
            }
            d->flags |= MOX_DECODE_DAMAGED;
            emit_hold(d);
            continue;
        case Qp::Soft:
            if (is_blank(c)) {
                if (d->held <= kHoldMax) {
                    d->hold[d->held++] = c;
                } else {
                    // Far too much white space for a soft break: text.
                    d->flags |= MOX_DECODE_DAMAGED;
                    emit_hold(d);
                    d->out.put(c);
                    d->state = Qp::Text;
                    d->long_ws = true;
                }
                return;
            }
            if (c == '\r') {
                d->hold[d->held++] = c;
                d->state = Qp::SoftCr;
                return;
            }
            [[fallthrough]]; // anything else ends the soft break as a CR would
        case Qp::SoftCr:
            d->state = Qp::Text;
            if (c == '\n') {
                d->held = 0;
                return;
            }
            d->flags |= MOX_DECODE_DAMAGED;
            emit_hold(d);
            continue;
        }
    }
}

inline bool has_byte(uint64_t v, uint64_t pattern)
{
    uint64_t x = v ^ pattern;
    return ((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0;
}

// Trailing white space of the output written since `keep`: dropped at a
// line end, unless the run is longer than a held run may be.
inline uchar *trim(uchar *keep, uchar *dst)
{
    uchar *t = dst;
    while (t > keep && is_blank(t[-1]))
        --t;
    return static_cast<size_t>(dst - t) <= kHoldMax ? t : dst;
}

// The fast loop, entered in state Text with nothing held.  It copies
// ordinary bytes eight at a time and decodes complete escapes, soft and hard
// breaks in place; it stops where the state machine must take over.  At its
// end, white space that may still end the line moves to `hold`.
const uchar *qp_run(mox_decoder *d, const uchar *p, const uchar *end)
{
    size_t got;
    uchar *start = d->out.space(256, got);
    // Each input byte makes at most two output bytes (LF as CR LF); the last
    // step may read a few bytes past `stop`.
    const uchar *stop = p + std::min(static_cast<size_t>(end - p), (got - 8) / 2);
    uchar *dst = start;
    uchar *keep = start; // output before this is never trimmed
    const bool to_crlf = d->lines == MOX_LINES_CRLF;
    const bool to_lf = d->lines == MOX_LINES_LF;
    while (p < stop) {
        while (stop - p >= 8) {
            uint64_t v;
            std::memcpy(&v, p, 8);
            if (has_byte(v, 0x3D3D3D3D3D3D3D3DULL) || has_byte(v, 0x0A0A0A0A0A0A0A0AULL) ||
                has_byte(v, 0x0D0D0D0D0D0D0D0DULL))
                break;
            std::memcpy(dst, &v, 8);
            dst += 8;
            p += 8;
        }
        while (p < stop && *p != '=' && *p != '\n' && *p != '\r')
            *dst++ = *p++;
        if (p == stop)
            break;
        uchar c = *p;
        size_t left = static_cast<size_t>(end - p);
        if (c == '=') {
            if (left >= 3 && is_hex(p[1]) && is_hex(p[2])) {
                *dst++ = hex_pair(p[1], p[2]);
                p += 3;
                keep = dst;
                continue;
            }
            if (left >= 2 && p[1] == '\n') {
                p += 2;
                keep = dst;
                continue;
            }
            if (left >= 3 && p[1] == '\r' && p[2] == '\n') {
                p += 3;
                keep = dst;
                continue;
            }
            break; // bad escape, "=" with white space, or cut short
        }
        if (c == '\n' || (left >= 2 && p[1] == '\n')) {
            bool crlf = c == '\r';
            dst = trim(keep, dst);
            if (to_crlf || (!to_lf && crlf)) {
                dst[0] = '\r';
                dst[1] = '\n';
                dst += 2;
            } else {
                *dst++ = '\n';
            }
            p += crlf ? 2 : 1;
            keep = dst;
            continue;
        }
        if (left >= 2) {
            *dst++ = *p++; // a CR on its own is an ordinary byte
            continue;
        }
        break; // a CR at the end of the input
    }
    uchar *t = trim(keep, dst);
    if (t != dst) {
        d->held = static_cast<size_t>(dst - t);
        std::memcpy(d->hold, t, d->held);
    } else if (t > keep && is_blank(t[-1])) {
        d->long_ws = true; // a run too long to hold was kept
    }
    d->out.commit(static_cast<size_t>(t - start));
    return p;
}

void qp_feed(mox_decoder *d, const uchar *p, const uchar *end)
{
    while (p < end && d->out.ok()) {
        if (d->state == Qp::Text && d->held == 0 && !d->long_ws) {
            p = qp_run(d, p, end);
            if (p == end)
                break;
            if (d->state == Qp::Text && d->held == 0 && !d->long_ws && *p != '=' && *p != '\r')
                continue; // the output area was full
        }
        qp_byte(d, *p++);
    }
}

void qp_finish(mox_decoder *d)
{
    switch (d->state) {
    case Qp::Text: // trailing white space of the last line is dropped
    case Qp::Eq:   // "=" at the very end: a soft break with nothing after it
    case Qp::Soft:
        break;
    case Qp::TextCr: // white space and a CR without a LF: ordinary bytes
        emit_hold(d);
        break;
    case Qp::EqHex:
    case Qp::SoftCr:
        d->flags |= MOX_DECODE_DAMAGED;
        emit_hold(d);
        break;
    }
    d->held = 0;
    d->state = Qp::Text;
    d->long_ws = false;
}

} // namespace

extern "C" int mox_write_to_buffer(void *context, const char *bytes, size_t n)
{
    return mox_buffer_append(static_cast<mox_buffer *>(context), bytes, n);
}

extern "C" mox_decoder *mox_decoder_new(int32_t encoding, int lines, mox_write_fn write,
                                        void *context)
{
    if (write == nullptr)
        return nullptr;
    Kind kind = encoding == MOX_ENC_BASE64     ? Kind::Base64
                : encoding == MOX_ENC_QP       ? Kind::Qp
                : encoding == MOX_ENC_UUENCODE ? Kind::Uu
                                               : Kind::Pass;
    if (lines != MOX_LINES_LF && lines != MOX_LINES_CRLF)
        lines = MOX_LINES_ASIS;
    void *block = mox_alloc(sizeof(mox_decoder));
    if (block == nullptr)
        return nullptr;
    return new (block) mox_decoder(kind, lines, write, context);
}

namespace {

void feed_bytes(mox_decoder *d, const uchar *p, size_t n)
{
    switch (d->kind) {
    case Kind::Pass:
        d->out.put_direct(p, n);
        break;
    case Kind::Base64:
        b64_feed(d, p, p + n);
        break;
    case Kind::Qp:
        qp_feed(d, p, p + n);
        break;
    case Kind::Uu:
        uu_feed(d->uu, d->out, d->flags, p, p + n);
        break;
    }
}

} // namespace

extern "C" int mox_decoder_feed(mox_decoder *d, const char *data, size_t n)
{
    if (!d->out.ok())
        return 0;
    if (n == 0)
        return 1;
    feed_bytes(d, reinterpret_cast<const uchar *>(data), n);
    d->out.flush();
    return d->out.ok() ? 1 : 0;
}

extern "C" int mox_decoder_feed_line(mox_decoder *d, const char *line, size_t n, mox_eol eol)
{
    if (!d->out.ok())
        return 0;
    if (n != 0)
        feed_bytes(d, reinterpret_cast<const uchar *>(line), n);
    // Line breaks mean nothing to base64 (they are skipped where they stand).
    if (d->kind != Kind::Base64 && eol == MOX_EOL_LF)
        feed_bytes(d, reinterpret_cast<const uchar *>("\n"), 1);
    else if (d->kind != Kind::Base64 && eol == MOX_EOL_CRLF)
        feed_bytes(d, reinterpret_cast<const uchar *>("\r\n"), 2);
    d->out.flush();
    return d->out.ok() ? 1 : 0;
}

extern "C" int mox_decoder_finish(mox_decoder *d)
{
    if (!d->out.ok())
        return 0;
    if (d->kind == Kind::Base64) {
        if (!d->padded) {
            if (d->quad.n >= 2)
                d->flags |= MOX_DECODE_UNPADDED;
            b64_tail(d);
        }
        d->quad.clear();
        d->padded = false;
    } else if (d->kind == Kind::Qp) {
        qp_finish(d);
    } else if (d->kind == Kind::Uu) {
        uu_finish(d->uu, d->out, d->flags);
    }
    d->out.flush();
    return d->out.ok() ? 1 : 0;
}

extern "C" int mox_decoder_flags(const mox_decoder *d)
{
    return d->flags;
}

extern "C" void mox_decoder_clear_flags(mox_decoder *d)
{
    d->flags = 0;
}

extern "C" void mox_decoder_free(mox_decoder *d)
{
    if (d == nullptr)
        return;
    d->~mox_decoder();
    std::free(d);
}
