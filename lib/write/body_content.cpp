// Scanning a body to choose its transfer encoding (RFC 2045 section 6),
// and writing the bodies that go as they stand.
#include "write/body_content.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mox_internal {

namespace {

// RFC 5322 section 2.1.1: lines of at most 998 characters, 78 recommended.
constexpr uint64_t kLineLimit = 998;
constexpr uint64_t kShortLine = 78;

enum : uchar { kPlain = 0, kHigh = 1, kControl = 2, kNul = 4, kEquals = 8, kCr = 16, kLf = 32 };

constexpr std::array<uchar, 256> kClass = [] {
    std::array<uchar, 256> t{};
    for (int c = 0; c < 256; ++c) {
        uchar k = kPlain;
        if (c >= 0x80)
            k = kHigh;
        else if (c == 0)
            k = kControl | kNul;
        else if (c == '\r')
            k = kCr;
        else if (c == '\n')
            k = kLf;
        else if ((c < 0x20 && c != '\t') || c == 0x7F)
            k = kControl;
        else if (c == '=')
            k = kEquals;
        t[static_cast<size_t>(c)] = k;
    }
    return t;
}();

// The end of the run of plain bytes (printable ASCII but "=", and TAB)
// from p: eight at a time while none of them is below 0x20, "=", DEL or
// above 0x7F, then one at a time.
const uchar *skip_plain(const uchar *p, const uchar *end)
{
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHighs = kOnes * 0x80;
    while (end - p >= 8) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        uint64_t below = (x - kOnes * 0x20) & ~x;
        uint64_t equals = x ^ (kOnes * '=');
        uint64_t del = x ^ (kOnes * 0x7F);
        uint64_t stop =
            (x | below | ((equals - kOnes) & ~equals) | ((del - kOnes) & ~del)) & kHighs;
        if (stop != 0)
            break;
        p += 8;
    }
    while (p != end && kClass[*p] == kPlain)
        ++p;
    return p;
}

} // namespace

bool Boundaries::match(const uchar *line, size_t n) const
{
    if (n < 2 + kBoundaryLength || line[0] != '-' || line[1] != '-')
        return false;
    for (size_t i = 0; i < count; ++i)
        if (std::memcmp(line + 2, items + i * kBoundaryLength, kBoundaryLength) == 0)
            return true;
    return false;
}

void ContentScanner::end_line()
{
    if (line_ > stats_.longest)
        stats_.longest = line_;
    if (head_used_ != 0 && boundaries_.match(head_, head_used_))
        stats_.collision = true;
    line_ = 0;
    head_used_ = 0;
}

// Sixteen bytes at a time, while a block holds no CR (whose line break
// may be cut between pieces) and, inside a multipart, begins no line with
// "-" (whose head is kept by the byte loop): counts, line breaks and line
// lengths from the block's masks.  Returns where it stopped.
const uchar *ContentScanner::bulk(const uchar *p, const uchar *end)
{
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i equals = _mm_set1_epi8('=');
    const __m128i del = _mm_set1_epi8(0x7F);
    const __m128i dash = _mm_set1_epi8('-');
    const __m128i zero = _mm_setzero_si128();
    auto mask = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
    // Counts gather in a byte per lane (a match is -1, subtracted), summed
    // before a lane can overflow.
    __m128i high_n = zero, control_n = zero, nul_n = zero, equals_n = zero;
    unsigned gathered = 0;
    auto sum = [&](__m128i lanes) {
        __m128i two = _mm_sad_epu8(lanes, zero);
        return static_cast<uint64_t>(_mm_cvtsi128_si32(two)) +
               static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(two, 8)));
    };
    auto flush = [&] {
        stats_.high += sum(high_n);
        stats_.control += sum(control_n);
        stats_.nul += sum(nul_n);
        stats_.equals += sum(equals_n);
        high_n = control_n = nul_n = equals_n = zero;
        gathered = 0;
    };
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        if (mask(_mm_cmpeq_epi8(v, cr)) != 0)
            break;
        __m128i lf_v = _mm_cmpeq_epi8(v, lf);
        unsigned lfs = mask(lf_v);
        if (boundaries_.count != 0 && lfs != 0) {
            unsigned dashes = mask(_mm_cmpeq_epi8(v, dash));
            if (((lfs << 1) & dashes) != 0 || ((lfs & 0x8000) != 0 && p + 16 < end && p[16] == '-'))
                break;
        }
        // Signed comparisons: bytes above 0x7F are below zero.
        __m128i high_v = _mm_cmplt_epi8(v, zero);
        __m128i below_v = _mm_andnot_si128(high_v, _mm_cmplt_epi8(v, space));
        __m128i control_v =
            _mm_or_si128(_mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), lf_v), below_v),
                         _mm_cmpeq_epi8(v, del));
        high_n = _mm_sub_epi8(high_n, high_v);
        control_n = _mm_sub_epi8(control_n, control_v);
        nul_n = _mm_sub_epi8(nul_n, _mm_cmpeq_epi8(v, zero));
        equals_n = _mm_sub_epi8(equals_n, _mm_cmpeq_epi8(v, equals));
        if (++gathered == 255)
            flush();
        unsigned start = 0;
        while (lfs != 0) {
            unsigned at = static_cast<unsigned>(std::countr_zero(lfs));
            line_ += at - start;
            ++stats_.lf;
            end_line();
            start = at + 1;
            lfs &= lfs - 1;
        }
        line_ += 16 - start;
        p += 16;
    }
    flush();
#endif
    return p;
}

void ContentScanner::feed(const uchar *p, size_t n)
{
    const uchar *end = p + n;
    stats_.bytes += n;
    while (p != end) {
        uchar c = *p;
        if (cr_) {
            cr_ = false;
            if (c == '\n') {
                ++stats_.crlf;
                end_line();
                ++p;
                continue;
            }
            // A CR on its own is a byte of the line (RFC 5322 forbids it
            // outside CR LF; the writer encodes or refuses it).
            ++stats_.bare_cr;
            ++line_;
        }
        if (boundaries_.count != 0 && head_used_ < sizeof head_ && line_ == head_used_ &&
            (head_used_ >= 2 || c == '-')) {
            // The first bytes of a line that begins "--", kept to compare
            // with the boundaries.
            size_t take = std::min(sizeof head_ - head_used_, static_cast<size_t>(end - p));
            const uchar *stop = p;
            while (stop != p + take && *stop != '\n' && *stop != '\r')
                ++stop;
            std::memcpy(head_ + head_used_, p, static_cast<size_t>(stop - p));
            head_used_ += static_cast<size_t>(stop - p);
            // Known as soon as the head is whole, before the line goes out.
            if (head_used_ == sizeof head_ && boundaries_.match(head_, head_used_))
                stats_.collision = true;
        }
        p = bulk(p, end);
        // A run of bytes that are neither breaks nor anything counted.
        const uchar *run = skip_plain(p, end);
        line_ += static_cast<uint64_t>(run - p);
        p = run;
        if (p == end)
            break;
        uchar k = kClass[*p++];
        if (k & kLf) {
            ++stats_.lf;
            end_line();
        } else if (k & kCr) {
            cr_ = true;
        } else {
            ++line_;
            stats_.high += (k & kHigh) != 0;
            stats_.control += (k & kControl) != 0;
            stats_.nul += (k & kNul) != 0;
            stats_.equals += (k & kEquals) != 0;
        }
    }
    // The line going on counts already, so that a streamed body is stopped
    // before it passes the limit.
    if (line_ > stats_.longest)
        stats_.longest = line_;
}

void ContentScanner::finish()
{
    if (cr_) {
        ++stats_.bare_cr;
        ++line_;
        cr_ = false;
    }
    end_line();
}

bool breaks_fit(const ContentStats &stats, BodyForm form)
{
    if (stats.bare_cr != 0)
        return false;
    if (form.text)
        return true;
    return form.crlf ? stats.lf == 0 : stats.crlf == 0;
}

int32_t choose_encoding(const ContentStats &stats, BodyForm form)
{
    if (stats.bytes == 0)
        return MOX_ENC_7BIT;
    bool fits = breaks_fit(stats, form);
    if (fits && stats.high == 0 && stats.control == 0 && stats.longest <= kShortLine &&
        !stats.collision)
        return MOX_ENC_7BIT;
    // Quoted-printable where it comes out shorter than base64: each escape
    // costs two bytes more, base64 a third of the whole.  Bytes kept
    // exactly need their breaks as the writer's, or each becomes an escape
    // too.
    uint64_t escapes = stats.high + stats.control + stats.equals;
    if (!fits && !form.text)
        escapes += stats.lf + 2 * stats.crlf + stats.bare_cr;
    if (escapes * 6 < stats.bytes)
        return MOX_ENC_QP;
    return MOX_ENC_BASE64;
}

int check_plain(const ContentStats &stats, BodyForm form, int32_t encoding)
{
    if (stats.collision)
        return MOX_WRITER_COLLISION;
    if (stats.longest > kLineLimit)
        return MOX_WRITER_TOO_LONG;
    if (!breaks_fit(stats, form))
        return MOX_WRITER_BAD_VALUE;
    // RFC 2045 section 2.7: 7bit is US-ASCII without NUL; section 2.8:
    // 8bit data holds no NUL either.  Binary data holds anything.
    if (encoding == MOX_ENC_7BIT && (stats.high != 0 || stats.nul != 0))
        return MOX_WRITER_BAD_VALUE;
    if (encoding == MOX_ENC_8BIT && stats.nul != 0)
        return MOX_WRITER_BAD_VALUE;
    return MOX_WRITER_OK;
}

namespace {

// Short spans are staged: the sink sees few large writes.
void emit(StagedOut &out, const uchar *p, size_t n)
{
    if (n >= StagedOut::kDirect)
        out.put_direct(p, n);
    else
        out.put(p, n);
}

} // namespace

void PlainBody::feed(const uchar *p, size_t n)
{
    if (!form_.text) {
        emit(out_, p, n);
        return;
    }
    breaks_.feed(p, n, [this](const uchar *bytes, size_t k) { emit(out_, bytes, k); });
}

void PlainBody::finish()
{
    breaks_.finish([this](const uchar *bytes, size_t k) { emit(out_, bytes, k); });
}

} // namespace mox_internal
