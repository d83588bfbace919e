// Streaming quoted-printable encoding (RFC 2045 section 6.7).
//
// Written as they stand: printable ASCII but "=", and white space that is
// not the last thing on its line.  Escaped as "=XX" in capitals (rule 1):
// "=", every other byte, white space before a line break or at the end of
// the input (rule 3), and two things a mail system on the way may change: a
// "." alone on a line (SMTP ends its data there) and the "F" of "From " at
// the start of a line (mbox files quote it).  With MOX_ENCODE_TEXT an LF or
// CR LF is a hard line break (rule 4) and a lone CR is escaped; without it
// CR and LF are escaped like any other byte, so the bytes come back exactly.
// Soft line breaks ("=" at the end, rule 5) keep every line to 76
// characters and never split an escape; a line followed by a hard break
// may use all 76.  An input that does not end in a hard break ends in a
// soft one, so the output always ends in a line break.
//
// A byte's encoding may depend on up to four bytes after it (the "rom " of
// "From ", or a CR LF after white space); what cannot be decided at the end
// of a feed waits in held_ (never more than four bytes) for the next.
// Most bytes go through a fast loop that needs no look beyond the next
// byte: runs of plain ones found 16 or 8 at a time, the others by a class
// table; the rest through a careful path, byte by byte.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/hex.h"
#include "codec/encoder_internal.h"

namespace mox_internal {

namespace {

using uchar = unsigned char;

enum : uint8_t { kPlain, kSpace, kEscape };

constexpr std::array<uint8_t, 256> kQpClass = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[static_cast<size_t>(c)] = c >= 33 && c <= 126 && c != '=' ? kPlain : kEscape;
    t[' '] = kSpace;
    t['\t'] = kSpace;
    return t;
}();

// Room for content on a line that a soft break ("=") ends.
constexpr size_t kSoftRoom = TransferEncoder::kLineMax - 1;

// What follows a byte.
enum class Next { More, Other, Break, End };

inline Next next_at(const uchar *r, const uchar *end, bool last, bool text)
{
    if (r == end)
        return last ? Next::End : Next::More;
    if (!text)
        return Next::Other;
    if (*r == '\n')
        return Next::Break;
    if (*r == '\r') {
        if (r + 1 == end)
            return last ? Next::Other : Next::More;
        return r[1] == '\n' ? Next::Break : Next::Other;
    }
    return Next::Other;
}

// The top bit set in each byte of the word w (read from memory) that is
// not printable ASCII or space, or is "=".  A byte below 0x20 borrows and
// one above 0x7E carries into its top bit or has it; the borrow or carry
// may mark a byte after it too, but never one before, so the first mark is
// exact.
inline uint64_t odd_bytes(uint64_t w)
{
    constexpr uint64_t ones = 0x0101010101010101, top = 0x8080808080808080;
    const uint64_t below = (w - ones * 0x20) & ~w & top;
    const uint64_t above = ((w + ones) | w) & top;
    const uint64_t eq = w ^ (ones * '=');
    const uint64_t equals = (eq - ones) & ~eq & top;
    return below | above | equals;
}

// Index in memory order of the first byte marked in odd_bytes' result.
inline size_t first_byte(uint64_t marks)
{
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<size_t>(std::countr_zero(marks)) / 8;
    else
        return static_cast<size_t>(std::countl_zero(marks)) / 8;
}

// How many of the 8 bytes at p are plain, up to the first that is not.
inline size_t plain_prefix8(const uchar *p)
{
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t odd = odd_bytes(w);
    return odd == 0 ? 8 : first_byte(odd);
}

// How many of the 16 bytes at p are plain (printable ASCII or space, no
// "="), up to the first that is not: with SSE2 (every x86-64) in one
// step, elsewhere as two words.
inline size_t plain_prefix16(const uchar *p)
{
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    // Signed: bytes from 0x80 up are negative, so not above 0x1F.
    const __m128i printable = _mm_andnot_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)), _mm_cmpeq_epi8(v, _mm_set1_epi8('='))),
        _mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)));
    const unsigned odd = ~static_cast<unsigned>(_mm_movemask_epi8(printable)) & 0xFFFF;
    return odd == 0 ? 16 : static_cast<size_t>(std::countr_zero(odd));
#else
    const size_t first = plain_prefix8(p);
    return first != 8 ? first : 8 + plain_prefix8(p + 8);
#endif
}

// How much output the fast loop writes before it hands its staging space
// back (room is kept for one more line after it).
constexpr size_t kFastChunk = 4096;

} // namespace

size_t TransferEncoder::qp_run(const uchar *p, size_t n, bool last)
{
    const uchar *q = p;
    const uchar *end = p + n;
    const bool text = text_; // (stores through dst could otherwise change it)
    while (q < end && ok_) {
        // The common case, with no look beyond the next byte: plain bytes,
        // escapes and LF line breaks while the line has room for them
        // before a soft break.  Everything else is left to the careful path
        // below: a "." or "F" starting a line, white space that may end
        // one, a CR, and whatever needs the last columns.
        {
            uchar *start = space(kFastChunk + 16);
            uchar *dst = start;
            uchar *const limit = start + kFastChunk; // room for a line more
            size_t col = column_;
            while (q < end && dst < limit) {
                // Sixteen (or, near the end of the line's room, eight)
                // bytes at a time: those before the first that is not plain
                // are taken, less a space just before a line break.
                const size_t room = kSoftRoom - col;
                if (room >= 8 && end - q > 16) {
                    const size_t block = room >= 16 ? 16 : 8;
                    size_t take = block == 16 ? plain_prefix16(q) : plain_prefix8(q);
                    if (take != 0 && q[take - 1] == ' ' && text &&
                        (q[take] == '\n' || q[take] == '\r'))
                        --take;
                    if (col == 0 && (*q == '.' || *q == 'F'))
                        take = 0;
                    std::memcpy(dst, q, 16);
                    dst += take;
                    q += take;
                    col += take;
                    if (take == block)
                        continue;
                }
                // A byte or escape that would pass column 75 may take the
                // 76th only when a hard break follows, which the next byte
                // tells unless it is a CR (or not there yet).
                const uchar c = *q;
                const uint8_t k = kQpClass[c];
                if (k == kPlain) {
                    if (col == 0 && (c == '.' || c == 'F'))
                        break;
                    if (col >= kSoftRoom) {
                        if (text && (q + 1 == end || q[1] == '\r'))
                            break;
                        if (!text || q[1] != '\n') {
                            dst = put_soft_break(dst);
                            col = 0;
                            continue; // the same byte, at the start of a line
                        }
                    }
                    *dst++ = c;
                    ++col;
                } else if (k == kSpace) {
                    if (col >= kSoftRoom || q + 1 == end ||
                        (text && (q[1] == '\n' || q[1] == '\r')))
                        break;
                    *dst++ = c;
                    ++col;
                } else if (text && c == '\n') {
                    dst = put_eol(dst);
                    col = 0;
                } else if (text && c == '\r') {
                    break;
                } else {
                    if (col + 3 > kSoftRoom) {
                        if (col + 3 == kLineMax && text && (q + 1 == end || q[1] == '\r'))
                            break;
                        if (col + 3 > kLineMax || !text || q[1] != '\n') {
                            dst = put_soft_break(dst);
                            col = 0;
                            continue;
                        }
                    }
                    dst[0] = '=';
                    std::memcpy(dst + 1, kHexPairs[c].data(), 2);
                    dst += 3;
                    col += 3;
                }
                ++q;
            }
            commit(static_cast<size_t>(dst - start));
            column_ = col;
            if (q == end)
                break;
            if (dst >= limit)
                continue;
        }

        // One byte (or a CR LF) with its neighbours looked at.
        const uchar c = *q;
        uchar *dst = space(16);
        if (text && (c == '\n' || c == '\r')) {
            size_t take = 0;
            if (c == '\n') {
                take = 1;
            } else if (q + 1 == end) {
                if (!last)
                    break;
            } else if (q[1] == '\n') {
                take = 2;
            }
            if (take != 0) {
                commit(static_cast<size_t>(put_eol(dst) - dst));
                column_ = 0;
                q += take;
                continue;
            }
            // A lone CR is escaped below.
        }
        bool escape = false;
        const uint8_t k = kQpClass[c];
        if (k == kEscape) {
            escape = true;
        } else if (k == kSpace) {
            const Next next = next_at(q + 1, end, last, text);
            if (next == Next::More)
                break;
            escape = next == Next::Break || next == Next::End;
        } else if (column_ == 0 && c == '.') {
            const Next next = next_at(q + 1, end, last, text);
            if (next == Next::More)
                break;
            escape = next == Next::Break;
        } else if (column_ == 0 && c == 'F') {
            if (end - q < 5) {
                if (!last)
                    break;
            } else {
                escape = std::memcmp(q + 1, "rom ", 4) == 0;
            }
        }
        const size_t width = escape ? 3 : 1;
        if (column_ + width > kSoftRoom) {
            // The last thing on a line that a hard break ends may take the
            // 76th column; anything else goes after a soft break.
            bool fits = false;
            if (column_ + width == kLineMax) {
                const Next next = next_at(q + 1, end, last, text);
                if (next == Next::More)
                    break;
                fits = next == Next::Break;
            }
            if (!fits) {
                commit(static_cast<size_t>(put_soft_break(dst) - dst));
                column_ = 0;
                continue; // the same byte again, now at the start of a line
            }
        }
        if (escape) {
            dst[0] = '=';
            std::memcpy(dst + 1, kHexPairs[c].data(), 2);
        } else {
            dst[0] = c;
        }
        commit(width);
        column_ += width;
        ++q;
    }
    return static_cast<size_t>(q - p);
}

void TransferEncoder::qp_feed(const uchar *p, size_t n)
{
    if (held_n_ != 0) {
        // The held bytes, with enough of the new ones to decide them (no
        // decision looks further than four bytes ahead).
        uchar joined[sizeof held_ + 8];
        const size_t extra = n < 8 ? n : 8;
        std::memcpy(joined, held_, held_n_);
        std::memcpy(joined + held_n_, p, extra);
        const size_t total = held_n_ + extra;
        const size_t done = qp_run(joined, total, false);
        if (!ok_)
            return; // stopped for good: nothing more is encoded
        if (done < held_n_) {
            // Still undecided: then all of p is in `joined`.
            held_n_ = total - done;
            std::memmove(held_, joined + done, held_n_);
            return;
        }
        p += done - held_n_;
        n -= done - held_n_;
        held_n_ = 0;
    }
    const size_t done = qp_run(p, n, false);
    if (!ok_)
        return;
    held_n_ = n - done;
    std::memcpy(held_, p + done, held_n_);
}

void TransferEncoder::qp_finish()
{
    if (held_n_ != 0) {
        qp_run(held_, held_n_, true);
        held_n_ = 0;
    }
    if (column_ != 0) {
        uchar *dst = space(3);
        commit(static_cast<size_t>(put_soft_break(dst) - dst));
    }
}

} // namespace mox_internal
