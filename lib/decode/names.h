// The one reading of a file name parameter, shared by the parser's content
// fields and the message model.
#ifndef MOX_DECODE_NAMES_H
#define MOX_DECODE_NAMES_H

#include "mox.h"

namespace mox_internal {

// The parameter `name` of a header decoded to UTF-8 (caller frees): RFC
// 2231 first; a plain value may still carry RFC 2047 words, which RFC 2047
// section 5 forbids inside a quoted string but which mail programs write
// there all the same.  An extended (RFC 2231) value is never decoded a
// second time.  NULL when there is none, when it is empty or when memory
// ran out.
char *decode_name_parameter(const mox_header *header, const char *name);

// The file name from the kept lines: the last Content-Disposition filename,
// else the last Content-Type name (RFC 2183 section 2.3 makes the former
// the one that counts; RFC 2046 section 4.5.1 deprecates the latter).
char *decode_file_name(const char *filename_line, const char *name_line);

} // namespace mox_internal

#endif
