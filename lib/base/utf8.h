// UTF-8: the one reading of its sequences (the well-formed byte ranges of
// the Unicode Standard, table 3-7) and the one writing of code points.
#ifndef MOX_UTF8_H
#define MOX_UTF8_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mox_internal {

using uchar = unsigned char;

// Appends the UTF-8 form of code point cp (< 0x110000) to dst; returns the
// byte count (1..4).
inline size_t utf8_encode(uint32_t cp, uchar *dst)
{
    if (cp < 0x80) {
        dst[0] = static_cast<uchar>(cp);
        return 1;
    }
    if (cp < 0x800) {
        dst[0] = static_cast<uchar>(0xC0 | cp >> 6);
        dst[1] = static_cast<uchar>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        dst[0] = static_cast<uchar>(0xE0 | cp >> 12);
        dst[1] = static_cast<uchar>(0x80 | (cp >> 6 & 0x3F));
        dst[2] = static_cast<uchar>(0x80 | (cp & 0x3F));
        return 3;
    }
    dst[0] = static_cast<uchar>(0xF0 | cp >> 18);
    dst[1] = static_cast<uchar>(0x80 | (cp >> 12 & 0x3F));
    dst[2] = static_cast<uchar>(0x80 | (cp >> 6 & 0x3F));
    dst[3] = static_cast<uchar>(0x80 | (cp & 0x3F));
    return 4;
}

inline constexpr uchar kReplacement[3] = {0xEF, 0xBF, 0xBD}; // U+FFFD

// Length of the run of ASCII bytes at p (at most n), sixteen bytes at a time.
inline size_t ascii_run(const uchar *p, size_t n)
{
    size_t i = 0;
    while (n - i >= 16) {
        uint64_t a, b;
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, p + i + 8, 8);
        if ((a | b) & 0x8080808080808080ULL)
            break;
        i += 16;
    }
    while (i < n && p[i] < 0x80)
        ++i;
    return i;
}

enum class Utf8 { Valid, Incomplete, Invalid };

// Classifies the sequence starting at p[0] (a byte >= 0x80) with `avail`
// bytes available.  Valid: `len` is its length.  Invalid: `len` is the
// maximal subpart to replace by one U+FFFD (at least 1).  Incomplete: the
// available bytes are a proper prefix of a well-formed sequence (`len` of
// them), which is also the part to replace when no more bytes will come.
inline Utf8 utf8_sequence(const uchar *p, size_t avail, size_t &len)
{
    uchar c = p[0];
    size_t need;
    uchar lo = 0x80, hi = 0xBF; // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0)
            lo = 0xA0; // no overlong forms
        else if (c == 0xED)
            hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F; // nothing above U+10FFFF
    } else {
        len = 1;
        return Utf8::Invalid;
    }
    for (size_t i = 1; i < need; ++i) {
        if (i == avail) {
            len = i;
            return Utf8::Incomplete;
        }
        uchar b = p[i];
        bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) {
            len = i;
            return Utf8::Invalid;
        }
    }
    len = need;
    return Utf8::Valid;
}

// The code point of a sequence utf8_sequence found valid, `len` bytes long.
inline uint32_t utf8_code(const uchar *p, size_t len)
{
    uint32_t value = p[0] & (0xFF >> (len + 1));
    for (size_t i = 1; i < len; ++i)
        value = value << 6 | (p[i] & 0x3F);
    return value;
}

// The length of the character at p (n bytes available) in text already
// found well-formed.
inline size_t utf8_char_length(const uchar *p, size_t n)
{
    if (p[0] < 0x80)
        return 1;
    size_t len = 1;
    utf8_sequence(p, n, len);
    return len;
}

// True when all n bytes are well-formed UTF-8.
inline bool utf8_valid(const uchar *p, size_t n)
{
    size_t i = 0;
    while (i < n) {
        i += ascii_run(p + i, n - i);
        if (i == n)
            break;
        size_t len;
        if (utf8_sequence(p + i, n - i, len) != Utf8::Valid)
            return false;
        i += len;
    }
    return true;
}

} // namespace mox_internal

#endif
