// Uuencode: the "begin MODE NAME" and "end" lines, and the decoder the
// streaming transfer decoder runs for MOX_ENC_UUENCODE.
//
// Each line of data starts with a character telling how many bytes it
// holds; then every four characters make three bytes, six bits each.  A
// character c is worth (c - 32) & 63: " " .. "_" are 0 .. 63, and "`"
// stands for 0 too, since encoders write it in place of the space that
// mail transports strip from line ends.  Encoders write 45 bytes a line,
// "M" and 60 characters; a fast loop takes such lines whole from the input
// and leaves everything else to the line-by-line path.
//
// Broken mail is read the way mail readers read it: a line is decoded as
// far as its characters go, text around the data is skipped, and the
// damage is reported (MOX_DECODE_DAMAGED) rather than refused.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/internal.h"
#include "codec/base64_internal.h"
#include "codec/uudecode_internal.h"
#include "mox.h"

using namespace mox_internal;

namespace {

constexpr uchar kNoValue = 0xFF;

// A character's value, or kNoValue outside " " .. "`".
constexpr std::array<uchar, 256> kUuValue = [] {
    std::array<uchar, 256> table{};
    for (auto &v : table)
        v = kNoValue;
    for (int c = ' '; c <= '`'; ++c)
        table[c] = static_cast<uchar>((c - 32) & 63);
    return table;
}();
static_assert(kUuValue[' '] == 0 && kUuValue['`'] == 0 && kUuValue['_'] == 63 &&
              kUuValue['a'] == kNoValue);

// A group of four characters becomes three bytes with four lookups ORed
// together, as base64 groups do (the same bits in the same places, only
// the values differ); kBad in any of them rejects the group.
constexpr uint32_t kBad = kBase64Bad;
constexpr std::array<Base64GroupTable, 4> kUuGroup = group_tables(kUuValue);

inline uint32_t uu_group(const uchar *p)
{
    return kUuGroup[0][p[0]] | kUuGroup[1][p[1]] | kUuGroup[2][p[2]] | kUuGroup[3][p[3]];
}
// "0V%T" is "Cat".
static_assert((kUuGroup[0]['0'] | kUuGroup[1]['V'] | kUuGroup[2]['%'] | kUuGroup[3]['T']) ==
              (uint32_t('C') | uint32_t('a') << 8 | uint32_t('t') << 16));

// The line without trailing blanks, CR and LF.
size_t trimmed(const uchar *p, size_t n)
{
    while (n != 0 &&
           (is_blank(static_cast<char>(p[n - 1])) || p[n - 1] == '\r' || p[n - 1] == '\n'))
        --n;
    return n;
}

// The bytes of a line's data: the n characters after its count, of which
// those that `count` bytes need are read.  Returns how many bytes came out
// into dst (room for 66): `count`, or fewer when a character outside the
// alphabet or the end of the line came first.  Characters past the needed
// ones (padding of the last group, a check character some encoders add)
// are ignored.
size_t decode_data(const uchar *p, size_t n, size_t count, uchar *dst)
{
    const size_t need = (count * 4 + 2) / 3;
    const size_t have = std::min(n, need);
    size_t chars = 0, bytes = 0;
    while (have - chars >= 4) {
        const uint32_t w = uu_group(p + chars);
        if (w & kBad)
            break;
        base64_store3(dst + bytes, w);
        bytes += 3;
        chars += 4;
    }
    // The last, partial group, or the group holding a bad character.
    uint32_t acc = 0;
    unsigned k = 0;
    for (; chars < have && kUuValue[p[chars]] != kNoValue; ++chars) {
        acc = acc << 6 | kUuValue[p[chars]];
        if (++k == 4) {
            dst[bytes++] = static_cast<uchar>(acc >> 16);
            dst[bytes++] = static_cast<uchar>(acc >> 8);
            dst[bytes++] = static_cast<uchar>(acc);
            acc = 0;
            k = 0;
        }
    }
    if (k == 2) {
        dst[bytes++] = static_cast<uchar>(acc >> 4);
    } else if (k == 3) {
        dst[bytes++] = static_cast<uchar>(acc >> 10);
        dst[bytes++] = static_cast<uchar>(acc >> 2);
    }
    return std::min(bytes, count);
}

bool is_begin(const uchar *p, size_t n)
{
    return mox_uu_begin_line(reinterpret_cast<const char *>(p), n, nullptr, nullptr, nullptr);
}

bool is_end(const uchar *p, size_t n)
{
    return mox_uu_end_line(reinterpret_cast<const char *>(p), n);
}

// One whole line without its LF: the first kUuLineMax bytes of it when
// `overlong`.
void uu_line(UuDecoder &u, StagedOut &out, int &flags, const uchar *p, size_t n, bool overlong)
{
    using Where = UuDecoder::Where;
    if (!overlong && n != 0 && p[n - 1] == '\r')
        --n;
    if (u.where == Where::Seek) {
        if (!overlong && is_begin(p, n)) {
            u.where = Where::Body;
            u.began = true;
        }
        return;
    }
    if (!overlong && is_begin(p, n)) {
        flags |= MOX_DECODE_DAMAGED; // the file before has no "end"
        u.where = Where::Body;
        return;
    }
    if (!overlong && is_end(p, n)) {
        // Also without the line of count 0 before it: nothing is missing.
        u.where = Where::Seek;
        return;
    }
    if (u.where == Where::AfterBody)
        return; // stray text before "end"
    // An empty line is a line of count 0 whose blank was stripped.
    const uchar count = n == 0 ? 0 : kUuValue[p[0]];
    if (count == kNoValue) {
        flags |= MOX_DECODE_DAMAGED; // not a line of data
        return;
    }
    if (count == 0) {
        u.where = Where::AfterBody;
        return;
    }
    uchar bytes[66];
    const size_t got = decode_data(p + 1, n - 1, count, bytes);
    out.put(bytes, got);
    if (got < count || overlong)
        flags |= MOX_DECODE_DAMAGED;
}

// Whole "M" lines (45 bytes, 60 characters, LF or CR LF) straight from the
// input into the output area; stops at the first other line, at a line
// with a character outside the alphabet and where the input ends.
const uchar *m_lines(StagedOut &out, const uchar *p, const uchar *end)
{
    for (;;) {
        size_t got;
        uchar *const start = out.space(256, got);
        uchar *dst = start;
        uchar *const limit = start + got - 48; // a line writes 46 bytes
        while (dst <= limit && end - p >= 62 && p[0] == 'M') {
            size_t length;
            if (p[61] == '\n')
                length = 62;
            else if (p[61] == '\r' && end - p >= 63 && p[62] == '\n')
                length = 63;
            else
                break;
            uint32_t bad = 0;
            for (int i = 0; i < 15; ++i) {
                const uint32_t w = uu_group(p + 1 + 4 * i);
                bad |= w;
                base64_store3(dst + 3 * i, w);
            }
            if (bad & kBad)
                break; // what was stored is overwritten or never committed
            dst += 45;
            p += length;
        }
        out.commit(static_cast<size_t>(dst - start));
        if (dst <= limit || !out.ok())
            return p; // stopped by the input, not by the output area
    }
}

} // namespace

namespace mox_internal {

void uu_reset(UuDecoder &u)
{
    u.where = UuDecoder::Where::Seek;
    u.began = false;
    u.overlong = false;
    u.held = 0;
}

void uu_feed(UuDecoder &u, StagedOut &out, int &flags, const uchar *p, const uchar *end)
{
    while (p < end && out.ok()) {
        if (u.held == 0 && !u.overlong) {
            // Lines whole in the input are read where they stand.
            if (u.where == UuDecoder::Where::Body) {
                p = m_lines(out, p, end);
                if (p == end)
                    break;
            }
            const auto *lf = static_cast<const uchar *>(std::memchr(p, '\n', end - p));
            if (lf != nullptr) {
                const size_t n = static_cast<size_t>(lf - p);
                uu_line(u, out, flags, p, std::min(n, kUuLineMax), n > kUuLineMax);
                p = lf + 1;
                continue;
            }
        }
        // A line cut by the end of the input is kept (its first kUuLineMax
        // bytes) until its LF comes.
        const auto *lf = static_cast<const uchar *>(std::memchr(p, '\n', end - p));
        const uchar *stop = lf != nullptr ? lf : end;
        const size_t n = static_cast<size_t>(stop - p);
        const size_t room = kUuLineMax - u.held;
        if (n > room)
            u.overlong = true;
        std::memcpy(u.line + u.held, p, std::min(n, room));
        u.held += std::min(n, room);
        if (lf == nullptr)
            return;
        uu_line(u, out, flags, u.line, u.held, u.overlong);
        u.held = 0;
        u.overlong = false;
        p = lf + 1;
    }
}

void uu_finish(UuDecoder &u, StagedOut &out, int &flags)
{
    if (u.held != 0 || u.overlong)
        uu_line(u, out, flags, u.line, u.held, u.overlong); // the last line has no break
    if (!u.began || u.where != UuDecoder::Where::Seek)
        flags |= MOX_DECODE_DAMAGED; // no "begin" at all, or no "end" after it
    uu_reset(u);
}

} // namespace mox_internal

extern "C" int mox_uu_begin_line(const char *line, size_t length, uint32_t *mode, const char **name,
                                 size_t *name_length)
{
    if (line == nullptr)
        return 0;
    const auto *p = reinterpret_cast<const uchar *>(line);
    const size_t n = trimmed(p, length);
    if (n < 6 || std::memcmp(p, "begin", 5) != 0 || !is_blank(line[5]))
        return 0;
    size_t i = 5;
    while (i < n && is_blank(line[i]))
        ++i;
    const size_t digits_at = i;
    uint32_t value = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '7' && i - digits_at < 5; ++i)
        value = value * 8 + (p[i] - '0');
    const size_t digits = i - digits_at;
    if (digits < 3 || digits > 4 || i == n || !is_blank(line[i]))
        return 0;
    while (i < n && is_blank(line[i]))
        ++i;
    if (i == n)
        return 0; // no name
    if (mode != nullptr)
        *mode = value;
    if (name != nullptr)
        *name = line + i;
    if (name_length != nullptr)
        *name_length = n - i;
    return 1;
}

extern "C" int mox_uu_end_line(const char *line, size_t length)
{
    if (line == nullptr)
        return 0;
    return trimmed(reinterpret_cast<const uchar *>(line), length) == 3 &&
                   std::memcmp(line, "end", 3) == 0
               ? 1
               : 0;
}
