// Line scanning: where the next line ends and how much of it is text.  The
// line reader and its fast path both find lines only through these two.
#ifndef MOX_SCAN_H
#define MOX_SCAN_H

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define MOX_SCAN_VECTOR 1
#endif

namespace mox_internal {

// The bits set in a 16-bit mask (a vector comparison's movemask), without
// relying on a popcount instruction, which the baseline x86-64 lacks.
constexpr unsigned bits16(unsigned x)
{
    x = x - ((x >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0F0Fu;
    return (x + (x >> 8)) & 0x1Fu;
}
static_assert(bits16(0) == 0 && bits16(0xFFFF) == 16 && bits16(0x8001) == 2 && bits16(0x1234) == 5);

// Offset of the first LF among the n bytes at p, or n when there is none.
// Never reads past p + n: a NUL byte is data like any other.
inline uint64_t find_lf(const char *p, uint64_t n)
{
    uint64_t done = 0;
#ifdef MOX_SCAN_VECTOR
    // Mail lines are short (RFC 5322 section 2.1.1 asks for at most 78
    // characters): the first 128 bytes are searched inline, 16 at a time,
    // and only a longer line pays for the call to memchr.
    const __m128i lf = _mm_set1_epi8('\n');
    for (; n - done >= 16 && done < 128; done += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + done));
        const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)));
        if (found != 0)
            return done + static_cast<uint64_t>(__builtin_ctz(found));
    }
#endif
    const void *at = std::memchr(p + done, '\n', n - done);
    return at != nullptr ? static_cast<uint64_t>(static_cast<const char *>(at) - p) : n;
}

// Offset of the first LF among the n bytes at p that "From " follows
// within them (an mbox envelope line starts after it), or n when there is
// none.  Never reads past p + n.
inline uint64_t find_envelope_lf(const char *p, uint64_t n)
{
    uint64_t i = 0;
#ifdef MOX_SCAN_VECTOR
    // An LF with an F after it is rare in mail text: the candidates come
    // 16 at a time and only they are compared in full.
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i f = _mm_set1_epi8('F');
    for (; n - i >= 17; i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 1));
        unsigned found = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, lf), _mm_cmpeq_epi8(next, f))));
        while (found != 0) {
            const uint64_t k = i + static_cast<uint64_t>(__builtin_ctz(found));
            if (n - k >= 6 && std::memcmp(p + k + 1, "From ", 5) == 0)
                return k;
            found &= found - 1;
        }
    }
#endif
    for (; n - i >= 6; ++i) {
        if (p[i] == '\n' && std::memcmp(p + i + 1, "From ", 5) == 0)
            return i;
    }
    return n;
}

// Offset of the first LF among the n bytes at p that "From " or '>'
// follows within them (an envelope line, or a line an mboxrd reader may
// have to unquote, starts after it), or n when there is none.  Never reads
// past p + n.
inline uint64_t find_envelope_or_quote_lf(const char *p, uint64_t n)
{
    uint64_t i = 0;
#ifdef MOX_SCAN_VECTOR
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i f = _mm_set1_epi8('F');
    const __m128i gt = _mm_set1_epi8('>');
    for (; n - i >= 17; i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 1));
        const __m128i mark = _mm_or_si128(_mm_cmpeq_epi8(next, f), _mm_cmpeq_epi8(next, gt));
        unsigned found =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, lf), mark)));
        while (found != 0) {
            const uint64_t k = i + static_cast<uint64_t>(__builtin_ctz(found));
            if (p[k + 1] == '>' || (n - k >= 6 && std::memcmp(p + k + 1, "From ", 5) == 0))
                return k;
            found &= found - 1;
        }
    }
#endif
    for (; n - i >= 2; ++i) {
        if (p[i] == '\n' &&
            (p[i + 1] == '>' || (n - i >= 6 && std::memcmp(p + i + 1, "From ", 5) == 0)))
            return i;
    }
    return n;
}

// The text of the line whose LF is at offset k from start: the bytes before
// it, less a CR right before the LF.  A bare LF ends a line too, although
// RFC 5322 section 2.1 has every line end in CR LF: such mail is common.  A
// CR anywhere else is a byte of the line, where section 2.3 allows CR and
// LF only "together as CRLF".
inline uint64_t line_text_length(const char *start, uint64_t k)
{
    return (k > 0 && start[k - 1] == '\r') ? k - 1 : k;
}

// Copies the n bytes at from to `to` and, unless it is NULL, to `also`: one
// load and two stores per 16-byte piece, never a byte past n on any side.
inline void copy_line(char *to, char *also, const char *from, uint64_t n)
{
#ifdef MOX_SCAN_VECTOR
    if (n >= 16) {
        // The last piece ends exactly at n, overlapping the one before it.
        for (uint64_t i = 0;; i += 16) {
            if (n - i < 16)
                i = n - 16;
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to + i), bytes);
            if (also != nullptr)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(also + i), bytes);
            if (i + 16 == n)
                return;
        }
    }
#endif
    std::memcpy(to, from, n);
    if (also != nullptr)
        std::memcpy(also, from, n);
}

} // namespace mox_internal

#endif
