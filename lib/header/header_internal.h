// Library-internal entry of the header parser.
#ifndef MOX_HEADER_INTERNAL_H
#define MOX_HEADER_INTERNAL_H

#include "mox.h"

namespace mox_internal {

// mox_header_parse for a reader that parses line after line: the record is
// built in old's block when old is a record of mox_header_parse whose block
// is large enough (and the line does not lie in it), so that reading a
// header block allocates only for a line longer than those before.  `old`
// (NULL for none) is consumed either way: reused or freed.
mox_header *header_parse_reusing(const char *line, mox_header *old);

} // namespace mox_internal

#endif
