// The command line of mimejson.
#ifndef MOX_MIMEJSON_OPTIONS_H
#define MOX_MIMEJSON_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/limits.h"

namespace mimejson {

struct Options {
    int32_t record_flags = 0; // MOX_RECORD_...
    uint64_t max_body = 0;    // 0: no limit
    int32_t mbox_flags = 0;   // MOX_MBOX_...
    int progress = -1;        // 1 on, 0 off, -1: when standard error is a terminal
    const char *files_from = nullptr;
    char names_separator = '\n';
    // --piece K/N: of each file, only the messages whose envelope line
    // starts in its K-th N-th part (1 <= K <= N); pieces 0 when not given.
    uint32_t piece = 0;
    uint32_t pieces = 0;
    programs::Limits limits; // --limit NAME=N
    // -j N: threads writing records; 0 when not given (one per processor).
    unsigned jobs = 0;
    std::vector<std::string> operands; // FILE, DIR or "-", as given
};

enum class Parsed { run, help, version, usage };

// Reads argv into options; on a usage error the complaint has gone to
// standard error.
Parsed parse(int argc, char **argv, Options &options);

// The text of --help.
extern const char help_text[];

} // namespace mimejson

#endif
