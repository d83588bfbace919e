// Streaming base64 encoding (RFC 2045 section 6.8, RFC 4648 alphabet):
// lines of 76 characters (19 groups of 57 bytes), the last one shorter and
// ended by a line break too.  Whole lines are encoded straight from the
// input, two groups per 8-byte load; bytes of an unfinished group wait in
// held_ for the next feed.
#include <bit>
#include <cstdint>
#include <cstring>

#include "codec/base64_internal.h"
#include "codec/encoder_internal.h"

namespace mox_internal {

namespace {

constexpr size_t kGroupsPerLine = TransferEncoder::kLineMax / 4; // 19
constexpr size_t kLineBytes = kGroupsPerLine * 3;                // 57

inline uint64_t load_be64(const uchar *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    return v;
}

inline void put_pair(uchar *out, uint64_t index)
{
    std::memcpy(out, kBase64SymbolPairs[index & 4095].data(), 2);
}

// 57 bytes become 76 symbols: nine pairs of groups from 8-byte loads (the
// last load reads bytes 48 to 55 of the 57), then the nineteenth group.
inline void encode_line(const uchar *in, uchar *out)
{
    for (size_t i = 0; i < 9; ++i, in += 6, out += 8) {
        uint64_t v = load_be64(in);
        put_pair(out, v >> 52);
        put_pair(out + 2, v >> 40);
        put_pair(out + 4, v >> 28);
        put_pair(out + 6, v >> 16);
    }
    base64_encode_group(in, out);
}

} // namespace

void TransferEncoder::b64_feed(const uchar *p, size_t n)
{
    const uchar *end = p + n;
    // Complete the group held from the last feed.
    if (held_n_ != 0) {
        while (held_n_ < 3 && p < end)
            held_[held_n_++] = *p++;
        if (held_n_ < 3)
            return;
        uchar *start = space(4 + 2);
        base64_encode_group(held_, start);
        uchar *dst = start + 4;
        held_n_ = 0;
        column_ += 4;
        if (column_ == kLineMax) {
            dst = put_eol(dst);
            column_ = 0;
        }
        commit(static_cast<size_t>(dst - start));
    }
    for (;;) {
        // Groups up to the end of the line being written.
        if (column_ != 0) {
            size_t groups = (kLineMax - column_) / 4;
            if (static_cast<size_t>(end - p) / 3 < groups)
                groups = static_cast<size_t>(end - p) / 3;
            if (groups == 0)
                break;
            uchar *start = space(kLineMax + 2);
            uchar *dst = start;
            for (size_t g = 0; g < groups; ++g, p += 3, dst += 4)
                base64_encode_group(p, dst);
            column_ += groups * 4;
            if (column_ == kLineMax) {
                dst = put_eol(dst);
                column_ = 0;
            }
            commit(static_cast<size_t>(dst - start));
            if (column_ != 0)
                break; // fewer than three bytes left
        }
        // Whole lines, as many as fit the staging area at a time.
        const size_t line_out = kLineMax + (crlf_ ? 2 : 1);
        size_t lines = static_cast<size_t>(end - p) / kLineBytes;
        while (lines != 0) {
            uchar *dst = space(line_out * 16);
            size_t room = (kStageSize - used_) / line_out;
            size_t batch = lines < room ? lines : room;
            for (size_t i = 0; i < batch; ++i, p += kLineBytes) {
                encode_line(p, dst);
                dst = put_eol(dst + kLineMax);
            }
            commit(batch * line_out);
            lines -= batch;
            if (!ok_)
                return;
        }
        if (static_cast<size_t>(end - p) < 3)
            break;
        // A last partial line: its groups, with column_ == 0 on entry.
        size_t groups = static_cast<size_t>(end - p) / 3;
        uchar *dst = space(kLineMax);
        for (size_t g = 0; g < groups; ++g, p += 3, dst += 4)
            base64_encode_group(p, dst);
        commit(groups * 4);
        column_ = groups * 4;
        break;
    }
    while (p < end)
        held_[held_n_++] = *p++;
}

void TransferEncoder::b64_finish()
{
    uchar *dst = space(4 + 2);
    uchar *start = dst;
    if (held_n_ != 0) {
        // RFC 4648 section 4: one or two bytes left make a group padded
        // with "==" or "=".
        unsigned b0 = held_[0];
        unsigned b1 = held_n_ == 2 ? held_[1] : 0;
        dst[0] = static_cast<uchar>(kBase64Alphabet[b0 >> 2]);
        dst[1] = static_cast<uchar>(kBase64Alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        dst[2] = held_n_ == 2 ? static_cast<uchar>(kBase64Alphabet[(b1 & 15) << 2]) : '=';
        dst[3] = '=';
        dst += 4;
        column_ += 4;
    }
    if (column_ != 0)
        dst = put_eol(dst);
    commit(static_cast<size_t>(dst - start));
}

} // namespace mox_internal
