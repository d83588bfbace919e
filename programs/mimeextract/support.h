// What every part of mimeextract uses: its warnings.
#ifndef MOX_PROGRAMS_MIMEEXTRACT_SUPPORT_H
#define MOX_PROGRAMS_MIMEEXTRACT_SUPPORT_H

#include <string>

namespace mimeextract {

// "mimeextract: text" and a line feed on standard error.
void warn(const std::string &text);

} // namespace mimeextract

#endif
