// The leaf parts of a record: decoded sizes counted as the lines go by, and
// the start of each text part kept for the preview (its whole text with
// MOX_RECORD_BODIES).  Memory stays constant whatever a part's size: an
// attachment is counted, never held.
#include <cstring>

#include "record/record_internal.h"
#include "base/scan.h"

namespace mox_internal::record {

namespace {

// base64 alphabet (RFC 2045 section 6.8, table 1).
constexpr bool is_base64_symbol(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

struct Base64Symbols {
    bool symbol[256] = {};
    constexpr Base64Symbols()
    {
        for (int c = 0; c < 256; ++c)
            symbol[c] = is_base64_symbol(static_cast<unsigned char>(c));
    }
};
constexpr Base64Symbols kBase64{};

constexpr bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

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

// The bits set in a 16-bit mask (without relying on a popcount
// instruction, which the baseline x86-64 lacks).
constexpr size_t bits16(unsigned x)
{
    x = x - ((x >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0F0Fu;
    return (x + (x >> 8)) & 0x1Fu;
}
static_assert(bits16(0) == 0 && bits16(0xFFFF) == 16 && bits16(0x8001) == 2 && bits16(0x1234) == 5);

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

// UTF-8 of a code point (n bytes written, 0 for none).
size_t utf8_encode(uint32_t cp, char *out)
{
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

} // namespace

bool decode_words(std::string_view text, std::string_view &view, char *&owner)
{
    owner = nullptr;
    bool plain = true;
    for (size_t i = 0; i < text.size() && plain; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        plain = c < 0x80 && c != 0 && !(c == '=' && i + 1 < text.size() && text[i + 1] == '?');
    }
    if (plain) {
        view = text;
        return true;
    }
    size_t length = 0;
    owner = mox_decode_words(text.data(), text.size(), &length, nullptr);
    view = owner ? std::string_view(owner, length) : std::string_view();
    return owner != nullptr;
}

int leaf_decoded(void *context, const char *bytes, size_t n)
{
    static_cast<LeafReader *>(context)->decoded(bytes, n);
    return 1;
}

int leaf_counted(void *context, const char *, size_t n)
{
    static_cast<LeafReader *>(context)
        ->tree_.parts[static_cast<LeafReader *>(context)->index_]
        .size += n;
    return 1;
}

int leaf_text(void *context, const char *bytes, size_t n)
{
    static_cast<LeafReader *>(context)->text(bytes, n);
    return 1;
}

LeafReader::LeafReader(Tree &tree, int32_t index, bool bodies, uint64_t max_body)
    : tree_(tree), index_(index), bodies_(bodies), max_body_(max_body)
{
}

LeafReader::~LeafReader()
{
    mox_decoder_free(counter_);
    mox_decoder_free(decoder_);
    mox_charset_decoder_free(charset_);
}

bool LeafReader::start()
{
    Part &part = tree_.parts[index_];
    const std::string_view type = tree_.texts.view(part.type);
    html_ = type == "text/html";
    capture_ = html_ || type == "text/plain";
    if (capture_) {
        // UTF-8 and ASCII text goes to the preview as it is (the JSON writer
        // replaces what is not UTF-8), ASCII only as long as it is ASCII;
        // the body values and every other charset go through a converter.
        const std::string_view name = tree_.texts.view(part.charset);
        ascii_ = name.empty() || name == "us-ascii" || name == "ascii";
        direct_ = !bodies_ && (ascii_ || name == "utf-8" || name == "utf8");
        if (!direct_ && !open_charset())
            return false;
        part.preview = tree_.previews.add("");
        if (bodies_)
            part.body = tree_.bodies.add("");
        if (part.encoding == MOX_ENC_QP || part.encoding == MOX_ENC_BASE64) {
            decoder_ = mox_decoder_new(part.encoding, MOX_LINES_ASIS, leaf_decoded, this);
            if (decoder_ == nullptr)
                return false;
        }
    }
    return tree_.previews.ok() && tree_.bodies.ok();
}

bool LeafReader::open_charset()
{
    // An unknown or missing charset is read as UTF-8 where valid and as
    // windows-1252 elsewhere (see mox_charset_to_utf8).
    char charset[128] = "";
    const std::string_view name = tree_.texts.view(tree_.parts[index_].charset);
    if (name.size() < sizeof charset)
        std::memcpy(charset, name.data(), name.size());
    charset[name.size() < sizeof charset ? name.size() : 0] = '\0';
    charset_ = mox_charset_decoder_new(charset, leaf_text, this);
    return charset_ != nullptr;
}

void LeafReader::line(const char *bytes, size_t n, mox_eol eol)
{
    // A line's break is passed on only once the next line shows that the
    // body goes on: the break before a boundary line is the boundary's.
    if (have_pending_)
        line_break();
    if (capture_ && wants_text())
        text_bytes(bytes, n);
    Part &part = tree_.parts[index_];
    switch (part.encoding) {
    case MOX_ENC_BASE64:
        count_base64(bytes, n);
        break;
    case MOX_ENC_QP:
        count_qp(bytes, n);
        break;
    default:
        part.size += n;
    }
    pending_ = eol;
    have_pending_ = eol != MOX_EOL_NONE;
}

void LeafReader::line_break()
{
    const char *bytes = pending_ == MOX_EOL_CRLF ? "\r\n" : "\n";
    const size_t n = pending_ == MOX_EOL_CRLF ? 2 : 1;
    have_pending_ = false;
    Part &part = tree_.parts[index_];
    if (capture_ && decoder_ == nullptr && direct_ && !bodies_ && !preview_full_ && !in_tag_ &&
        !in_entity_) {
        // Only the preview wants the text, as it stands, and it reads a line
        // break as white space: what preview_text would make of it.
        space_ = started_;
    } else if (capture_ && wants_text()) {
        text_bytes(bytes, n);
        // The decoder holds its output until it is finished; at a line
        // break (quoted-printable) or a whole group (base64) finishing
        // loses nothing, and the text arrives in time for the preview to
        // say it has enough.
        if (decoder_ != nullptr && (part.encoding == MOX_ENC_QP || (symbols_ % 4 == 0 && !padded_)))
            mox_decoder_finish(decoder_);
    }
    if (part.encoding == MOX_ENC_QP) {
        if (counter_pending_) {
            mox_decoder_feed(counter_, bytes, n);
            counter_pending_ = false;
        } else if (!soft_) {
            part.size += n; // a hard break comes out as it stands
        }
    } else if (part.encoding != MOX_ENC_BASE64) {
        part.size += n;
    }
}

// Encoded bytes of a text part on their way to its text.
void LeafReader::text_bytes(const char *bytes, size_t n)
{
    if (decoder_ != nullptr)
        mox_decoder_feed(decoder_, bytes, n);
    else
        decoded(bytes, n);
}

void LeafReader::count_base64(const char *bytes, size_t n)
{
    // The decoder's reading counted without decoding: symbols up to the
    // first "=", three bytes per four, a lone final symbol dropped.
    if (padded_)
        return;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes);
    uint64_t symbols = 0;
    size_t i = 0;
#ifdef MOX_SCAN_VECTOR
    // Sixteen bytes at a time up to the piece that holds a "=": the
    // alphabet's ranges compared as signed bytes, which leaves out every
    // byte from 0x80 up.
    auto in = [](__m128i v, char low, char high) {
        return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                             _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(high + 1))));
    };
    for (; n - i >= 16; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('='))) != 0)
            break;
        const __m128i symbol =
            _mm_or_si128(_mm_or_si128(in(v, 'A', 'Z'), in(v, 'a', 'z')),
                         _mm_or_si128(in(v, '0', '9'),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('/')))));
        symbols += bits16(static_cast<unsigned>(_mm_movemask_epi8(symbol)));
    }
#endif
    for (; i < n; ++i) {
        if (p[i] == '=') {
            padded_ = true;
            break;
        }
        symbols += kBase64.symbol[p[i]];
    }
    symbols_ += symbols;
}

// The decoder's reading of one quoted-printable line, counted without
// decoding: white space at its end dropped, "=XX" one byte, "=" at its end
// a soft break (its line break then gives nothing), any other "=" kept.  A
// line holding a CR (which may belong to a line break) or ending in a run
// of white space longer than the decoder holds goes through a counting
// decoder instead, which is back in its first state after the line break.
void LeafReader::count_qp(const char *bytes, size_t n)
{
    Part &part = tree_.parts[index_];
    size_t end = n;
    while (end > 0 && (bytes[end - 1] == ' ' || bytes[end - 1] == '\t'))
        --end;
    if (n - end > 1024 || std::memchr(bytes, '\r', n) != nullptr) {
        if (counter_ == nullptr) {
            counter_ = mox_decoder_new(MOX_ENC_QP, MOX_LINES_ASIS, leaf_counted, this);
            if (counter_ == nullptr) {
                failed_ = true;
                return;
            }
        }
        mox_decoder_feed(counter_, bytes, n);
        counter_pending_ = true;
        soft_ = false;
        return;
    }
    uint64_t size = end;
    soft_ = false;
    const char *p = bytes;
    const char *const stop = bytes + end;
    while ((p = static_cast<const char *>(std::memchr(p, '=', static_cast<size_t>(stop - p)))) !=
           nullptr) {
        if (p + 1 == stop) {
            soft_ = true;
            --size;
            break;
        }
        if (stop - p >= 3 && is_hex(p[1]) && is_hex(p[2])) {
            size -= 2;
            p += 3;
        } else {
            ++p;
        }
    }
    part.size += size;
}

void LeafReader::decoded(const char *bytes, size_t n)
{
    if (!wants_text())
        return;
    if (direct_ && ascii_) {
        for (size_t i = 0; i < n && direct_; ++i)
            direct_ = static_cast<unsigned char>(bytes[i]) < 0x80;
        if (!direct_ && !open_charset()) {
            failed_ = true;
            return;
        }
    }
    if (direct_)
        text(bytes, n);
    else
        mox_charset_decoder_feed(charset_, bytes, n);
}

bool LeafReader::wants_text() const
{
    return !preview_full_ || (bodies_ && !body_full_);
}

void LeafReader::text(const char *bytes, size_t n)
{
    Part &part = tree_.parts[index_];
    if (bodies_ && !body_full_) {
        size_t take = n;
        if (max_body_ != 0 && part.body.length + n > max_body_) {
            // Cut at a character boundary at most max_body bytes in.
            take = static_cast<size_t>(max_body_ - part.body.length);
            while (take > 0 && (static_cast<unsigned char>(bytes[take]) & 0xC0) == 0x80)
                --take;
            body_full_ = true;
            part.body_truncated = true;
        }
        if (!tree_.bodies.extend(part.body, std::string_view(bytes, take)))
            failed_ = true;
    }
    if (!preview_full_)
        preview_text(bytes, n);
}

// The preview's common path: runs of plain characters and, in HTML, whole
// tags, gathered in a local block; entities and tag starts go through
// preview_byte.  The state lives in locals while the loop runs (the block
// is a char array, which may alias any member).
void LeafReader::preview_text(const char *p, size_t n)
{
    Part &part = tree_.parts[index_];
    char block[512];
    size_t used = 0;
    size_t chars = preview_chars_;
    bool space = space_;
    bool started = started_;
    bool full = preview_full_;
    auto flush = [&] {
        if (used != 0 && !tree_.previews.extend(part.preview, std::string_view(block, used)))
            failed_ = true;
        used = 0;
    };
    auto save = [&] {
        preview_chars_ = chars;
        space_ = space;
        started_ = started;
        preview_full_ = full;
    };
    auto load = [&] {
        chars = preview_chars_;
        space = space_;
        started = started_;
        full = preview_full_;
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
                preview_byte(static_cast<unsigned char>(p[i++]));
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

void LeafReader::preview_emit(const char *bytes, size_t n)
{
    Part &part = tree_.parts[index_];
    for (size_t i = 0; i < n && !preview_full_; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (is_space(c)) {
            space_ = started_; // leading white space dropped
            continue;
        }
        const bool starts_char = (c & 0xC0) != 0x80;
        if (starts_char) {
            if (preview_chars_ == kPreviewChars) {
                preview_full_ = true;
                break;
            }
            if (space_) {
                if (!tree_.previews.extend(part.preview, ' '))
                    failed_ = true;
                if (++preview_chars_ == kPreviewChars) {
                    preview_full_ = true;
                    break;
                }
                space_ = false;
            }
            ++preview_chars_;
        }
        if (!tree_.previews.extend(part.preview, static_cast<char>(c)))
            failed_ = true;
        started_ = true;
    }
}

void LeafReader::preview_byte(unsigned char c)
{
    const char byte = static_cast<char>(c);
    if (!html_) {
        preview_emit(&byte, 1);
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
                        const char d = name[i];
                        int v = d >= '0' && d <= '9'          ? d - '0'
                                : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                                : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                              : -1;
                        valid = v >= 0 && cp < 0x110000;
                        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v < 0 ? 0 : v);
                    }
                    if (valid)
                        n = utf8_encode(cp, out);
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
                preview_emit(out, n);
                return;
            }
            // Not an entity: the text stands as written.
            preview_emit("&", 1);
            preview_emit(entity_, entity_length_);
            if (c == '&') {
                in_entity_ = true;
                entity_length_ = 0;
                return;
            }
            preview_byte(c);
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
        preview_emit(" ", 1); // a tag separates words
    } else if (c == '&') {
        in_entity_ = true;
        entity_length_ = 0;
    } else {
        preview_emit(&byte, 1);
    }
}

bool LeafReader::finish(bool at_boundary)
{
    if (!at_boundary && have_pending_)
        line_break();
    have_pending_ = false;
    Part &part = tree_.parts[index_];
    if (counter_ != nullptr && counter_pending_)
        mox_decoder_finish(counter_); // a last line read by the decoder
    if (part.encoding == MOX_ENC_BASE64)
        part.size += symbols_ / 4 * 3 + (symbols_ % 4 == 2 ? 1 : symbols_ % 4 == 3 ? 2 : 0);
    if (decoder_ != nullptr) {
        if (wants_text())
            mox_decoder_finish(decoder_);
        if (mox_decoder_flags(decoder_) & MOX_DECODE_DAMAGED)
            part.body_problem = true;
    }
    if (charset_ != nullptr) {
        if (wants_text())
            mox_charset_decoder_finish(charset_);
        if (mox_charset_decoder_flags(charset_) & MOX_DECODE_INVALID)
            part.body_problem = true;
    }
    if (in_entity_ && !preview_full_) {
        preview_emit("&", 1);
        preview_emit(entity_, entity_length_);
    }
    return !failed_;
}

} // namespace mox_internal::record
