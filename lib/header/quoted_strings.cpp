// Quote-, escape- and comment-aware string helpers: the only code in the
// library that knows the lexical rules of header text.
//
// Shared rules: a backslash followed by any byte but NUL forms a pair whose
// second byte is never interpreted; a backslash that ends the text is an
// ordinary byte.  A double quote toggles quoting; quotes need not balance.

#include <array>
#include <cstdint>
#include <cstring>

#include "base/alloc.h"
#include "header/comments.h"
#include "header/quoted_strings_internal.h"
#include "mox.h"

namespace {

constexpr unsigned char kQuote = '"';
constexpr unsigned char kEscape = '\\';

constexpr std::array<uint8_t, 256> make_class(const char *members)
{
    std::array<uint8_t, 256> table{};
    for (const char *m = members; *m != '\0'; ++m)
        table[static_cast<unsigned char>(*m)] = 1;
    return table;
}

constexpr auto kBlank = make_class(" \t");
// Nothing above ';' (0x3B) may ever be a fold point; the table holds only
// the four members, so no other byte can slip in.
constexpr auto kFoldPoint = make_class("\t ,;");

static_assert(kFoldPoint[':'] == 0 && kFoldPoint['I'] == 0 && kFoldPoint['l'] == 0);

// One walk of the comment-stripping rules; `emit` receives each run of
// bytes that belongs to the result.  Used twice with the same start state,
// once to count and once to copy, so the copy fills exactly what was counted.
//
// Comments are read flat (header/comments.h), although RFC 5322 section
// 3.2.2 lets them nest: the first ')' ends a comment and the rest of an
// outer one is kept as text.  Every header the parser reads goes through
// here, and its results are kept as they have always been.
template <class Emit> void strip_walk(const unsigned char *s, Emit &&emit)
{
    // The end of the text, found when the first comment needs it: most
    // text has none, and is walked once.
    const unsigned char *end = nullptr;
    bool in_quote = false;
    while (*s != '\0') {
        // A run of bytes no rule looks at goes out whole.
        const char *special = in_quote ? "\\\"" : "\\\"()";
        const size_t run = std::strcspn(reinterpret_cast<const char *>(s), special);
        if (run != 0) {
            emit(s, run);
            s += run;
            continue;
        }
        const unsigned char c = *s;
        const size_t pair = (c == kEscape && s[1] != '\0') ? 2 : 1;
        if (pair == 2) {
            emit(s, 2);
        } else if (c == kQuote) {
            in_quote = !in_quote;
            emit(s, 1);
        } else if (!in_quote && c == '(') {
            if (end == nullptr)
                end = s + std::strlen(reinterpret_cast<const char *>(s));
            s = mox_internal::skip_comment(s + 1, end, mox_internal::Nesting::Flat);
            continue;
        } else if (in_quote || c != ')') {
            emit(s, 1);
        }
        // else: a ')' closing no comment is dropped.
        s += pair;
    }
}

// One walk of the unquoting rules, in the same style as strip_walk.
template <class Emit> void unquote_walk(const unsigned char *s, Emit &&emit)
{
    while (*s != '\0') {
        const size_t run = std::strcspn(reinterpret_cast<const char *>(s), "\\\"");
        if (run != 0) {
            emit(s, run);
            s += run;
            continue;
        }
        if (*s == kEscape && s[1] != '\0') {
            emit(s + 1, 1);
            s += 2;
        } else {
            if (*s != kQuote)
                emit(s, 1);
            ++s;
        }
    }
}

// Counts, allocates once (zero-filled, so the terminator is already there),
// then copies with the same walk.
template <class Walk> char *count_then_copy(const char *text, Walk walk)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t count = 0;
    walk(s, [&count](const unsigned char *, size_t n) { count += n; });
    auto *out = static_cast<char *>(mox_alloc_zeroed(count + 1, 1));
    if (out == nullptr)
        return nullptr;
    char *w = out;
    walk(s, [&w](const unsigned char *bytes, size_t n) {
        std::memcpy(w, bytes, n);
        w += n;
    });
    return out;
}

// A copy of text, `length` bytes long, as count_then_copy would make it
// when every byte is kept.
char *copy_of(const char *text, size_t length)
{
    const size_t size = length + 1;
    auto *out = static_cast<char *>(mox_alloc_zeroed(size, 1));
    if (out != nullptr)
        std::memcpy(out, text, size);
    return out;
}

// A 256-bit membership set: building it costs the length of the stop set,
// not 256 bytes, so a million short searches stay cheap.
class ByteSet {
  public:
    void add(unsigned char c) { bits_[c >> 6] |= uint64_t{1} << (c & 63); }
    bool has(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }

  private:
    uint64_t bits_[4] = {0, 0, 0, 0};
};

} // namespace

extern "C" int mox_is_blank(unsigned char c)
{
    return kBlank[c];
}

extern "C" int mox_is_fold_point(unsigned char c)
{
    return kFoldPoint[c];
}

extern "C" char *mox_strip_comments(const char *text)
{
    if (text == nullptr)
        return nullptr;
    // Without parentheses the walk keeps every byte: most header lines.
    const size_t plain = std::strcspn(text, "()");
    if (text[plain] == '\0')
        return copy_of(text, plain);
    return count_then_copy(text, [](const unsigned char *s, auto &&emit) { strip_walk(s, emit); });
}

extern "C" char *mox_strip_comments_into(const char *text, char *buffer, size_t size)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t count = std::strcspn(text, "()");
    const bool plain = text[count] == '\0';
    // Stripping never lengthens the text: when the whole of it fits, one
    // walk writes the result, without a walk to count it first.
    if (!plain && count + std::strlen(text + count) < size) {
        char *w = buffer;
        strip_walk(s, [&w](const unsigned char *bytes, size_t n) {
            std::memcpy(w, bytes, n);
            w += n;
        });
        *w = '\0';
        return buffer;
    }
    if (!plain) {
        count = 0;
        strip_walk(s, [&count](const unsigned char *, size_t n) { count += n; });
    }
    if (count >= size)
        return mox_strip_comments(text);
    if (plain) {
        std::memcpy(buffer, text, count + 1);
    } else {
        char *w = buffer;
        strip_walk(s, [&w](const unsigned char *bytes, size_t n) {
            std::memcpy(w, bytes, n);
            w += n;
        });
        *w = '\0';
    }
    return buffer;
}

extern "C" char *mox_unquote(const char *text)
{
    if (text == nullptr)
        return nullptr;
    // Without quotes or escapes the walk keeps every byte.
    const size_t plain = std::strcspn(text, "\"\\");
    if (text[plain] == '\0')
        return copy_of(text, plain);
    return count_then_copy(text,
                           [](const unsigned char *s, auto &&emit) { unquote_walk(s, emit); });
}

extern "C" size_t mox_unquote_into(const char *text, char *out)
{
    char *w = out;
    unquote_walk(reinterpret_cast<const unsigned char *>(text),
                 [&w](const unsigned char *bytes, size_t n) {
                     std::memcpy(w, bytes, n);
                     w += n;
                 });
    *w = '\0';
    return static_cast<size_t>(w - out);
}

extern "C" char *mox_find_unquoted(char *text, char byte, const char *stops)
{
    ByteSet wanted;
    // The bytes that can stop the walk: the wanted ones, quote and escape.
    // Runs of other bytes are skipped with one library scan.
    char interesting[16] = {'"', '\\'};
    size_t count = 2;
    if (byte != '\0') {
        wanted.add(static_cast<unsigned char>(byte));
        interesting[count++] = byte;
    }
    bool few = true;
    if (stops != nullptr) {
        for (const char *p = stops; *p != '\0'; ++p) {
            wanted.add(static_cast<unsigned char>(*p));
            if (count < sizeof interesting - 1)
                interesting[count++] = *p;
            else
                few = false;
        }
    }

    auto *s = reinterpret_cast<unsigned char *>(text);
    bool in_quote = false;
    while (*s != '\0') {
        if (in_quote) {
            s += std::strcspn(reinterpret_cast<const char *>(s), "\"\\");
            if (*s == '\0')
                break;
        } else if (few) {
            s += std::strcspn(reinterpret_cast<const char *>(s), interesting);
            if (*s == '\0')
                break;
        }
        const unsigned char c = *s;
        if (c == kEscape && s[1] != '\0') {
            s += 2; // neither byte of a pair can be found
            continue;
        }
        if (c == kQuote)
            in_quote = !in_quote; // a quote is never found, even when asked for
        else if (!in_quote && wanted.has(c))
            break;
        ++s;
    }
    return reinterpret_cast<char *>(s);
}

extern "C" char *mox_strdup(const char *text)
{
    // Even nothing gives a block the caller can own and free; it is two
    // zero bytes, which reads as an empty string.
    if (text == nullptr || *text == '\0')
        return static_cast<char *>(mox_alloc_zeroed(2, 1));
    const size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(mox_alloc(size));
    if (copy != nullptr)
        std::memcpy(copy, text, size);
    return copy;
}
