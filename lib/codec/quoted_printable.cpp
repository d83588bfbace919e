// Quoted-printable decoding (RFC 2045, section 6.7), one line per call.
//
// Where it departs from the RFC (broken encoders are common, and a decoder
// that refuses their output helps nobody):
//  - Trailing white space is kept.  Rule (3) says "any trailing white space
//    on a line must be deleted" on decoding, since transports may add it;
//    here it is data.
//  - "=" followed by anything but two hex digits or a line break is not
//    kept literally as note (2) suggests: each non-hex digit counts as 0.
//  - Lower-case hex digits are accepted: rule (1) has encoders write upper
//    case, and note (2) counts "abcdef" among the hex digits.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/hex.h"
#include "base/output.h"
#include "mox.h"

using mox_internal::AppendSink;

namespace {

inline bool is_line_break(unsigned char c)
{
    return c == '\r' || c == '\n';
}

} // namespace

extern "C" int mox_qp_hex_value(unsigned char ch)
{
    return mox_internal::hex_value(ch);
}

extern "C" unsigned char mox_qp_hex_pair(unsigned char high, unsigned char low)
{
    return mox_internal::hex_pair(high, low);
}

// Aligned to a cache line: with the same instructions, its loops ran a
// tenth slower in the codec benchmark once a change elsewhere in the
// library had moved the function by 16 bytes.
extern "C" __attribute__((aligned(64))) int mox_qp_decode(mox_buffer *out, const char *text)
{
    auto p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + std::strlen(text);
    if (p == end)
        return 1;
    AppendSink sink(out);
    bool whole = true;
    while (whole && p < end) {
        // Each pass of the inner loop consumes at least as many bytes as it
        // yields, so a slice of the text never outgrows its reservation.
        size_t slice = std::min(static_cast<size_t>(end - p), AppendSink::kSize);
        const unsigned char *stop = p + slice;
        unsigned char *start = sink.reserve(slice);
        unsigned char *dst = start;
        while (p < stop) {
            // Literal bytes (trailing white space, the line's own CR LF and
            // 8-bit bytes included) pass through untouched, eight at a time
            // while no "=" is among them.
            while (stop - p >= 8) {
                uint64_t v;
                std::memcpy(&v, p, 8);
                uint64_t x = v ^ 0x3D3D3D3D3D3D3D3DULL;
                if ((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL)
                    break;
                std::memcpy(dst, &v, 8);
                dst += 8;
                p += 8;
            }
            while (p < stop && *p != '=')
                *dst++ = *p++;
            if (p == stop)
                break;
            // The text is NUL-terminated, so each look ahead stops at the NUL.
            unsigned char c1 = p[1];
            if (c1 == '\0') {
                whole = false;
                break;
            }
            if (is_line_break(c1)) {
                // A soft line break takes the line break after it along, one or two bytes.
                p += is_line_break(p[2]) ? 3 : 2;
                continue;
            }
            unsigned char c2 = p[2];
            if (c2 == '\0') {
                whole = false;
                break;
            }
            // Non-hex digits count as 0 rather than making the escape literal.
            *dst++ = mox_internal::hex_pair(c1, c2);
            p += 3;
        }
        sink.commit(static_cast<size_t>(dst - start));
    }
    bool stored = sink.flush();
    return whole && stored ? 1 : 0;
}
