#include "common/parser.h"

#include "common/input.h"

namespace programs {

mox_parser *begin(int32_t flags, void *source, Output &out, std::string_view complaint)
{
    mox_parser *parser = mox_begin(flags, source);
    // These programs trace the parser's reading of a file the user chose,
    // item by item, whatever its size: no limit (mox_set_limit) cuts it.
    for (int32_t limit = 1; parser != nullptr && limit <= MOX_LIMIT_LAST; ++limit)
        mox_set_limit(parser, limit, 0);
    if (!parser && !complaint.empty()) {
        out.put(complaint);
        out.flush();
    }
    return parser;
}

mox_parser *begin_message(int argc, char **argv, int32_t &fd, Output &out,
                          std::string_view complaint)
{
    fd = open_message(argc, argv);
    if (fd < 0)
        return nullptr;
    return begin(MOX_SRC_FD, &fd, out, complaint);
}

bool read_failed(const mox_parser *parser)
{
    return parser && parser->unfolder && parser->unfolder->reader &&
           parser->unfolder->reader->error;
}

int finish(Output &out, const mox_parser *parser)
{
    bool written = out.flush();
    return (!written || read_failed(parser)) ? 1 : 0;
}

} // namespace programs
