// JSON text for the records: see json_writer.h for the rules.
#include "record/json_writer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/alloc.h"
#include "base/hex.h"
#include "base/scan.h"
#include "base/utf8.h"

namespace mox_internal {

namespace {

// ASCII bytes that are copied as they are: printable, not '"' or '\'.
constexpr std::array<uint8_t, 256> make_plain()
{
    std::array<uint8_t, 256> table{};
    for (int c = 0x20; c < 0x7f; ++c)
        table[c] = c != '"' && c != '\\';
    return table;
}
constexpr auto kPlain = make_plain();
static_assert(kPlain['a'] && !kPlain['"'] && !kPlain['\\'] && !kPlain[0x7f] && !kPlain[0x1f]);

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

constexpr uint64_t has_zero_byte(uint64_t v)
{
    return (v - kOnes) & ~v & kHighs;
}

// Eight bytes all of which kPlain copies (exact, not approximate: every
// test below is exact for bytes under 0x80).
inline bool plain8(const unsigned char *p)
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if (w & kHighs)
        return false;
    const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
    return (below_space | has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\')) |
            has_zero_byte(w ^ (kOnes * 0x7f))) == 0;
}

#ifdef MOX_SCAN_VECTOR
// Of sixteen bytes, a bit for each that kPlain does not copy: below a space
// or from 0x80 up (both below 0x20 compared as signed bytes), the quote,
// the backslash and DEL.
inline unsigned not_plain16(const unsigned char *p)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, quote), _mm_or_si128(backslash, del))));
}
#endif

// A well-formed UTF-8 sequence of two to four bytes at p: its length, with
// *code set.  Otherwise 0, with *skip the length of the maximal ill-formed
// subpart to replace by one U+FFFD (at least 1).
size_t decode(const unsigned char *p, const unsigned char *end, uint32_t *code, size_t *skip)
{
    size_t len;
    if (utf8_sequence(p, static_cast<size_t>(end - p), len) != Utf8::Valid) {
        *skip = len;
        return 0;
    }
    *code = utf8_code(p, len);
    return len;
}

} // namespace

bool JsonWriter::reserve(size_t n)
{
    if (!ok_)
        return false;
    uint64_t need;
    if (__builtin_add_overflow(out_->length, n, &need)) {
        ok_ = false;
        return false;
    }
    if (out_->data != nullptr && need <= out_->capacity)
        return true;
    uint64_t capacity = out_->capacity + out_->capacity / 2;
    if (capacity < need)
        capacity = need;
    if (capacity < 256)
        capacity = 256;
    if (capacity >= PTRDIFF_MAX) {
        ok_ = false;
        return false;
    }
    char *data = static_cast<char *>(mox_realloc(out_->data, static_cast<size_t>(capacity + 1)));
    if (data == nullptr) {
        ok_ = false;
        return false;
    }
    out_->data = data;
    out_->capacity = capacity;
    return true;
}

void JsonWriter::put_growing(const void *bytes, size_t n)
{
    if (n == 0 || !reserve(n))
        return;
    std::memcpy(out_->data + out_->length, bytes, n);
    out_->length += n;
    out_->data[out_->length] = '\0';
}

void JsonWriter::separate()
{
    if (comma_)
        put(',');
    comma_ = false;
}

void JsonWriter::open(char bracket)
{
    separate();
    put(bracket);
}

void JsonWriter::close(char bracket)
{
    put(bracket);
    comma_ = true;
}

void JsonWriter::key(std::string_view name)
{
    separate();
    escaped(name);
    put(':');
}

void JsonWriter::plain_key(std::string_view name)
{
    assert(std::all_of(
        name.begin(), name.end(), [](char c) { return kPlain[static_cast<unsigned char>(c)]; }));
    separate();
    if (!reserve(name.size() + 3))
        return;
    char *w = out_->data + out_->length;
    w[0] = '"';
    const size_t n = name.size();
    // The record's names are short: two fixed-size copies, which may
    // overlap, in place of a call.
    if (n > 16) {
        std::memcpy(w + 1, name.data(), n);
    } else if (n >= 8) {
        std::memcpy(w + 1, name.data(), 8);
        std::memcpy(w + 1 + n - 8, name.data() + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(w + 1, name.data(), 4);
        std::memcpy(w + 1 + n - 4, name.data() + n - 4, 4);
    } else {
        for (size_t i = 0; i < n; ++i)
            w[1 + i] = name[i];
    }
    w[name.size() + 1] = '"';
    w[name.size() + 2] = ':';
    out_->length += name.size() + 3;
    out_->data[out_->length] = '\0';
}

void JsonWriter::string(std::string_view bytes)
{
    separate();
    escaped(bytes);
    comma_ = true;
}

void JsonWriter::string(const char *text)
{
    if (text == nullptr)
        null();
    else
        string(std::string_view(text));
}

void JsonWriter::number(int64_t value)
{
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    separate();
    put(text, static_cast<size_t>(result.ptr - text));
    comma_ = true;
}

void JsonWriter::number(uint64_t value)
{
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    separate();
    put(text, static_cast<size_t>(result.ptr - text));
    comma_ = true;
}

void JsonWriter::number(double value)
{
    if (!std::isfinite(value)) {
        null();
        return;
    }
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    separate();
    put(text, static_cast<size_t>(result.ptr - text));
    comma_ = true;
}

void JsonWriter::boolean(bool value)
{
    separate();
    put(value ? "true" : "false", value ? 4 : 5);
    comma_ = true;
}

void JsonWriter::null()
{
    separate();
    put("null", 4);
    comma_ = true;
}

void JsonWriter::raw(std::string_view bytes)
{
    put(bytes.data(), bytes.size());
    comma_ = false;
}

void JsonWriter::escaped(std::string_view bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    put('"');
    while (p != end && ok_) {
        // The longest run that is copied unchanged: plain ASCII (eight bytes
        // at a time where it can) and well-formed UTF-8 needing no escape.
        const unsigned char *run = p;
        uint32_t code = 0;
        size_t skip = 0;
        size_t n = 0;
        while (p != end) {
#ifdef MOX_SCAN_VECTOR
            // Sixteen at a time up to the first byte that is not plain,
            // from an ASCII byte (text in another script goes character by
            // character below).
            if (end - p >= 16 && *p < 0x80) {
                const unsigned stop = not_plain16(p);
                if (stop == 0) {
                    p += 16;
                    continue;
                }
                p += __builtin_ctz(stop);
            }
#endif
            if (end - p >= 8 && plain8(p)) {
                p += 8;
            } else if (kPlain[*p]) {
                ++p;
            } else if (end - p >= 2 && *p >= 0xc3 && *p <= 0xdf && (p[1] & 0xc0) == 0x80) {
                p += 2; // U+00C0..U+07FF: the common two-byte case, no escape
            } else if (end - p >= 3 && *p >= 0xe1 && *p <= 0xef && *p != 0xed && *p != 0xe2 &&
                       (p[1] & 0xc0) == 0x80 && (p[2] & 0xc0) == 0x80) {
                p += 3; // no overlong form, surrogate or U+2028/U+2029 here
            } else if (*p >= 0x80 && (n = decode(p, end, &code, &skip)) != 0 && code > 0x9f &&
                       code != 0x2028 && code != 0x2029) {
                p += n;
            } else {
                break;
            }
        }
        put(run, static_cast<size_t>(p - run));
        if (p == end)
            break;

        const unsigned char c = *p;
        if (c < 0x80) {
            n = 1;
            code = c;
        }
        // Here n is 0 for an ill-formed subpart, else the length of the
        // character at p, which needs escaping.
        if (n == 0) {
            put("\xef\xbf\xbd", 3); // U+FFFD
            p += skip;
            continue;
        }
        p += n;
        if (code == '"' || code == '\\') {
            const char pair[2] = {'\\', static_cast<char>(code)};
            put(pair, 2);
        } else if (code == '\n') {
            put("\\n", 2);
        } else if (code == '\r') {
            put("\\r", 2);
        } else if (code == '\t') {
            put("\\t", 2);
        } else {
            const char text[6] = {'\\',
                                  'u',
                                  kHexLower[(code >> 12) & 0xf],
                                  kHexLower[(code >> 8) & 0xf],
                                  kHexLower[(code >> 4) & 0xf],
                                  kHexLower[code & 0xf]};
            put(text, 6);
        }
    }
    put('"');
}

} // namespace mox_internal
