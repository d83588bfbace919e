// Library-internal helpers of the parser handle and the part reader.
#ifndef MOX_PARSER_INTERNAL_H
#define MOX_PARSER_INTERNAL_H

#include <stdint.h>

#include "mox.h"

#ifdef __cplusplus
extern "C" {
#endif

// mox_keep_line for the body lines the parser hands out: the copy goes
// into parser->line's existing block when it fits, so reading line after
// line allocates only for a line longer than any before.  `length` is the
// line's byte count; text[length] is its terminating NUL.  When memory
// runs out parser->line is NULL, as with mox_keep_line.
void mox_keep_line_reusing(mox_parser *parser, const char *text, uint64_t length);

#ifdef __cplusplus
}
#endif

#endif
