// The one RFC 5322 unfolding of a logical header line.
#ifndef MOX_INPUT_UNFOLDED_H
#define MOX_INPUT_UNFOLDED_H

#include <cstddef>

#include "mox.h"

namespace mox_internal {

// The logical line the unfolder handed out last (`logical`, n bytes) as RFC
// 5322 section 2.2.3 unfolds it: the unfolder drops the space or tab that
// begins a continuation line along with the line break, so "a\n b" reads
// "ab"; only the break may go, so the blanks it took out are put back
// ("a b").  Written into out (emptied first), NUL-terminated.  False when
// memory ran out.
bool unfold_as_rfc5322(const mox_unfolder *unfolder, const char *logical, size_t n,
                       mox_buffer *out);

} // namespace mox_internal

#endif
