// Comments in header text (RFC 5322 section 3.2.2): the one walk that finds
// where a comment ends and what it says.
//
//   comment  = "(" *([FWS] ccontent) [FWS] ")"
//   ccontent = ctext / quoted-pair / comment
//
// A backslash and the byte after it are a quoted pair: that byte is text,
// never the comment's end.  A backslash that ends the input is text.  A
// comment left open runs to the end of the input.
//
// Comments nest, as the grammar says.  The header parser's comment
// stripping (mox_strip_comments) has always read them flat, a "(" inside a
// comment being text and the first ")" ending it; its results are kept, so
// it asks for that reading here.
#ifndef MOX_COMMENTS_H
#define MOX_COMMENTS_H

#include <cstddef>

namespace mox_internal {

enum class Nesting : bool { Flat, Nested };

// p is just after the "(" that opens a comment; returns the position just
// after the ")" that closes it, or end.  emit(bytes, n) receives the
// comment's text in runs: quoted pairs resolved, the parentheses of nested
// comments kept.
template <class Char, class Emit>
const Char *walk_comment(const Char *p, const Char *end, Nesting nesting, Emit &&emit)
{
    int depth = 1;
    const Char *run = p;
    while (p != end) {
        const Char c = *p;
        if (c == '\\') {
            emit(run, static_cast<size_t>(p - run));
            const bool pair = end - p >= 2;
            emit(p + (pair ? 1 : 0), 1);
            p += pair ? 2 : 1;
            run = p;
            continue;
        }
        if (c == ')' && --depth == 0) {
            emit(run, static_cast<size_t>(p - run));
            return p + 1;
        }
        if (c == '(' && nesting == Nesting::Nested)
            ++depth;
        ++p;
    }
    emit(run, static_cast<size_t>(p - run));
    return end;
}

// walk_comment without the text.
template <class Char> const Char *skip_comment(const Char *p, const Char *end, Nesting nesting)
{
    return walk_comment(p, end, nesting, [](const Char *, size_t) {});
}

} // namespace mox_internal

#endif
