// RFC 2047 encoded words in UTF-8, B or Q, as the writer puts them out.
#include "base/hex.h"
#include "base/utf8.h"
#include "codec/base64_internal.h"
#include "write/field_build.h"

namespace mox_internal {

namespace {

constexpr size_t kOverhead = 12; // "=?utf-8?q?" and "?="
// Room for the longest character in either encoding: four bytes are
// twelve Q characters or eight of base64.
constexpr size_t kLeastText = 12;

// The bytes Q may leave as they stand (RFC 2047 section 4.2, and section
// 5(3) in a phrase); a space is written "_".
bool q_literal(uchar c, bool phrase)
{
    if (phrase)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '!' || c == '*' || c == '+' || c == '-' || c == '/';
    return c > 32 && c < 127 && c != '=' && c != '?' && c != '_';
}

size_t q_cost(uchar c, bool phrase)
{
    return c == ' ' || q_literal(c, phrase) ? 1 : 3;
}

size_t put_b(char *dst, const uchar *p, size_t n)
{
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = static_cast<uint32_t>(p[i]) << 16;
        if (i + 1 < n)
            v |= static_cast<uint32_t>(p[i + 1]) << 8;
        if (i + 2 < n)
            v |= p[i + 2];
        dst[o++] = kBase64Alphabet[v >> 18 & 63];
        dst[o++] = kBase64Alphabet[v >> 12 & 63];
        dst[o++] = i + 1 < n ? kBase64Alphabet[v >> 6 & 63] : '=';
        dst[o++] = i + 2 < n ? kBase64Alphabet[v & 63] : '=';
    }
    return o;
}

size_t put_q(char *dst, const uchar *p, size_t n, bool phrase)
{
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        uchar c = p[i];
        if (c == ' ') {
            dst[o++] = '_';
        } else if (q_literal(c, phrase)) {
            dst[o++] = static_cast<char>(c);
        } else {
            o += put_hex_escape(dst + o, '=', c);
        }
    }
    return o;
}

} // namespace

bool needs_encoding(const uchar *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < 33 || p[i] > 126)
            return true;
        if (p[i] == '=' && i + 1 < n && p[i + 1] == '?')
            return true;
    }
    return false;
}

void encoded_words(FieldLine &line, Span ws, Span open, const uchar *text, size_t n, bool phrase,
                   Span close)
{
    // One choice for the whole run, as the shorter of the two for it.
    size_t q = 0;
    for (size_t i = 0; i < n; ++i)
        q += q_cost(text[i], phrase);
    const bool use_q = q <= (n + 2) / 3 * 4;

    char word[kWordMax + 1];
    size_t i = 0;
    bool first = true;
    // GMime (3.2) joins the base64 of adjacent B words before decoding it
    // and stops at the first "=" pad, losing the words after it.  So a B
    // word followed by another ends on a multiple of three bytes where a
    // character boundary allows it; where none does, the next word is Q.
    bool next_q = false;
    while (i < n && line.code() == MOX_WRITER_OK) {
        const Span sep = first ? ws : Span{" ", 1};
        const size_t glued = (first ? open.n : 0) + close.n;
        size_t width = line.room(sep.n, glued + kOverhead + kLeastText);
        width = width - glued < kWordMax ? width - glued : kWordMax;
        const size_t cap = width - kOverhead; // encoded text of this word
        const bool q_word = use_q || next_q;
        next_q = false;
        // As many whole characters as the encoded text holds.
        size_t take = 0, cost = 0, aligned = 0;
        size_t spaced = 0, spaced_aligned = 0; // ends after a space of the text
        while (i + take < n) {
            const size_t len = utf8_char_length(text + i + take, n - i - take);
            size_t more = 0;
            if (q_word) {
                for (size_t k = 0; k < len; ++k)
                    more += q_cost(text[i + take + k], phrase);
                if (cost + more > cap)
                    break;
                cost += more;
            } else if ((take + len + 2) / 3 * 4 > cap) {
                break;
            }
            take += len;
            if (take % 3 == 0)
                aligned = take;
            if (text[i + take - 1] == ' ') {
                spaced = take;
                if (take % 3 == 0)
                    spaced_aligned = take;
            }
        }
        // A name split between words is split after a space of its own:
        // Python's email package keeps the white space between encoded
        // words of a display name (RFC 2047 section 6.2 drops it), so it
        // reads one space more there rather than one inside a word.
        if (phrase && i + take < n && spaced != 0) {
            take = !q_word && spaced_aligned != 0 ? spaced_aligned : spaced;
            aligned = take % 3 == 0 ? take : 0;
        }
        if (!q_word && i + take < n && take % 3 != 0) {
            if (aligned != 0)
                take = aligned;
            else
                next_q = true;
        }
        std::memcpy(word, q_word ? "=?utf-8?q?" : "=?utf-8?b?", 10);
        size_t o = 10;
        o += q_word ? put_q(word + o, text + i, take, phrase) : put_b(word + o, text + i, take);
        word[o++] = '?';
        word[o++] = '=';
        i += take;
        line.item(sep, first ? open : Span{}, Span{word, o}, i == n ? close : Span{});
        first = false;
    }
}

} // namespace mox_internal
