/*
 * Parses --limit NAME=N into flag and value tables indexed by the code mox_limit_code gives the
 * name, then sets the marked ones on a parser or an mbox reader. Values read later for the same
 * name overwrite earlier ones.
 */
#include "common/limits.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace programs {

bool Limits::read(const char *text, std::string &complaint)
{
    // Without "=", the whole text is the name and the digits are empty, so a known name is
    // rejected as needing a number.
    const char *equals = std::strchr(text, '=');
    const std::string name(
        text, equals != nullptr ? static_cast<size_t>(equals - text) : std::strlen(text));
    const int32_t limit = mox_limit_code(name.c_str());
    if (limit == 0) {
        complaint = "unknown limit \"" + name +
                    "\" (header-bytes, fields, field-bytes, parts, depth or line-bytes)";
        return false;
    }
    // Decimal digits only: strtoull would take "-1" and " 5".
    const char *digits = equals != nullptr ? equals + 1 : "";
    char *end = nullptr;
    errno = 0;
    const unsigned long long n =
        *digits >= '0' && *digits <= '9' ? std::strtoull(digits, &end, 10) : 0;
    if (end == nullptr || *end != '\0' || errno != 0 ||
        (limit == MOX_LIMIT_DEPTH && n > MOX_BOUNDARY_MAX)) {
        complaint = "--limit " + name + " needs a number" +
                    (limit == MOX_LIMIT_DEPTH ? " from 0 to 127" : "") + ", not \"" +
                    std::string(digits) + "\"";
        return false;
    }
    set[limit] = true;
    value[limit] = n;
    return true;
}

void Limits::apply(mox_parser *parser) const
{
    // Codes start at 1 because 0 marks an unknown name. A null parser sets nothing.
    for (int32_t limit = 1; parser != nullptr && limit <= MOX_LIMIT_LAST; ++limit)
        if (set[limit])
            mox_set_limit(parser, limit, value[limit]);
}

void Limits::apply(mox_mbox *mbox) const
{
    for (int32_t limit = 1; mbox != nullptr && limit <= MOX_LIMIT_LAST; ++limit)
        if (set[limit])
            mox_mbox_set_limit(mbox, limit, value[limit]);
}

} // namespace programs
