// The parser's beginning and end as every program sees them: one way to say
// that it could not be begun, and one rule for the exit status.
#ifndef MOX_PROGRAMS_PARSER_H
#define MOX_PROGRAMS_PARSER_H

#include <cstdint>
#include <string_view>

#include "common/output.h"
#include "mox.h"

namespace programs {

// mox_begin(flags, source), its limits lifted (the trace programs show the
// parser's reading of a whole file); when the parser cannot be begun, complaint (which
// may be empty: some programs say nothing there) goes out on out at once and
// the result is NULL, after which the program ends with status 1.
mox_parser *begin(int32_t flags, void *source, Output &out, std::string_view complaint);

// The message (see open_message) under a parser begun on its descriptor,
// which is left in fd.  NULL when the file cannot be opened (fd is then -1)
// or the parser cannot be begun (after the complaint, as with begin); the
// program then ends with status 1.
mox_parser *begin_message(int argc, char **argv, int32_t &fd, Output &out,
                          std::string_view complaint);

// True when the parser's input ended because a read failed.
bool read_failed(const mox_parser *parser);

// The exit status after a complete run: 1 when output could not be written
// or the input could not be read, otherwise 0.
int finish(Output &out, const mox_parser *parser);

} // namespace programs

#endif
