// The limits a parser reads a stranger's mail with (mox_set_limit).  The
// header limits live in the unfolder and the line limit in the line reader,
// where they act; the parser keeps what the caller asked for.
#include <cstdint>

#include "base/internal.h"
#include "mime/parser_internal.h"
#include "mox.h"

namespace {

struct LimitRow {
    const char *name;
    uint64_t fallback;
};

// Measured on a corpus of 239 real messages (bench/tools/limit_maxima): the
// largest header block 136 kB (a field of 130 kB in it), 48 fields, 14
// parts, depth 4, body lines of 7 kB.  Each default is many times those and
// still keeps what one message can make the reader hold to a few megabytes.  The field default
// equals the block's, so that by default no field is ever cut: a block
// that runs past its limit loses nothing (its rest is read as body).
const LimitRow kLimits[MOX_LIMIT_LAST + 1] = {
    {nullptr, 0},
    {"header-bytes", uint64_t{1} << 20},
    {"fields", 10000},
    {"field-bytes", uint64_t{1} << 20},
    {"parts", 10000},
    {"depth", 100},
    {"line-bytes", uint64_t{1} << 20},
};

static_assert(sizeof(mox_parser::limits) / sizeof(uint64_t) == MOX_LIMIT_LAST + 1);

bool known(int32_t limit)
{
    return limit >= 1 && limit <= MOX_LIMIT_LAST;
}

// The limit as the readers compare with it: 0 (none) is the largest value.
uint64_t bound(uint64_t value)
{
    return value == 0 ? UINT64_MAX : value;
}

// Hands a limit to the part of the parser it acts in.
void apply(mox_parser *parser, int32_t limit, uint64_t value)
{
    mox_unfolder *u = parser->unfolder;
    switch (limit) {
    case MOX_LIMIT_HEADER_BYTES:
        if (u != nullptr)
            u->block_max = bound(value);
        break;
    case MOX_LIMIT_FIELDS:
        if (u != nullptr)
            u->fields_max = bound(value);
        break;
    case MOX_LIMIT_FIELD_BYTES:
        if (u != nullptr)
            u->field_max = bound(value);
        break;
    case MOX_LIMIT_LINE_BYTES:
        if (u != nullptr)
            u->reader->line_max = bound(value);
        break;
    case MOX_LIMIT_DEPTH:
        parser->push_cap = value == 0 ? MOX_BOUNDARY_MAX : static_cast<int32_t>(value);
        parser->push_capped = 1;
        break;
    default: // parts: the message model counts them
        break;
    }
}

} // namespace

extern "C" uint64_t mox_limit_default(int32_t limit)
{
    return known(limit) ? kLimits[limit].fallback : 0;
}

extern "C" const char *mox_limit_name(int32_t limit)
{
    return known(limit) ? kLimits[limit].name : nullptr;
}

extern "C" int32_t mox_limit_code(const char *name)
{
    if (name == nullptr)
        return 0;
    for (int32_t limit = 1; limit <= MOX_LIMIT_LAST; ++limit)
        if (mox_internal::equal_ignoring_case(kLimits[limit].name, name))
            return limit;
    return 0;
}

extern "C" int mox_set_limit(mox_parser *parser, int32_t limit, uint64_t value)
{
    if (parser == nullptr || !known(limit) ||
        (limit == MOX_LIMIT_DEPTH && value > MOX_BOUNDARY_MAX))
        return 0;
    parser->limits[limit] = value;
    apply(parser, limit, value);
    return 1;
}

extern "C" uint64_t mox_get_limit(const mox_parser *parser, int32_t limit)
{
    return parser != nullptr && known(limit) ? parser->limits[limit] : 0;
}

// Every new parser starts with the defaults.
extern "C" void mox_limits_begin(mox_parser *parser)
{
    for (int32_t limit = 1; limit <= MOX_LIMIT_LAST; ++limit)
        mox_set_limit(parser, limit, kLimits[limit].fallback);
}

extern "C" void mox_limits_copy(mox_parser *to, const mox_parser *from)
{
    for (int32_t limit = 1; to != nullptr && limit <= MOX_LIMIT_LAST; ++limit)
        mox_set_limit(to, limit, from->limits[limit]);
}
