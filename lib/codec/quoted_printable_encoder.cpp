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
// of a feed waits in held_ for the next.  Runs of bytes written as they
// stand are copied by a fast loop over a class table.
#include <array>
#include <cstdint>
#include <cstring>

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

} // namespace

size_t TransferEncoder::qp_run(const uchar *p, size_t n, bool last)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    const uchar *q = p;
    const uchar *end = p + n;
    while (q < end && ok_) {
        // Bytes written as they stand, as far as the line has room for
        // content before a soft break.  A "." or "F" starting a line is
        // left to the careful path.
        if (column_ < kSoftRoom && !(column_ == 0 && (*q == '.' || *q == 'F'))) {
            uchar *start = space(kLineMax);
            uchar *dst = start;
            size_t room = kSoftRoom - column_;
            const uchar *stop = static_cast<size_t>(end - q) < room ? end : q + room;
            while (q < stop) {
                const uchar c = *q;
                const uint8_t k = kQpClass[c];
                if (k == kPlain ||
                    (k == kSpace && q + 1 < end && !(text_ && (q[1] == '\n' || q[1] == '\r')))) {
                    *dst++ = c;
                    ++q;
                    continue;
                }
                break;
            }
            const size_t written = static_cast<size_t>(dst - start);
            commit(written);
            column_ += written;
            if (q == end)
                break;
        }

        // One byte (or a CR LF) with its neighbours looked at.
        const uchar c = *q;
        uchar *dst = space(16);
        if (text_ && (c == '\n' || c == '\r')) {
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
            const Next next = next_at(q + 1, end, last, text_);
            if (next == Next::More)
                break;
            escape = next == Next::Break || next == Next::End;
        } else if (column_ == 0 && c == '.') {
            const Next next = next_at(q + 1, end, last, text_);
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
                const Next next = next_at(q + 1, end, last, text_);
                if (next == Next::More)
                    break;
                fits = next == Next::Break;
            }
            if (!fits) {
                uchar *out = dst;
                *out++ = '=';
                commit(static_cast<size_t>(put_eol(out) - dst));
                column_ = 0;
                continue; // the same byte again, now at the start of a line
            }
        }
        if (escape) {
            dst[0] = '=';
            dst[1] = static_cast<uchar>(kHex[c >> 4]);
            dst[2] = static_cast<uchar>(kHex[c & 15]);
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
        dst[0] = '=';
        commit(static_cast<size_t>(put_eol(dst + 1) - dst));
    }
}

} // namespace mox_internal
