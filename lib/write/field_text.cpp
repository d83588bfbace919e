// Field names, unstructured text (RFC 5322 section 3.2.5, RFC 2047 words),
// raw values and message identifiers.
#include "base/utf8.h"
#include "write/field_build.h"

namespace mox_internal {

namespace {

using uchar = unsigned char;

// Field-level checks of every kind: the name, then CR, LF and UTF-8.
int begin_checks(const char *name, const char *value, bool utf8)
{
    int code = field_name_check(name);
    if (code != MOX_WRITER_OK)
        return code;
    return value_check(value, utf8);
}

size_t wsp_run(const uchar *p, size_t i, size_t n)
{
    size_t j = i;
    while (j < n && is_wsp(p[j]))
        ++j;
    return j - i;
}

size_t word_run(const uchar *p, size_t i, size_t n)
{
    size_t j = i;
    while (j < n && !is_wsp(p[j]))
        ++j;
    return j - i;
}

// A word of unstructured text that goes out encoded: besides what
// needs_encoding() says, one longer than a line of its own could hold
// (encoded words fold, a word does not).
bool text_word_encoded(const uchar *p, size_t n)
{
    return n > kSoftLine - 1 || needs_encoding(p, n);
}

// White space longer than this between two words goes inside encoded
// words: a line cannot be folded inside it (RFC 5322 section 3.2.2: one
// line break to a run of folding white space).
constexpr size_t kLongGap = kSoftLine / 2;

} // namespace

int field_name_check(const char *name)
{
    if (name == nullptr || *name == '\0')
        return MOX_WRITER_BAD_NAME;
    // RFC 5322 section 3.6.8 allows any printable ASCII but ":"; names are
    // held to the token characters of RFC 2045, which every field in use
    // keeps to, since readers stumble over the rest: quotes, parentheses,
    // a trailing backslash.  A leading "-" could begin a boundary line.
    if (*name == '-')
        return MOX_WRITER_BAD_NAME;
    for (const char *p = name; *p != '\0'; ++p) {
        const uchar c = static_cast<uchar>(*p);
        if (!is_token_char(c))
            return MOX_WRITER_BAD_NAME;
    }
    return MOX_WRITER_OK;
}

int value_check(const char *value, bool utf8)
{
    if (value == nullptr)
        return MOX_WRITER_OK;
    const size_t n = std::strlen(value);
    // A NUL cannot be in a C string: the value ends at it.
    if (std::memchr(value, '\r', n) != nullptr || std::memchr(value, '\n', n) != nullptr)
        return MOX_WRITER_BAD_VALUE;
    if (utf8 && !utf8_valid(reinterpret_cast<const uchar *>(value), n))
        return MOX_WRITER_BAD_VALUE;
    return MOX_WRITER_OK;
}

int field_text(FieldOut &out, const char *name, const char *value)
{
    int code = begin_checks(name, value, true);
    if (code != MOX_WRITER_OK)
        return code;
    const uchar *p = reinterpret_cast<const uchar *>(value != nullptr ? value : "");
    size_t n = std::strlen(reinterpret_cast<const char *>(p));
    // White space around the text is not part of it (RFC 5322 readers drop
    // it after the colon and at the end); a line is not ended with it.
    size_t i = wsp_run(p, 0, n);
    while (n > i && is_wsp(p[n - 1]))
        --n;

    FieldLine line(out);
    line.begin(name);
    Span ws{" ", 1};
    while (i < n && line.code() == MOX_WRITER_OK) {
        const size_t len = word_run(p, i, n);
        if (len != 0 && !text_word_encoded(p + i, len)) {
            line.item(ws, Span{reinterpret_cast<const char *>(p + i), len});
            i += len;
        } else {
            // A run to encode: words that need it with the white space
            // between them inside the words (readers drop the white space
            // between encoded words), or the inside of a long gap.
            size_t end = i + len;
            for (;;) {
                const size_t gap = wsp_run(p, end, n);
                if (end + gap >= n)
                    break;
                const size_t next = word_run(p, end + gap, n);
                if (text_word_encoded(p + end + gap, next)) {
                    end += gap + next;
                    continue;
                }
                // A long gap before a word that stays: all of it but its
                // last blank, which separates the words from that word.
                if (gap > kLongGap || end == i)
                    end += gap - 1;
                break;
            }
            encoded_words(line, ws, Span{}, p + i, end - i, false, Span{});
            i = end;
        }
        const size_t gap = wsp_run(p, i, n);
        if (gap > kLongGap) {
            // After a word that stays: its first blank separates, the rest
            // goes encoded (a fold cannot break white space alone).
            ws = Span{reinterpret_cast<const char *>(p + i), 1};
            i += 1;
            continue;
        }
        ws = Span{reinterpret_cast<const char *>(p + i), gap};
        i += gap;
    }
    return line.finish();
}

int field_raw(FieldOut &out, const char *name, const char *value)
{
    int code = begin_checks(name, value, false);
    if (code != MOX_WRITER_OK)
        return code;
    const uchar *p = reinterpret_cast<const uchar *>(value != nullptr ? value : "");
    const size_t n = std::strlen(reinterpret_cast<const char *>(p));

    FieldLine line(out);
    line.begin(name);
    if (n == 0)
        return line.finish();
    // The value as it stands after "Name: "; a fold may go before any of
    // its white space but the white space that ends it, which would leave a
    // line of white space only.
    size_t i = 0;
    bool first = true;
    while (i < n && line.code() == MOX_WRITER_OK) {
        size_t gap = wsp_run(p, i, n);
        size_t len = word_run(p, i + gap, n);
        Span ws{reinterpret_cast<const char *>(p + i), gap};
        Span word{reinterpret_cast<const char *>(p + i + gap), len};
        if (first) {
            // The separator after the colon, then the value's own white space.
            line.item(Span{" ", 1}, ws, word);
        } else if (len == 0) {
            line.item(Span{}, ws);
        } else {
            line.item(ws, word);
        }
        first = false;
        i += gap + len;
    }
    return line.finish();
}

int field_message_ids(FieldOut &out, const char *name, const char *ids)
{
    int code = begin_checks(name, ids, false);
    if (code != MOX_WRITER_OK)
        return code;
    const uchar *p = reinterpret_cast<const uchar *>(ids != nullptr ? ids : "");
    const size_t n = std::strlen(reinterpret_cast<const char *>(p));

    // Each "<left@right>" (RFC 5322 section 3.6.4): printable ASCII without
    // white space, "<" or ">" inside, one "@" with text on both sides.
    size_t count = 0;
    for (size_t i = wsp_run(p, 0, n); i < n;) {
        size_t len = word_run(p, i, n);
        if (len < 5 || p[i] != '<' || p[i + len - 1] != '>')
            return MOX_WRITER_BAD_VALUE;
        size_t at = 0, ats = 0;
        for (size_t k = i + 1; k < i + len - 1; ++k) {
            if (p[k] < 33 || p[k] > 126 || p[k] == '<' || p[k] == '>')
                return MOX_WRITER_BAD_VALUE;
            if (p[k] == '@') {
                at = k;
                ++ats;
            }
        }
        if (ats != 1 || at == i + 1 || at == i + len - 2)
            return MOX_WRITER_BAD_VALUE;
        ++count;
        i += len;
        i += wsp_run(p, i, n);
    }
    if (count == 0)
        return MOX_WRITER_BAD_VALUE;

    FieldLine line(out);
    line.begin(name);
    for (size_t i = wsp_run(p, 0, n); i < n && line.code() == MOX_WRITER_OK;) {
        size_t len = word_run(p, i, n);
        line.item(Span{" ", 1}, Span{reinterpret_cast<const char *>(p + i), len});
        i += len;
        i += wsp_run(p, i, n);
    }
    return line.finish();
}

} // namespace mox_internal
