// Small helpers shared by the library's files: a free() deleter, ASCII case
// folding and the main value of a parsed header.
#ifndef MOX_INTERNAL_H
#define MOX_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "mox.h"

namespace mox_internal {

// Owns a block from the library's allocator (or any malloc'ed block).
struct FreeDeleter {
    void operator()(void *block) const { std::free(block); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

constexpr bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// White space and line breaks (RFC 5322 folding white space).
constexpr bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Case is folded for ASCII letters only, whatever the locale: header names,
// parameter names, content codes and boundaries are ASCII tokens, and a byte
// above 0x7F must never match another one.
constexpr unsigned char ascii_lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// a and b equal, ASCII case ignored.
inline bool equal_ignoring_case(const char *a, const char *b)
{
    const auto *x = reinterpret_cast<const unsigned char *>(a);
    const auto *y = reinterpret_cast<const unsigned char *>(b);
    // Bytes that are the same need no folding: mostly the case matches.
    for (;; ++x, ++y) {
        if (*x == *y) {
            if (*x == '\0')
                return true;
        } else if (ascii_lower(*x) != ascii_lower(*y)) {
            return false;
        }
    }
}

// The first n bytes of a and b equal, ASCII case ignored; a string shorter
// than n ends the comparison at its NUL, which must then stand in both.
inline bool equal_ignoring_case(const char *a, const char *b, size_t n)
{
    const auto *x = reinterpret_cast<const unsigned char *>(a);
    const auto *y = reinterpret_cast<const unsigned char *>(b);
    for (; n != 0; --n, ++x, ++y) {
        if (*x == *y) {
            if (*x == '\0')
                break;
        } else if (ascii_lower(*x) != ascii_lower(*y)) {
            return false;
        }
    }
    return true;
}

// a and b of the same length and equal, ASCII case ignored (a NUL byte is
// one like any other): names of known length, compared only when their
// lengths agree, eight bytes at a time up to the first eight that differ,
// then byte by byte.
inline bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    size_t i = 0;
    for (; a.size() - i >= 8; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, sizeof x);
        std::memcpy(&y, b.data() + i, sizeof y);
        if (x != y)
            break;
    }
    for (; i < a.size(); ++i)
        if (a[i] != b[i] && ascii_lower(static_cast<unsigned char>(a[i])) !=
                                ascii_lower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// value begins with prefix, ASCII case ignored; a value shorter than the
// prefix stops at its NUL, which matches no prefix byte.
inline bool begins_ignoring_case(const char *value, const char *prefix)
{
    const auto *v = reinterpret_cast<const unsigned char *>(value);
    const auto *p = reinterpret_cast<const unsigned char *>(prefix);
    for (; *p != '\0'; ++p, ++v)
        if (*v != *p && ascii_lower(*v) != ascii_lower(*p))
            return false;
    return true;
}

// The main value of a header ("text/plain" in "text/plain; charset=x"): the
// value of its first parameter, or NULL.
inline const char *main_value(const mox_header *header)
{
    if (header == nullptr || header->params == nullptr || header->params->next == nullptr)
        return nullptr;
    return header->params->next->value;
}

// The text without the white space and control bytes around it.
inline std::string_view trim(std::string_view s)
{
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ')
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ')
        s.remove_suffix(1);
    return s;
}

// The header has the parameter `name` in any form: name=, name*= or the
// sections name*0=, name*1*=, ... of RFC 2231.  With extended_only, only
// the forms with a "*", whose values RFC 2231 gives a charset.
inline bool has_parameter(const mox_header *header, const char *name, bool extended_only = false)
{
    const size_t n = std::strlen(name);
    if (header == nullptr || header->params == nullptr)
        return false;
    for (const mox_param *p = header->params->next; p != nullptr; p = p->next)
        if (p->name != nullptr && equal_ignoring_case(p->name, name, n) &&
            (p->name[n] == '*' || (p->name[n] == '\0' && !extended_only)))
            return true;
    return false;
}

} // namespace mox_internal

#endif
