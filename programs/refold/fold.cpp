#include "refold/fold.h"

#include <string.h>

#include "common/output.h"
#include "mox.h"

namespace refold {

namespace {

// A fold point earlier than this never breaks a line, so every line but a
// header's last carries at least this much text.
constexpr size_t fold_from = 78;
// No line carries more header text than this (the line limit of RFC 5322).
constexpr size_t line_limit = 998;

// Length of the segment starting at text: up to (not including) the first
// fold point from offset 78 on, or 998 bytes, or the rest of the text.
size_t segment_length(const char *text, size_t rest)
{
    size_t end = rest < line_limit ? rest : line_limit;
    for (size_t k = fold_from; k < end; ++k) {
        if (mox_is_fold_point(static_cast<unsigned char>(text[k])))
            return k;
    }
    return end;
}

} // namespace

int write_folded(int descriptor, const char *text)
{
    size_t rest = strlen(text);
    while (rest > 0) {
        size_t n = segment_length(text, rest);
        if (programs::write_some(descriptor, text, n) < n)
            return 0;
        text += n;
        rest -= n;
        if (rest > 0 && programs::write_some(descriptor, "\r\n\t", 3) < 2)
            return 0;
    }
    return programs::write_some(descriptor, "\r\n", 2) >= 1 ? 1 : 0;
}

} // namespace refold
