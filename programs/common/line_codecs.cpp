#include "common/line_codecs.h"

#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace programs {

namespace {

// Bits set in each byte value: a popcount that needs no instruction the
// baseline x86-64 lacks.
constexpr auto kBits = [] {
    struct {
        unsigned char n[256];
    } t{};
    for (int i = 0; i < 256; ++i)
        t.n[i] =
            static_cast<unsigned char>((i & 1) + (i >> 1 & 1) + (i >> 2 & 1) + (i >> 3 & 1) +
                                       (i >> 4 & 1) + (i >> 5 & 1) + (i >> 6 & 1) + (i >> 7 & 1));
    return t;
}();

inline unsigned bits16(unsigned mask)
{
    return kBits.n[mask & 0xFF] + kBits.n[mask >> 8];
}

// RFC 4648's standard alphabet, the one mox_base64_init puts in its table.
inline bool is_symbol(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The byte-at-a-time walk from `i` on; `good` and `count` as in the caller.
size_t base64_scalar(const unsigned char *p, size_t i, size_t n, size_t good, unsigned count)
{
    for (; i < n; ++i) {
        unsigned char c = p[i];
        if (is_symbol(c)) {
            ++count;
        } else if (c == '\n') {
            if (count % 4 != 0)
                return good;
            good = i + 1;
            count = 0;
        } else if (c == '=' || c == '\0') {
            return good;
        }
    }
    return good;
}

} // namespace

#if defined(__x86_64__) && defined(__GNUC__)
#define MOX_SOUND_LINES_AVX2 1
namespace {

// The sixteen-byte walk below, thirty-two bytes at a time, for processors
// that have AVX2 (asked once), from `i` on; `good` and `count` as in the
// caller.  Answers `good` when a line fails; leaves `i` at the chunk that
// holds "=" or NUL, or at the last few bytes.
enum class Walk { answered, stopped, short_of_bytes };
__attribute__((target("avx2,popcnt"))) Walk base64_avx2(const unsigned char *p, size_t n, size_t &i,
                                                        size_t &good, unsigned &count)
{
    const __m256i case_bit = _mm256_set1_epi8(0x20);
    for (; n - i >= 32; i += 32) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
        __m256i folded = _mm256_or_si256(x, case_bit);
        __m256i letter = _mm256_and_si256(_mm256_cmpgt_epi8(folded, _mm256_set1_epi8('a' - 1)),
                                          _mm256_cmpgt_epi8(_mm256_set1_epi8('z' + 1), folded));
        __m256i slash_digit = _mm256_and_si256(_mm256_cmpgt_epi8(x, _mm256_set1_epi8('/' - 1)),
                                               _mm256_cmpgt_epi8(_mm256_set1_epi8('9' + 1), x));
        __m256i symbol = _mm256_or_si256(_mm256_or_si256(letter, slash_digit),
                                         _mm256_cmpeq_epi8(x, _mm256_set1_epi8('+')));
        __m256i stop = _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('=')),
                                       _mm256_cmpeq_epi8(x, _mm256_setzero_si256()));
        if (_mm256_movemask_epi8(stop) != 0)
            return Walk::stopped;
        auto symbols = static_cast<uint32_t>(_mm256_movemask_epi8(symbol));
        auto lfs = static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('\n'))));
        while (lfs != 0) {
            unsigned at = static_cast<unsigned>(__builtin_ctz(lfs));
            uint32_t before = (uint32_t(1) << at) - 1;
            count += static_cast<unsigned>(__builtin_popcount(symbols & before));
            if (count % 4 != 0)
                return Walk::answered;
            good = i + at + 1;
            count = 0;
            symbols &= ~before;
            lfs &= lfs - 1;
        }
        count += static_cast<unsigned>(__builtin_popcount(symbols));
    }
    return Walk::short_of_bytes;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");

} // namespace
#endif

size_t base64_sound_lines(const char *bytes, size_t n)
{
    auto p = reinterpret_cast<const unsigned char *>(bytes);
    size_t good = 0;    // end of the last line vouched for
    unsigned count = 0; // symbols of the line being read since `good`
    size_t i = 0;
#ifdef MOX_SOUND_LINES_AVX2
    if (kHaveAvx2) {
        Walk walk = base64_avx2(p, n, i, good, count);
        if (walk == Walk::answered)
            return good;
        if (walk == Walk::stopped)
            return base64_scalar(p, i, n, good, count);
    }
#endif
#ifdef __SSE2__
    // Sixteen bytes at a time: a mask of the symbols and one of the line
    // feeds; "=" and NUL leave the rest of the chunk to the byte walk.
    const __m128i case_bit = _mm_set1_epi8(0x20);
    for (; n - i >= 16; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        __m128i folded = _mm_or_si128(x, case_bit); // 'A'..'Z' onto 'a'..'z', nothing else
        __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                       _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
        __m128i slash_digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('/' - 1)),
                                            _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
        __m128i symbol =
            _mm_or_si128(_mm_or_si128(letter, slash_digit), _mm_cmpeq_epi8(x, _mm_set1_epi8('+')));
        __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('=')),
                                    _mm_cmpeq_epi8(x, _mm_setzero_si128()));
        if (_mm_movemask_epi8(stop) != 0)
            return base64_scalar(p, i, n, good, count);
        auto symbols = static_cast<unsigned>(_mm_movemask_epi8(symbol));
        auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))));
        while (lfs != 0) {
            unsigned at = static_cast<unsigned>(__builtin_ctz(lfs));
            unsigned before = (1u << at) - 1;
            count += bits16(symbols & before);
            if (count % 4 != 0)
                return good;
            good = i + at + 1;
            count = 0;
            symbols &= ~before;
            lfs &= lfs - 1;
        }
        if (symbols != 0xFFFF) // sixteen symbols leave the count of the line as it was, mod 4
            count += bits16(symbols);
    }
#endif
    return base64_scalar(p, i, n, good, count);
}

size_t qp_sound_lines(const char *bytes, size_t n)
{
    auto nul = static_cast<const char *>(std::memchr(bytes, '\0', n));
    size_t clean = nul == nullptr ? n : static_cast<size_t>(nul - bytes);
    auto lf = static_cast<const char *>(memrchr(bytes, '\n', clean));
    return lf == nullptr ? 0 : static_cast<size_t>(lf - bytes) + 1;
}

namespace {

// The end of "=" LF before a CR or LF in bytes[0, n), or n without one.
size_t qp_before_soft_break_and_line_end(const char *bytes, size_t n)
{
    auto breaks_after = [&](size_t at) { // "=" LF at `at`, then CR or LF
        return bytes[at] == '=' && bytes[at + 1] == '\n' &&
               (bytes[at + 2] == '\r' || bytes[at + 2] == '\n');
    };
    size_t at = 0;
#ifdef __SSE2__
    // Sixteen places at a time: "=" with LF after it is rare enough.
    for (; n - at >= 18; at += 16) {
        auto load = [&](size_t i) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        };
        __m128i soft = _mm_and_si128(_mm_cmpeq_epi8(load(at), _mm_set1_epi8('=')),
                                     _mm_cmpeq_epi8(load(at + 1), _mm_set1_epi8('\n')));
        for (auto m = static_cast<unsigned>(_mm_movemask_epi8(soft)); m != 0; m &= m - 1) {
            size_t i = at + static_cast<size_t>(__builtin_ctz(m));
            if (breaks_after(i))
                return i + 2;
        }
    }
#endif
    for (; at + 2 < n; ++at)
        if (breaks_after(at))
            return at + 2;
    return n;
}

int append_to_target(void *context, const char *bytes, size_t n)
{
    return mox_buffer_append(*static_cast<mox_buffer **>(context), bytes, n);
}

} // namespace

Base64Lines::Base64Lines()
{
    mox_base64_init(&table_);
}

Base64Lines::~Base64Lines()
{
    mox_decoder_free(stream_);
}

// The transfer decoder skips bytes outside the alphabet and decodes the
// symbols four by four, as mox_base64_decode does within a line; over lines
// without "=" and NUL, each holding whole groups, decoding them one by one
// or all at once gives the same bytes.
size_t Base64Lines::decode_run(mox_buffer *out, char *bytes, size_t n, bool &failed)
{
    size_t run = base64_sound_lines(bytes, n);
    if (run == 0)
        return 0;
    if (stream_ == nullptr) {
        stream_ = mox_decoder_new(MOX_ENC_BASE64, MOX_LINES_ASIS, append_to_target, &target_);
        if (stream_ == nullptr)
            return 0; // line by line, then
    }
    target_ = out;
    if (!mox_decoder_feed(stream_, bytes, run) || !mox_decoder_finish(stream_))
        failed = true;
    return run;
}

// Lines decode joined into one text as they do one by one, but for one
// thing: a soft line break "=" LF at the end of a line takes a CR or LF
// that begins the next line along.  The run is cut after such a break.
size_t QpLines::decode_run(mox_buffer *out, char *bytes, size_t n, bool &failed)
{
    size_t run = qp_sound_lines(bytes, n);
    run = qp_before_soft_break_and_line_end(bytes, run);
    if (run == 0)
        return 0;
    char saved = bytes[run];
    bytes[run] = '\0';
    if (!mox_qp_decode(out, bytes))
        failed = true; // no escape is cut short in the run: only storing fails
    bytes[run] = saved;
    return run;
}

namespace {

// bytes[0, end) decoded as a line's text: a NUL stands at `end` meanwhile.
template <class Decode> int decode_prefix(char *bytes, size_t end, Decode &&decode)
{
    char saved = bytes[end];
    bytes[end] = '\0';
    int decoded = decode(bytes);
    bytes[end] = saved;
    return decoded;
}

} // namespace

// The first "=" or NUL ends a line's text (what follows on the line is not
// looked at), so the line is decoded up to there.  Without one, the piece
// ends where its symbols make whole groups: what follows starts a group, as
// at the start of a line.
int Base64Lines::piece(mox_buffer *out, char *bytes, size_t n, size_t &taken, bool &rest_ignored)
{
    auto decode = [&](const char *text) { return mox_base64_decode(&table_, out, text); };
    auto equals = static_cast<const char *>(std::memchr(bytes, '=', n));
    size_t stop = equals == nullptr ? n : static_cast<size_t>(equals - bytes);
    auto nul = static_cast<const char *>(std::memchr(bytes, '\0', stop));
    if (nul != nullptr || equals != nullptr) {
        taken = n;
        rest_ignored = true;
        return decode_prefix(
            bytes, nul != nullptr ? static_cast<size_t>(nul - bytes) : stop + 1, decode);
    }
    unsigned count = 0;
    for (size_t i = 0; i < n; ++i) {
        count += table_.valid[static_cast<unsigned char>(bytes[i])];
        if (count % 4 == 0)
            taken = i + 1;
    }
    return taken == 0 ? 1 : decode_prefix(bytes, taken, decode);
}

namespace {

inline bool is_line_break(char c)
{
    return c == '\r' || c == '\n';
}

} // namespace

// A NUL ends a line's text, so the line is decoded up to there.  Without
// one, the piece ends where no escape is cut and every byte an escape looks
// at to learn its length lies within the piece.
int QpLines::piece(mox_buffer *out, char *bytes, size_t n, size_t &taken, bool &rest_ignored)
{
    auto decode = [&](const char *text) { return mox_qp_decode(out, text); };
    auto nul = static_cast<const char *>(std::memchr(bytes, '\0', n));
    if (nul != nullptr) {
        taken = n;
        rest_ignored = true;
        return decode(bytes);
    }
    size_t at = 0;
    for (;;) {
        auto equals = static_cast<const char *>(std::memchr(bytes + at, '=', n - at));
        if (equals == nullptr) {
            at = n;
            break;
        }
        at = static_cast<size_t>(equals - bytes);
        if (n - at < 3)
            break;
        // "=" and a line break is a soft break, which takes a second break
        // along; any other escape is "=" and two bytes (mox_qp_decode).
        at += is_line_break(bytes[at + 1]) && !is_line_break(bytes[at + 2]) ? 2 : 3;
    }
    taken = at;
    return taken == 0 ? 1 : decode_prefix(bytes, taken, decode);
}

} // namespace programs
