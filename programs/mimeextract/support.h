// What every part of mimeextract uses: its warnings, ASCII lower case and
// the main value of a header.
#ifndef MOX_PROGRAMS_MIMEEXTRACT_SUPPORT_H
#define MOX_PROGRAMS_MIMEEXTRACT_SUPPORT_H

#include <string>
#include <string_view>

#include "mox.h"

namespace mimeextract {

// "mimeextract: text" and a line feed on standard error.
void warn(const std::string &text);

std::string lower(std::string_view text);

// The main value of a header: the value of its first parameter.
const char *main_value(const mox_header *header);

} // namespace mimeextract

#endif
