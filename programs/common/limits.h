// The --limit NAME=N option of the programs that read a stranger's mail
// (mimejson, mimeextract): the parser's limits (mox_set_limit) by name.
#ifndef MOX_PROGRAMS_LIMITS_H
#define MOX_PROGRAMS_LIMITS_H

#include <cstdint>
#include <string>

#include "mox.h"

namespace programs {

struct Limits {
    bool set[MOX_LIMIT_LAST + 1] = {};
    uint64_t value[MOX_LIMIT_LAST + 1] = {};

    // Takes "NAME=N" (a name of mox_limit_name, N decimal digits; 0: no
    // limit).  False, with what is wrong in `complaint`, otherwise.
    bool read(const char *text, std::string &complaint);
    // Sets those given on a parser or on an archive's parser.
    void apply(mox_parser *parser) const;
    void apply(mox_mbox *mbox) const;
};

// The lines of --help that describe --limit, aligned as the programs' are
// (a literal, to be joined to theirs).
#define MOX_PROGRAMS_LIMIT_HELP                                                                    \
    "  --limit NAME=N     read each message under a limit (repeatable; N=0: none):\n"              \
    "                     header-bytes (default 1048576), fields (10000),\n"                       \
    "                     field-bytes (1048576), parts (10000), depth (100, at\n"                  \
    "                     most 127), line-bytes (1048576); past one the message\n"                 \
    "                     is read on and the defect noted\n"

} // namespace programs

#endif
