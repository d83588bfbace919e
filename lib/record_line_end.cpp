// Stand-in for the parser's line-end call until it is merged.
#include "mox.h"
#include "line_reader_internal.h"

extern "C" __attribute__((weak)) mox_eol mox_line_end(const mox_parser *parser)
{
    const mox_line_reader *r = parser->unfolder ? parser->unfolder->reader : nullptr;
    if (r == nullptr)
        return MOX_EOL_NONE;
    const char *front = r->fd == -1 ? r->cursor : r->block;
    const char *start = r->fd == -1 ? r->block : r->origin;
    // The byte just before the read front must be LF, and at least one byte must lie past start,
    // so that front[-1] stays within the reader's text.
    if (front == nullptr || front - start < 1 || front[-1] != '\n')
        return MOX_EOL_NONE;
    // With "\r\n" just behind the front, this is CRLF; a lone "\n", or one right at start, gives
    // LF.
    return front - start >= 2 && front[-2] == '\r' ? MOX_EOL_CRLF : MOX_EOL_LF;
}
