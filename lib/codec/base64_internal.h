// Base64 (RFC 4648 section 4): the alphabet and the encoding and decoding
// cores shared by the line codec (base64.cpp), the streaming transfer
// decoder and encoder and RFC 2047 B words.  What each does with white
// space, stray bytes, padding and lines is its own policy; how bytes become
// symbols and symbols bytes is decided here only.
#ifndef MOX_BASE64_INTERNAL_H
#define MOX_BASE64_INTERNAL_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mox_internal {

using uchar = unsigned char;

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

// Encoding: the symbols of every 12-bit value, two characters each, so that
// a group of three bytes is encoded with two lookups (one table of 8 KB,
// shared by the line codec and the streaming encoder).
using Base64SymbolPair = std::array<char, 2>;
inline constexpr std::array<Base64SymbolPair, 4096> kBase64SymbolPairs = [] {
    std::array<Base64SymbolPair, 4096> pairs{};
    for (size_t i = 0; i < pairs.size(); ++i)
        pairs[i] = {kBase64Alphabet[i >> 6], kBase64Alphabet[i & 63]};
    return pairs;
}();

// Three bytes at in become four symbols at out.
inline void base64_encode_group(const uchar *in, uchar *out)
{
    uint32_t v = uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
    std::memcpy(out, kBase64SymbolPairs[v >> 12].data(), 2);
    std::memcpy(out + 2, kBase64SymbolPairs[v & 4095].data(), 2);
}

// A group of four symbols becomes three bytes with four lookups ORed
// together: table k holds the bits symbol k contributes, already in place in
// the little-endian word whose low three bytes are the output.  A byte outside
// the alphabet sets bit 24 in any table, so one test rejects the group.
// Uuencode groups are built the same way from their own values.
inline constexpr uint32_t kBase64Bad = 1u << 24;
using Base64GroupTable = std::array<uint32_t, 256>;
constexpr std::array<Base64GroupTable, 4> group_tables(const std::array<uchar, 256> &values)
{
    std::array<Base64GroupTable, 4> t{};
    for (int c = 0; c < 256; ++c) {
        const uint32_t v = values[static_cast<size_t>(c)];
        if (v == 0xFF) {
            for (auto &table : t)
                table[static_cast<size_t>(c)] = kBase64Bad;
            continue;
        }
        t[0][static_cast<size_t>(c)] = v << 2;
        t[1][static_cast<size_t>(c)] = v >> 4 | (v & 15) << 12;
        t[2][static_cast<size_t>(c)] = (v >> 2) << 8 | (v & 3) << 22;
        t[3][static_cast<size_t>(c)] = v << 16;
    }
    return t;
}
inline constexpr std::array<Base64GroupTable, 4> kBase64Group = group_tables(kBase64Value);
// "TWFu" is "Man".
static_assert((kBase64Group[0]['T'] | kBase64Group[1]['W'] | kBase64Group[2]['F'] |
               kBase64Group[3]['u']) == (uint32_t('M') | uint32_t('a') << 8 | uint32_t('n') << 16));

inline void base64_store3(uchar *dst, uint32_t w)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(dst, &w, 4); // the fourth byte is overwritten by the next group
    } else {
        dst[0] = static_cast<uchar>(w);
        dst[1] = static_cast<uchar>(w >> 8);
        dst[2] = static_cast<uchar>(w >> 16);
    }
}

// Decodes up to `groups` groups of four symbols from p into dst, stopping
// before the first group that holds a byte outside the alphabet; returns
// how many were decoded.  dst needs room for 3 * groups + 1 bytes.
inline size_t base64_groups(const uchar *p, size_t groups, uchar *dst)
{
    const auto &t0 = kBase64Group[0], &t1 = kBase64Group[1], &t2 = kBase64Group[2],
               &t3 = kBase64Group[3];
    size_t done = 0;
    while (groups - done >= 2) {
        uint32_t w1 = t0[p[0]] | t1[p[1]] | t2[p[2]] | t3[p[3]];
        uint32_t w2 = t0[p[4]] | t1[p[5]] | t2[p[6]] | t3[p[7]];
        if ((w1 | w2) & kBase64Bad)
            break;
        base64_store3(dst, w1);
        base64_store3(dst + 3, w2);
        dst += 6;
        p += 8;
        done += 2;
    }
    if (groups - done >= 1) {
        uint32_t w = t0[p[0]] | t1[p[1]] | t2[p[2]] | t3[p[3]];
        if (!(w & kBase64Bad)) {
            base64_store3(dst, w);
            ++done;
        }
    }
    return done;
}

// Symbols gathered one at a time, where input is not whole groups.
struct Base64Quad {
    uint32_t acc = 0; // six bits a symbol
    unsigned n = 0;   // how many

    // Adds a symbol's value; true when it completed a group, whose three
    // bytes are then in `three` (and the quad empty again).
    bool add(unsigned value, uchar *three)
    {
        acc = acc << 6 | value;
        if (++n != 4)
            return false;
        three[0] = static_cast<uchar>(acc >> 16);
        three[1] = static_cast<uchar>(acc >> 8);
        three[2] = static_cast<uchar>(acc);
        clear();
        return true;
    }
    // The bytes of an unfinished group (padded, or cut by the end): n
    // symbols make n - 1 bytes, the bits beyond need not be zero; a lone
    // symbol makes none.  Returns how many were written to dst (up to 2).
    size_t tail(uchar *dst) const
    {
        if (n == 2) {
            dst[0] = static_cast<uchar>(acc >> 4);
            return 1;
        }
        if (n == 3) {
            dst[0] = static_cast<uchar>(acc >> 10);
            dst[1] = static_cast<uchar>(acc >> 2);
            return 2;
        }
        return 0;
    }
    void clear()
    {
        acc = 0;
        n = 0;
    }
};

} // namespace mox_internal

#endif
