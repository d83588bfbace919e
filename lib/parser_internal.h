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

// Bytes usable in parser->line's block, for filling it in place; 0 when
// there is none or the allocator cannot tell.
uint64_t mox_kept_line_room(const mox_parser *parser);

#ifdef __cplusplus
}
#endif

#endif
