// mimejson [options] [FILE|DIR|- ...]: mail archives turned into records,
// one JSON object per message per line (JSON Lines), shaped after the JMAP
// Email object (RFC 8621 section 4.1).
//
// The records come from the library's record writer; this program finds
// the messages (mbox files, single messages, maildirs, directory trees,
// standard input), keeps memory bounded whatever the size of the archive,
// and reports progress and failures on standard error.  A message that
// cannot be read gets an error record and the run goes on; the status is
// then 1.  Status 2 is a usage error.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/inputs.h"
#include "common/output.h"
#include "mimejson/convert.h"
#include "mimejson/options.h"
#include "mimejson/progress.h"

#ifndef MOX_VERSION
#define MOX_VERSION "unknown"
#endif

namespace {

int print(const char *text)
{
    programs::Output out;
    out.str(text);
    return out.flush() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    mimejson::Options options;
    switch (mimejson::parse(argc, argv, options)) {
    case mimejson::Parsed::help:
        return print(mimejson::help_text);
    case mimejson::Parsed::version:
        return print("mimejson (mox) " MOX_VERSION "\n");
    case mimejson::Parsed::usage:
        return 2;
    case mimejson::Parsed::run:
        break;
    }

    std::vector<std::string> names = options.operands;
    if (options.files_from != nullptr) {
        if (!programs::read_names(options.files_from, options.names_separator, names)) {
            std::fprintf(stderr, "mimejson: %s: %s\n", options.files_from, std::strerror(errno));
            return 2;
        }
    } else if (names.empty()) {
        names.emplace_back("-");
    }

    std::vector<programs::Input> inputs;
    for (const std::string &name : names)
        programs::expand(name, inputs);
    uint64_t total = 0;
    for (programs::Input &input : inputs) {
        struct stat st;
        if (input.name == "-" && fstat(0, &st) == 0 && S_ISREG(st.st_mode))
            input.size = static_cast<uint64_t>(st.st_size);
        total += input.size;
    }

    const bool progress_shown = options.progress == 1 || (options.progress == -1 && isatty(2));
    mimejson::Progress progress(progress_shown, total);
    programs::Output out;
    unsigned jobs = options.jobs;
    if (jobs == 0) {
        // One worker per processor online.
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        jobs = online > 0 ? static_cast<unsigned>(online < 256 ? online : 256) : 1;
    }
    mimejson::Converter converter(options, out, progress, jobs);
    bool more = true;
    for (const programs::Input &input : inputs) {
        if (!(more = converter.convert(input)))
            break;
    }
    if (more)
        converter.finish();
    const bool written = out.flush();
    progress.finish();
    if (!written) {
        errno = out.error();
        progress.note(std::string("standard output: ") + std::strerror(errno));
        return 1;
    }
    return converter.failed() ? 1 : 0;
}
