// The preview of a text part: the start of its text with white space
// collapsed and, for HTML, tags dropped and the common entities read; and
// the record's "preview", the text body parts' previews joined
// (kPreviewChars characters at most).
#include <cstring>

#include "base/hex.h"
#include "base/scan.h"
#include "base/utf8.h"
#include "record/record_internal.h"

namespace mox_internal::record {

namespace {

constexpr bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Byte classes for the preview's fast loop.
constexpr uint8_t kSpaceByte = 1;  // white space
constexpr uint8_t kFollowByte = 2; // a UTF-8 continuation byte
constexpr uint8_t kMarkupByte = 4; // '<' or '&', which HTML reads apart
struct PreviewClasses {
    uint8_t of[256] = {};
    constexpr PreviewClasses()
    {
        for (int c = 0; c < 256; ++c) {
            const auto b = static_cast<unsigned char>(c);
            of[c] = is_space(b) ? kSpaceByte : (b & 0xC0) == 0x80 ? kFollowByte : 0;
        }
        of[static_cast<unsigned char>('<')] = of[static_cast<unsigned char>('&')] = kMarkupByte;
    }
};
constexpr PreviewClasses kPreviewClass{};

struct Entity {
    const char *name;
    const char *text;
};
// The entities that plain mail HTML uses; others stay as written.
constexpr Entity kEntities[] = {
    {"amp", "&"},
    {"lt", "<"},
    {"gt", ">"},
    {"quot", "\""},
    {"apos", "'"},
    {"nbsp", " "},
    {"copy", "\xc2\xa9"},
    {"reg", "\xc2\xae"},
    {"euro", "\xe2\x82\xac"},
    {"hellip", "\xe2\x80\xa6"},
    {"mdash", "\xe2\x80\x94"},
    {"ndash", "\xe2\x80\x93"},
    {"laquo", "\xc2\xab"},
    {"raquo", "\xc2\xbb"},
};

// A character reference's UTF-8: NUL, surrogates and what lies beyond
// Unicode read as U+FFFD, as HTML reads them.
size_t encode(uint32_t cp, char *out)
{
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    return utf8_encode(cp, reinterpret_cast<unsigned char *>(out));
}

} // namespace

void Preview::start(bool html)
{
    html_ = html;
    text_ = texts_.add("");
    chars_ = 0;
    full_ = false;
    space_ = false;
    started_ = false;
    in_tag_ = false;
    in_entity_ = false;
    entity_length_ = 0;
    failed_ = !texts_.ok();
}

// The preview's common path: runs of plain characters and, in HTML, whole
// tags, gathered in a local block; entities and tag starts go through
// preview_byte.  The state lives in locals while the loop runs (the block
// is a char array, which may alias any member).
void Preview::text(const char *p, size_t n)
{
    char block[512];
    size_t used = 0;
    size_t chars = chars_;
    bool space = space_;
    bool started = started_;
    bool full = full_;
    auto flush = [&] {
        if (used != 0 && !texts_.extend(text_, std::string_view(block, used)))
            failed_ = true;
        used = 0;
    };
    auto save = [&] {
        chars_ = chars;
        space_ = space;
        started_ = started;
        full_ = full;
    };
    auto load = [&] {
        chars = chars_;
        space = space_;
        started = started_;
        full = full_;
    };
    size_t i = 0;
    const uint8_t markup = html_ ? kMarkupByte : 0;
    while (i < n && !full) {
        // The common run, without a branch on the text: no limit can be
        // met within it (a byte adds two characters at most) and no markup
        // is read.
        if (!in_tag_ && !in_entity_) {
#ifdef MOX_SCAN_VECTOR
            // Sixteen bytes at a time: a run of blanks or a word (up to
            // sixteen bytes of it) at once, as long as no limit can be met.
            const __m128i blank_char = _mm_set1_epi8(' ');
            const __m128i below_controls = _mm_set1_epi8(8);  // \t \n \v \f \r
            const __m128i above_controls = _mm_set1_epi8(14); // are 9 to 13
            const __m128i follow_bound = _mm_set1_epi8(-64);  // 0x80..0xBF
            const __m128i lt = _mm_set1_epi8('<');
            const __m128i amp = _mm_set1_epi8('&');
            while (n - i >= 16 && chars + 17 < kPreviewChars) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
                const __m128i controls = _mm_and_si128(_mm_cmpgt_epi8(v, below_controls),
                                                       _mm_cmplt_epi8(v, above_controls));
                const unsigned blanks = static_cast<unsigned>(
                    _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, blank_char), controls)));
                const unsigned follows =
                    static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, follow_bound)));
                unsigned stops = blanks;
                if (markup != 0)
                    stops |= static_cast<unsigned>(_mm_movemask_epi8(
                        _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp))));
                if (stops & 1) {
                    if ((blanks & 1) == 0)
                        break; // markup, read below
                    i += static_cast<size_t>(__builtin_ctz(~blanks));
                    space = started;
                    continue;
                }
                const unsigned length =
                    stops != 0 ? static_cast<unsigned>(__builtin_ctz(stops)) : 16;
                const unsigned word = length == 16 ? 0xFFFFu : (1u << length) - 1;
                const unsigned leads = ~follows & word;
                if (used > sizeof block - 18)
                    flush();
                // A pending space goes before the first character start
                // (which is the first byte unless the text is not UTF-8).
                const unsigned first =
                    leads != 0 ? static_cast<unsigned>(__builtin_ctz(leads)) : 16;
                if (space && first == 0) {
                    block[used++] = ' ';
                    ++chars;
                    space = false;
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(block + used), v);
                } else if (space && leads != 0) {
                    std::memcpy(block + used, p + i, first);
                    block[used + first] = ' ';
                    std::memcpy(block + used + first + 1, p + i + first, length - first);
                    ++used;
                    ++chars;
                    space = false;
                } else {
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(block + used), v);
                }
                used += length;
                chars += bits16(leads);
                started = true;
                i += length;
            }
#endif
            while (i < n && chars + 2 < kPreviewChars) {
                const unsigned char c = static_cast<unsigned char>(p[i]);
                const uint8_t k = kPreviewClass.of[c];
                if (k & markup)
                    break;
                ++i;
                const bool blank = k & kSpaceByte;
                const bool lead = (k & (kSpaceByte | kFollowByte)) == 0;
                const bool gap = space && lead;
                block[used] = ' ';
                used += gap;
                chars += gap;
                block[used] = static_cast<char>(c);
                used += !blank;
                chars += lead;
                space = blank ? started : space && !lead;
                started = started || !blank;
                if (used > sizeof block - 2)
                    flush();
            }
            if (i == n)
                break;
        }
        if (html_) {
            if (in_tag_) {
                const void *gt = std::memchr(p + i, '>', n - i);
                if (gt == nullptr)
                    break;
                i = static_cast<size_t>(static_cast<const char *>(gt) - p) + 1;
                in_tag_ = false;
                continue;
            }
            if (p[i] == '<' && !in_entity_) {
                in_tag_ = true; // a tag separates words
                space = started;
                ++i;
                continue;
            }
            if (in_entity_ || p[i] == '&') {
                flush();
                save();
                markup_byte(static_cast<unsigned char>(p[i++]));
                load();
                continue;
            }
        }
        const unsigned char c = static_cast<unsigned char>(p[i++]);
        if (is_space(c)) {
            space = started; // leading white space dropped
            continue;
        }
        if ((c & 0xC0) != 0x80) {
            if (chars == kPreviewChars) {
                full = true;
                break;
            }
            if (space) {
                block[used++] = ' ';
                space = false;
                if (++chars == kPreviewChars) {
                    full = true;
                    break;
                }
            }
            ++chars;
        }
        block[used++] = static_cast<char>(c);
        started = true;
        if (used > sizeof block - 2)
            flush();
    }
    save();
    flush();
}

void Preview::emit(const char *bytes, size_t n)
{
    for (size_t i = 0; i < n && !full_; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (is_space(c)) {
            space_ = started_; // leading white space dropped
            continue;
        }
        const bool starts_char = (c & 0xC0) != 0x80;
        if (starts_char) {
            if (chars_ == kPreviewChars) {
                full_ = true;
                break;
            }
            if (space_) {
                if (!texts_.extend(text_, ' '))
                    failed_ = true;
                if (++chars_ == kPreviewChars) {
                    full_ = true;
                    break;
                }
                space_ = false;
            }
            ++chars_;
        }
        if (!texts_.extend(text_, static_cast<char>(c)))
            failed_ = true;
        started_ = true;
    }
}

void Preview::markup_byte(unsigned char c)
{
    const char byte = static_cast<char>(c);
    if (!html_) {
        emit(&byte, 1);
        return;
    }
    if (in_entity_) {
        const bool name_char =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
        if (c == ';' || !name_char || entity_length_ == sizeof entity_) {
            in_entity_ = false;
            char out[4];
            size_t n = 0;
            if (c == ';') {
                const std::string_view name(entity_, entity_length_);
                if (name.size() > 1 && name[0] == '#') {
                    uint32_t cp = 0;
                    const bool hex = name[1] == 'x' || name[1] == 'X';
                    bool valid = name.size() > (hex ? 2u : 1u);
                    for (size_t i = hex ? 2 : 1; i < name.size() && valid; ++i) {
                        const uchar v = kHexDigit[static_cast<uchar>(name[i])];
                        valid = v < (hex ? 16 : 10) && cp < 0x110000;
                        cp = cp * (hex ? 16 : 10) + (valid ? v : 0);
                    }
                    if (valid)
                        n = encode(cp, out);
                } else {
                    for (const Entity &e : kEntities) {
                        if (name == e.name) {
                            n = std::strlen(e.text);
                            std::memcpy(out, e.text, n);
                        }
                    }
                }
            }
            if (n != 0) {
                emit(out, n);
                return;
            }
            // Not an entity: the text stands as written.
            emit("&", 1);
            emit(entity_, entity_length_);
            if (c == '&') {
                in_entity_ = true;
                entity_length_ = 0;
                return;
            }
            markup_byte(c);
            return;
        }
        entity_[entity_length_++] = byte;
        return;
    }
    if (in_tag_) {
        in_tag_ = c != '>';
        return;
    }
    if (c == '<') {
        in_tag_ = true;
        emit(" ", 1); // a tag separates words
    } else if (c == '&') {
        in_entity_ = true;
        entity_length_ = 0;
    } else {
        emit(&byte, 1);
    }
}

void Preview::finish()
{
    if (in_entity_ && !full_) {
        emit("&", 1);
        emit(entity_, entity_length_);
    }
    in_entity_ = false;
}

bool join_previews(const Tree &tree, const Array<int32_t> &text_parts, Array<char> &out)
{
    bool ok = true;
    size_t chars = 0;
    for (size_t i = 0; i < text_parts.size() && chars < kPreviewChars; ++i) {
        const std::string_view text = tree.previews.view(tree.parts[text_parts[i]].preview);
        if (text.empty())
            continue;
        if (chars != 0) {
            out.push(' ');
            ++chars;
        }
        // The characters (bytes that do not continue one) it starts; the
        // text goes whole unless it takes the count past the limit.
        size_t starts = 0;
        for (const char c : text)
            starts += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        size_t take = text.size();
        if (chars + starts > kPreviewChars) {
            take = 0;
            for (; take < text.size(); ++take) {
                const bool start = (static_cast<unsigned char>(text[take]) & 0xC0) != 0x80;
                if (start && chars == kPreviewChars)
                    break;
                chars += start;
            }
        } else {
            chars += starts;
        }
        if (!out.append(text.data(), take))
            ok = false;
    }
    return ok;
}

} // namespace mox_internal::record
