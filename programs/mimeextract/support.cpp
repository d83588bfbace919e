#include "mimeextract/support.h"

#include "common/output.h"

namespace mimeextract {

void warn(const std::string &text)
{
    std::string line = "mimeextract: " + text + "\n";
    // Nothing more can be done about a failing standard error.
    (void)programs::write_all(2, line.data(), line.size());
}

std::string lower(std::string_view text)
{
    std::string s(text);
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_hex(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The main value of a header: the value of its first parameter.
const char *main_value(const mox_header *header)
{
    if (header == nullptr || header->params == nullptr || header->params->next == nullptr)
        return nullptr;
    return header->params->next->value;
}

} // namespace mimeextract
