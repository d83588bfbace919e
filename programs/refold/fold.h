// Header folding for refold: one logical header line written back with
// CR LF TAB continuations, cut before fold points so that no line grows past
// the RFC 5322 limit.
#ifndef MOX_PROGRAMS_REFOLD_FOLD_H
#define MOX_PROGRAMS_REFOLD_FOLD_H

namespace refold {

// Writes text (NUL-terminated) folded, with its final CR LF, straight to the
// descriptor, unbuffered.  Every line but the last carries at least 78 and at
// most 998 bytes of the text, the last at most 998; a fold point (tab, space,
// comma, semicolon) moves to the start of its continuation line.  1 when
// every write went out as far as it must, 0 otherwise.
int write_folded(int descriptor, const char *text);

} // namespace refold

#endif
