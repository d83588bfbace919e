// The pieces the header-field writers share: the line builder that folds a
// field at its white space, the RFC 2047 word writer and the byte classes
// of RFC 5322, RFC 2045 and RFC 2231.  Internal to lib/write/.
#ifndef MOX_WRITE_FIELD_BUILD_H
#define MOX_WRITE_FIELD_BUILD_H

#include <cstddef>
#include <cstring>

#include "write/field_text.h"

namespace mox_internal {

// RFC 5322 section 2.1.1: lines SHOULD be at most 78 characters, MUST be at
// most 998 (the line end not counted).
inline constexpr size_t kSoftLine = 78;
inline constexpr size_t kHardLine = 998;
// RFC 2047 section 2: an encoded word is at most 75 characters.
inline constexpr size_t kWordMax = 75;

inline bool is_wsp(unsigned char c)
{
    return c == ' ' || c == '\t';
}

// RFC 5322 atext: the characters of an atom.
inline bool is_atext(unsigned char c)
{
    if (c >= 'a' && c <= 'z')
        return true;
    if (c >= 'A' && c <= 'Z')
        return true;
    if (c >= '0' && c <= '9')
        return true;
    return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// RFC 2045 token characters: printable ASCII but tspecials.
inline bool is_token_char(unsigned char c)
{
    return c > 32 && c < 127 && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// A span of bytes; a null pointer with n == 0 is the empty span.
struct Span {
    const char *p = nullptr;
    size_t n = 0;
};

inline Span span(const char *text)
{
    return Span{text, std::strlen(text)};
}

// One field being appended to `out`: "Name:" then items, each preceded by
// the white space it had (where a fold may go: a line break inserted
// before it, RFC 5322 section 2.2.3) or glued to what is before.  Unless
// finish() returned MOX_WRITER_OK, `out` is put back as it was.
class FieldLine {
  public:
    explicit FieldLine(FieldOut &out) : out_(out), start_(out.size()) {}
    ~FieldLine()
    {
        if (!done_)
            out_.shrink(start_);
    }
    FieldLine(const FieldLine &) = delete;
    FieldLine &operator=(const FieldLine &) = delete;

    // Writes "name:"; the name must have been checked.
    void begin(const char *name);
    // An item folding never cuts (a, b, c and d glued), after the white space
    // ws, before which a line break goes when the item would pass 78
    // characters (998 for the first item after the name, where a break
    // gains little).  An item that passes 998 even on a line of its own
    // fails the field with MOX_WRITER_TOO_LONG.
    void item(Span ws, Span a, Span b = {}, Span c = {}, Span d = {});
    // Bytes on the current line so far.
    size_t column() const { return out_.size() - line_; }
    // True while nothing follows "Name:".
    bool at_name() const { return at_name_; }
    // How wide an item after ws white space can be and still end by
    // column 78: on this line when that leaves at least `least`, else on
    // a fresh one (item() folds then); `least` at the least.
    size_t room(size_t ws, size_t least) const;
    void fail(int code)
    {
        if (code_ == MOX_WRITER_OK)
            code_ = code;
    }
    int code() const { return code_; }
    // Ends the field with "\n"; the field's code.
    int finish();

  private:
    void put(Span s)
    {
        if (code_ == MOX_WRITER_OK && !out_.append(s.p, s.n))
            code_ = MOX_WRITER_NO_MEMORY;
    }

    FieldOut &out_;
    size_t start_;
    size_t line_ = 0;
    bool at_name_ = true;
    bool done_ = false;
    int code_ = MOX_WRITER_OK;
};

// RFC 2047 encoded words in UTF-8 for the n bytes of text (well-formed
// UTF-8, not empty): B or Q, whichever is shorter, each word at most 75
// characters and sized to the line, never splitting a character.  The
// first word goes after ws with `open` glued before it, the others after a
// single space (white space between adjacent encoded words is dropped by
// readers, RFC 2047 section 6.2, so the text's own white space is inside
// the words), and `close` is glued after the last.  In a phrase (display
// names, RFC 2047 section 5(3)) Q leaves only letters, digits and
// "!*+-/" as they stand.
void encoded_words(FieldLine &line, Span ws, Span open, const unsigned char *text, size_t n,
                   bool phrase, Span close);

// True when the word must go out as encoded words in unstructured text or
// a phrase: bytes outside printable ASCII, or "=?" that a reader would take
// for the start of an encoded word.
bool needs_encoding(const unsigned char *p, size_t n);

// Checks shared by the field kinds: MOX_WRITER_BAD_VALUE for CR or LF, or
// (utf8) for bytes that are not well-formed UTF-8; else MOX_WRITER_OK.
int value_check(const char *value, bool utf8);

// A display name or group name (UTF-8, trimmed, not empty) as a phrase:
// atoms as they stand, a quoted string where it has specials, encoded
// words where it has bytes outside printable ASCII or "=?".  The first
// piece goes after ws, `close` glued after the last.
void phrase(FieldLine &line, Span ws, const unsigned char *text, size_t n, Span close);

} // namespace mox_internal

#endif
