// Library-internal variants of the string helpers.
#ifndef MOX_STRINGS_INTERNAL_H
#define MOX_STRINGS_INTERNAL_H

#include <cstddef>

extern "C" {

// mox_strip_comments into the caller's buffer of `size` bytes when the
// result fits there, terminator included; otherwise a new string as
// mox_strip_comments makes it (the caller frees what is not its buffer).
// NULL only when a new string was needed and memory is exhausted.
char *mox_strip_comments_into(const char *text, char *buffer, size_t size);

// mox_unquote into `out`, which has room for the text and its terminator
// (the result is never longer); its length.
size_t mox_unquote_into(const char *text, char *out);

} // extern "C"

#endif
