// Library-internal helpers of the parser handle and the part reader.
#ifndef MOX_PARSER_INTERNAL_H
#define MOX_PARSER_INTERNAL_H

#include <stdint.h>

#include "mox.h"

#ifdef __cplusplus
extern "C" {
#endif

// mox_keep_line for the body lines the parser hands out: a copy of the
// line buffer's text (up to its first NUL) in parser->line, written into
// parser->line's existing block when it fits, so reading line after line
// allocates only for a line longer than any before.  When memory runs out
// parser->line is NULL, as with mox_keep_line.
void mox_keep_line_reusing(mox_parser *parser, const mox_buffer *line);

#ifdef __cplusplus
}
#endif

#endif
