// Hex digits: the one table the library reads them with.
#ifndef MOX_HEX_H
#define MOX_HEX_H

#include <array>
#include <cstddef>

#include "base/output.h"
#include "mox.h"

namespace mox_internal {

// 0..15 for a hex digit of either case; 0x10 for anything else, so that
// the low four bits read a non-digit as 0 (the quoted-printable decoder's
// rule for a broken escape).
inline constexpr uchar kNotHex = 0x10;
inline constexpr std::array<uchar, 256> kHexDigit = [] {
    std::array<uchar, 256> table{};
    for (auto &v : table)
        v = kNotHex;
    for (int c = '0'; c <= '9'; ++c)
        table[c] = static_cast<uchar>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) {
        table[c] = static_cast<uchar>(c - 'a' + 10);
        table[c - 'a' + 'A'] = static_cast<uchar>(c - 'a' + 10);
    }
    return table;
}();
static_assert(kHexDigit['F'] == 15 && kHexDigit['f'] == 15 && kHexDigit['G'] == kNotHex);

inline constexpr char kHexLower[] = "0123456789abcdef";

// The two capital hex digits of every byte (RFC 2045 section 6.7 rule 1,
// RFC 2047 section 4.2, RFC 2231 section 4): the escapes the writer makes.
inline constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
    constexpr char digits[] = "0123456789ABCDEF";
    std::array<std::array<char, 2>, 256> t{};
    for (size_t c = 0; c < 256; ++c)
        t[c] = {digits[c >> 4], digits[c & 15]};
    return t;
}();

// Writes `escape` and the byte's two capital digits at dst ("=3D",
// "%C3"); returns 3.
inline size_t put_hex_escape(char *dst, char escape, uchar c)
{
    dst[0] = escape;
    dst[1] = kHexPairs[c][0];
    dst[2] = kHexPairs[c][1];
    return 3;
}

inline bool is_hex(uchar c)
{
    return kHexDigit[c] != kNotHex;
}
// The digit's value; 0 for a byte that is no hex digit.
inline uchar hex_value(uchar c)
{
    return kHexDigit[c] & 15;
}
// The byte two digits name (a non-digit counting as 0).
inline uchar hex_pair(uchar high, uchar low)
{
    return static_cast<uchar>(hex_value(high) << 4 | hex_value(low));
}

// Appends n bytes with each `escape` followed by two hex digits (either
// case) turned into the byte they name: "=XX" in RFC 2047 Q words, "%XX" in
// RFC 2231 values.  An escape without its two digits is kept as it stands
// (and flags the input damaged); with `underscore_is_space`, "_" is a space
// (RFC 2047 section 4.2 (2)).
inline void unescape_hex(HeapOut &out, const uchar *p, size_t n, uchar escape,
                         bool underscore_is_space, int &flags)
{
    size_t got;
    uchar *dst = out.space(n, got);
    if (dst == nullptr)
        return;
    uchar *start = dst;
    for (size_t i = 0; i < n; ++i) {
        const uchar c = p[i];
        if (c == '_' && underscore_is_space) {
            *dst++ = ' ';
        } else if (c == escape && n - i >= 3 && is_hex(p[i + 1]) && is_hex(p[i + 2])) {
            *dst++ = hex_pair(p[i + 1], p[i + 2]);
            i += 2;
        } else {
            if (c == escape)
                flags |= MOX_DECODE_DAMAGED;
            *dst++ = c;
        }
    }
    out.commit(static_cast<size_t>(dst - start));
}

} // namespace mox_internal

#endif
