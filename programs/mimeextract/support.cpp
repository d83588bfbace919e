#include "mimeextract/support.h"

#include "common/output.h"

namespace mimeextract {

void warn(const std::string &text)
{
    std::string line = "mimeextract: " + text + "\n";
    // Nothing more can be done about a failing standard error.
    (void)programs::write_all(2, line.data(), line.size());
}

} // namespace mimeextract
