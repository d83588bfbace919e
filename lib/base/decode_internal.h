// Building blocks shared by the decoders: where decoded bytes go (a heap
// string that grows, or a fixed staging area drained into the caller's
// callback), the byte tables, and UTF-8 sequence checking.
#ifndef MOX_DECODE_INTERNAL_H
#define MOX_DECODE_INTERNAL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/internal.h"
#include "mox.h"

namespace mox_internal {

using uchar = unsigned char;

// ---------------------------------------------------------------------------
// Output

// A heap string handed to the caller in the end (released with free).
// After a failed growth nothing more is stored and ok() stays false.
class HeapOut {
  public:
    HeapOut() = default;
    HeapOut(const HeapOut &) = delete;
    HeapOut &operator=(const HeapOut &) = delete;
    ~HeapOut() { std::free(data_); }

    // Room for at least `want` bytes; `got` tells how much there is.
    // NULL once memory ran out.
    uchar *space(size_t want, size_t &got)
    {
        if (cap_ - len_ < want + 1 && !grow(want))
            return nullptr;
        got = cap_ - len_ - 1; // one byte is kept for the terminator
        return data_ + len_;
    }
    void commit(size_t n) { len_ += n; }
    void put(const void *bytes, size_t n)
    {
        size_t got;
        uchar *dst = space(n, got);
        if (dst != nullptr && n != 0) {
            std::memcpy(dst, bytes, n);
            len_ += n;
        }
    }
    void put(uchar byte) { put(&byte, 1); }
    // Bytes that need not be copied now; a heap string copies anyway.
    void put_direct(const void *bytes, size_t n) { put(bytes, n); }
    bool ok() const { return ok_; }
    size_t length() const { return len_; }
    const uchar *data() const { return data_; }
    uchar *data() { return data_; }
    void truncate(size_t n) { len_ = n < len_ ? n : len_; }
    void fail() { ok_ = false; }

    // Makes sure there is a block (even for empty output) and terminates it.
    bool reserve(size_t n)
    {
        size_t got;
        return space(n, got) != nullptr;
    }

    // The NUL-terminated string, now the caller's; NULL when memory ran out.
    char *release(size_t *length)
    {
        if (!ok_ || !reserve(0))
            return nullptr;
        data_[len_] = '\0';
        if (length != nullptr)
            *length = len_;
        char *result = reinterpret_cast<char *>(data_);
        data_ = nullptr;
        len_ = cap_ = 0;
        return result;
    }

  private:
    bool grow(size_t want)
    {
        if (!ok_)
            return false;
        size_t need = len_ + want + 1;
        size_t cap = cap_ < 64 ? 64 : cap_;
        while (cap < need) {
            if (cap > SIZE_MAX / 2) {
                ok_ = false;
                return false;
            }
            cap *= 2;
        }
        void *block = mox_realloc(data_, cap);
        if (block == nullptr) {
            ok_ = false;
            return false;
        }
        data_ = static_cast<uchar *>(block);
        cap_ = cap;
        return true;
    }

    uchar *data_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
    bool ok_ = true;
};

// A fixed staging area inside a streaming decoder, drained into the
// caller's callback.  Once the callback asked to stop, nothing more is
// written and ok() stays false.
class StagedOut {
  public:
    static constexpr size_t kSize = 16384;
    static constexpr size_t kDirect = 2048; // spans this long are never copied

    StagedOut(mox_write_fn write, void *context) : write_(write), context_(context) {}

    uchar *space(size_t want, size_t &got)
    {
        if (kSize - used_ < want)
            flush();
        got = kSize - used_;
        return area_ + used_;
    }
    void commit(size_t n) { used_ += n; }
    void put(const void *bytes, size_t n)
    {
        while (n != 0) {
            if (used_ == kSize)
                flush();
            size_t step = kSize - used_ < n ? kSize - used_ : n;
            std::memcpy(area_ + used_, bytes, step);
            used_ += step;
            bytes = static_cast<const uchar *>(bytes) + step;
            n -= step;
        }
    }
    void put(uchar byte)
    {
        if (used_ == kSize)
            flush();
        area_[used_++] = byte;
    }
    // Spans of the caller's input go to the callback as they stand when
    // they are long or nothing is staged before them.
    void put_direct(const void *bytes, size_t n)
    {
        if (n == 0)
            return;
        if (n < kDirect && used_ != 0) {
            put(bytes, n);
            return;
        }
        flush();
        if (ok_ && write_ != nullptr && !write_(context_, static_cast<const char *>(bytes), n))
            ok_ = false;
    }
    void flush()
    {
        if (used_ != 0 && ok_ && write_ != nullptr &&
            !write_(context_, reinterpret_cast<const char *>(area_), used_))
            ok_ = false;
        used_ = 0;
    }
    bool ok() const { return ok_; }
    size_t used() const { return used_; }
    uchar *base() { return area_; }
    void set_used(size_t n) { used_ = n; }

  private:
    mox_write_fn write_;
    void *context_;
    size_t used_ = 0;
    bool ok_ = true;
    uchar area_[kSize]; // deliberately left uninitialised
};

// ---------------------------------------------------------------------------
// Byte tables

// 0..15 for a hex digit of either case, 0xFF for anything else.
inline constexpr std::array<uchar, 256> kHexDigit = [] {
    std::array<uchar, 256> table{};
    for (auto &v : table)
        v = 0xFF;
    for (int c = '0'; c <= '9'; ++c)
        table[c] = static_cast<uchar>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) {
        table[c] = static_cast<uchar>(c - 'a' + 10);
        table[c - 'a' + 'A'] = static_cast<uchar>(c - 'a' + 10);
    }
    return table;
}();
static_assert(kHexDigit['F'] == 15 && kHexDigit['f'] == 15 && kHexDigit['G'] == 0xFF);

inline bool is_hex(uchar c)
{
    return kHexDigit[c] != 0xFF;
}
inline uchar hex_pair(uchar high, uchar low)
{
    return static_cast<uchar>(kHexDigit[high] << 4 | kHexDigit[low]);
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

inline constexpr char kBase64Alphabet[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 symbol value, or 0xFF for a byte outside the alphabet.
inline constexpr std::array<uchar, 256> kBase64Value = [] {
    std::array<uchar, 256> table{};
    for (auto &v : table)
        v = 0xFF;
    for (int i = 0; i < 64; ++i)
        table[static_cast<uchar>(kBase64Alphabet[i])] = static_cast<uchar>(i);
    return table;
}();
static_assert(kBase64Value['A'] == 0 && kBase64Value['/'] == 63 && kBase64Value['='] == 0xFF);

// A group of four symbols becomes three bytes with four lookups ORed
// together: table k holds the bits symbol k contributes, already in place in
// the little-endian word whose low three bytes are the output.  A byte outside
// the alphabet sets bit 24 in any table, so one test rejects the group.
inline constexpr uint32_t kBase64Bad = 1u << 24;
using GroupTable = std::array<uint32_t, 256>;
inline constexpr std::array<GroupTable, 4> kBase64Group = [] {
    std::array<GroupTable, 4> t{};
    for (int c = 0; c < 256; ++c) {
        uint32_t v = kBase64Value[c];
        if (v == 0xFF) {
            for (auto &table : t)
                table[c] = kBase64Bad;
            continue;
        }
        t[0][c] = v << 2;
        t[1][c] = v >> 4 | (v & 15) << 12;
        t[2][c] = (v >> 2) << 8 | (v & 3) << 22;
        t[3][c] = v << 16;
    }
    return t;
}();
// "TWFu" is "Man".
static_assert((kBase64Group[0]['T'] | kBase64Group[1]['W'] | kBase64Group[2]['F'] |
               kBase64Group[3]['u']) == (uint32_t('M') | uint32_t('a') << 8 | uint32_t('n') << 16));

// White space and line breaks (is_blank and ascii_lower come from internal.h).
inline bool is_space(uchar c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// ---------------------------------------------------------------------------
// UTF-8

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

// Length of the run of ASCII bytes at p (at most n), eight bytes at a time.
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
// bytes available, following the well-formed byte ranges of the Unicode
// Standard (table 3-7).  Valid: `len` is its length.  Invalid: `len` is the
// maximal subpart to replace by one U+FFFD (at least 1).  Incomplete: the
// available bytes are a proper prefix of a well-formed sequence.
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
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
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

// windows-1252 bytes 0x80..0x9F; the five bytes the code page leaves
// unassigned map to the C1 control of the same value, as browsers do.
inline constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

inline uint32_t cp1252_char(uchar c)
{
    return (c >= 0x80 && c < 0xA0) ? kCp1252High[c - 0x80] : c;
}

} // namespace mox_internal

#endif
