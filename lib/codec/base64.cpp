// Base64 (RFC 4648, standard alphabet, "=" padding): line-at-a-time decoding
// with a caller-owned table, and encoding into 72-character CR LF lines.
#include <cstdint>
#include <cstring>

#include "base/output.h"
#include "codec/base64_internal.h"
#include "mox.h"

using mox_internal::AppendSink;
using mox_internal::base64_encode_group;
using mox_internal::Base64Quad;
using mox_internal::kBase64Alphabet;

namespace {

constexpr const char *kAlphabet = kBase64Alphabet;

constexpr size_t kGroupsPerLine = 18; // 72 characters
constexpr size_t kLineBytes = kGroupsPerLine * 3;
constexpr size_t kLineChars = kGroupsPerLine * 4 + 2; // with CR LF

// How many complete groups the decoder's fast loop takes per sink reservation.
constexpr size_t kDecodeBatch = AppendSink::kSize / 3;

} // namespace

extern "C" void mox_base64_init(mox_base64_table *table)
{
    std::memset(table->valid, 0, sizeof table->valid);
    std::memset(table->digit, 0, sizeof table->digit);
    for (int i = 0; i < 64; ++i) {
        auto symbol = static_cast<unsigned char>(kAlphabet[i]);
        table->valid[symbol] = 1;
        table->digit[symbol] = static_cast<uint8_t>(i);
    }
}

extern "C" int mox_base64_decode(const mox_base64_table *table, mox_buffer *out, const char *text)
{
    const uint8_t *valid = table->valid;
    const uint8_t *digit = table->digit;
    auto p = reinterpret_cast<const unsigned char *>(text);
    AppendSink sink(out);
    Base64Quad quad;   // symbols of the unfinished group
    bool whole = true; // the text ended on a group boundary or at valid padding

    for (;;) {
        // The common case: four symbols with nothing between them.  NUL is
        // not a symbol, so each byte looked at here is known to lie within
        // the text once the one before it proved to be a symbol.
        while (quad.n == 0) {
            unsigned char *dst = sink.reserve(kDecodeBatch * 3);
            size_t done = 0;
            for (; done < kDecodeBatch; ++done, p += 4, dst += 3) {
                unsigned a = p[0];
                if (!valid[a])
                    break;
                unsigned b = p[1];
                if (!valid[b])
                    break;
                unsigned c = p[2];
                if (!valid[c])
                    break;
                unsigned d = p[3];
                if (!valid[d])
                    break;
                uint32_t v = uint32_t(digit[a]) << 18 | uint32_t(digit[b]) << 12 |
                             uint32_t(digit[c]) << 6 | digit[d];
                dst[0] = static_cast<unsigned char>(v >> 16);
                dst[1] = static_cast<unsigned char>(v >> 8);
                dst[2] = static_cast<unsigned char>(v);
            }
            sink.commit(done * 3);
            if (done < kDecodeBatch)
                break;
        }
        unsigned c = *p++;
        if (c == '\0') {
            // Symbols of an unfinished group are dropped.
            whole = quad.n == 0;
            break;
        }
        if (c == '=') {
            // The first "=" ends the text, whatever follows it.  Bits the
            // padding discards need not be zero.
            unsigned char two[2];
            whole = quad.n != 1;
            sink.put(two, quad.tail(two));
            break;
        }
        if (!valid[c])
            continue; // white space, line breaks and other bytes may stand anywhere
        unsigned char three[3];
        if (quad.add(digit[c], three))
            sink.put(three, 3);
    }
    // Output that could not be stored is a failure too: the caller would
    // otherwise take a shortened result for the whole one.
    bool stored = sink.flush();
    return whole && stored ? 1 : 0;
}

extern "C" int mox_base64_encode(mox_buffer *out, const mox_buffer *in)
{
    size_t length = static_cast<size_t>(in->length);
    if (length == 0)
        return 1;
    auto p = reinterpret_cast<const unsigned char *>(in->data);
    size_t rest = length % kLineBytes;
    size_t groups = rest / 3;
    size_t left = rest % 3;
    size_t tail = groups * 4 + (left == 0 ? 0 : groups == 0 ? 4 : 6);
    AppendSink sink(out);

    // Whole lines: 54 bytes become 72 characters and CR LF.
    for (size_t lines = length / kLineBytes; lines != 0; --lines) {
        unsigned char *dst = sink.reserve(kLineChars);
        for (size_t g = 0; g < kGroupsPerLine; ++g, p += 3, dst += 4)
            base64_encode_group(p, dst);
        dst[0] = '\r';
        dst[1] = '\n';
        sink.commit(kLineChars);
        if (!sink.ok())
            return 0;
    }

    // The last, shorter line: complete groups, then the padded group, which
    // is followed by a line break only when it shares its line with others.
    unsigned char *dst = sink.reserve(tail);
    unsigned char *start = dst;
    for (size_t g = 0; g < groups; ++g, p += 3, dst += 4)
        base64_encode_group(p, dst);
    if (left != 0) {
        unsigned b0 = p[0];
        unsigned b1 = left == 2 ? p[1] : 0;
        dst[0] = kAlphabet[b0 >> 2];
        dst[1] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        dst[2] = left == 2 ? kAlphabet[(b1 & 15) << 2] : '=';
        dst[3] = '=';
        dst += 4;
        if (groups != 0) {
            dst[0] = '\r';
            dst[1] = '\n';
            dst += 2;
        }
    }
    sink.commit(static_cast<size_t>(dst - start));
    return sink.flush() ? 1 : 0;
}
