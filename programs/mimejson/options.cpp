/*
 * Turns the command line into Options for main. getopt_long walks the arguments; each switch sets
 * a flag bit or a field, and values are checked by read_count and read_piece. A bad value, a
 * missing argument or an unknown option prints a complaint and the usage line and returns
 * Parsed::usage, which main turns into status 2. --help and --version return at once, ignoring
 * whatever follows. Only after every option has been taken are the remaining words copied into
 * operands, in order.
 */
#include "mimejson/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mox.h"

namespace mimejson {

// The text of MOX_PROGRAMS_LIMIT_HELP is joined in between the -j and --progress lines, so the
// --limit description comes from mox.h.
const char help_text[] =
    "usage: mimejson [options] [FILE|DIR|- ...]\n"
    "Writes one JSON object per message per line, shaped after the JMAP Email\n"
    "object (RFC 8621).  FILE is an mbox when its first line begins \"From \",\n"
    "otherwise one message; DIR is a maildir or a directory walked recursively;\n"
    "without FILE, or with \"-\", standard input is read.\n"
    "\n"
    "  --headers          every header field as {name, value}, raw\n"
    "  --bodies           the text and HTML bodies decoded, as bodyValues\n"
    "  --max-body N       at most N bytes of each body value (implies --bodies)\n"
    "  --groups           keep address groups instead of flattening them\n"
    "  --attached         count the attachments of each attached message\n"
    "  --unquote          undo mboxrd quoting (one '>' off lines matching ^>+From )\n"
    "  --files-from FILE  also read the names listed in FILE, one a line\n"
    "  -0, --null         names in --files-from are separated by NUL bytes\n"
    "  --piece K/N        of each FILE only the messages that begin in its K-th\n"
    "                     N-th part, so that N runs (GNU parallel's jobs) share\n"
    "                     an mbox without feeding it through a pipe\n"
    "  -j, --jobs N       N threads write the records (default: one per\n"
    "                     processor); the output is that of one, in order\n" MOX_PROGRAMS_LIMIT_HELP
    "  --progress         a progress line on standard error (the default when\n"
    "                     it is a terminal); --no-progress: none\n"
    "  --help             this text;  --version: the version\n";

namespace {

// More threads than this only cost memory.
constexpr uint64_t kMaxJobs = 1024;

const char usage_line[] = "usage: mimejson [options] [FILE|DIR|- ...]  (mimejson --help)\n";

// Codes start at 256 so that none can equal a byte getopt_long returns for a short option ('0',
// 'j') or for an error (':', '?').
enum Long {
    opt_headers = 256,
    opt_bodies,
    opt_max_body,
    opt_groups,
    opt_attached,
    opt_unquote,
    opt_files_from,
    opt_piece,
    opt_limit,
    opt_progress,
    opt_no_progress,
    opt_help,
    opt_version,
};

// --null and --jobs return their short letters, so each spelling reaches the same case in parse;
// getopt_long needs the all-null entry that ends the table.
const struct option long_options[] = {
    {"headers", no_argument, nullptr, opt_headers},
    {"bodies", no_argument, nullptr, opt_bodies},
    {"max-body", required_argument, nullptr, opt_max_body},
    {"groups", no_argument, nullptr, opt_groups},
    {"attached", no_argument, nullptr, opt_attached},
    {"unquote", no_argument, nullptr, opt_unquote},
    {"files-from", required_argument, nullptr, opt_files_from},
    {"null", no_argument, nullptr, '0'},
    {"piece", required_argument, nullptr, opt_piece},
    {"limit", required_argument, nullptr, opt_limit},
    {"jobs", required_argument, nullptr, 'j'},
    {"progress", no_argument, nullptr, opt_progress},
    {"no-progress", no_argument, nullptr, opt_no_progress},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// Returns Parsed::usage so that each failing case in parse can simply return this call.
Parsed usage(const char *complaint, const char *what)
{
    std::fprintf(stderr, "mimejson: %s%s\n%s", complaint, what, usage_line);
    return Parsed::usage;
}

// A byte count: decimal digits only (strtoull would take "-1" and " 5").
bool read_count(const char *text, uint64_t &value)
{
    // Rejects an empty string, a sign and leading space before strtoull sees them: "-1" and " 5"
    // fail here.
    if (*text < '0' || *text > '9')
        return false;
    char *end;
    errno = 0;
    // errno is cleared first so that an overflow (ERANGE) can be told from a large valid count;
    // trailing text such as "5k" leaves end on 'k' and fails.
    unsigned long long n = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    value = n;
    return true;
}

// "K/N" with 1 <= K <= N.
bool read_piece(const char *text, uint32_t &piece, uint32_t &pieces)
{
    const char *slash = std::strchr(text, '/');
    if (slash == nullptr)
        return false;
    // The digits before the slash are copied out, and those after it read in place: "3/8" gives 3
    // and 8, while "0/4", "5/4", "/4" and "1/2/3" all fail.
    const std::string k(text, static_cast<size_t>(slash - text));
    uint64_t a = 0, b = 0;
    if (!read_count(k.c_str(), a) || !read_count(slash + 1, b) || a < 1 || a > b || b > UINT32_MAX)
        return false;
    piece = static_cast<uint32_t>(a);
    pieces = static_cast<uint32_t>(b);
    return true;
}

} // namespace

Parsed parse(int argc, char **argv, Options &options)
{
    // opterr 0 keeps getopt_long from printing its own messages, and resetting optind makes parse
    // start scanning from the first argument.
    opterr = 0;
    optind = 1;
    int option;
    // The leading ':' makes a missing argument return ':' rather than '?', so the two complaints
    // below can differ.
    while ((option = getopt_long(argc, argv, ":0j:", long_options, nullptr)) != -1) {
        switch (option) {
        case opt_headers:
            options.record_flags |= MOX_RECORD_HEADERS;
            break;
        case opt_bodies:
            options.record_flags |= MOX_RECORD_BODIES;
            break;
        case opt_max_body:
            if (!read_count(optarg, options.max_body))
                return usage("--max-body needs a number of bytes, not ", optarg);
            // A body limit only makes sense with bodies, so --max-body turns them on as well.
            options.record_flags |= MOX_RECORD_BODIES;
            break;
        case opt_groups:
            options.record_flags |= MOX_RECORD_GROUPS;
            break;
        case opt_attached:
            options.record_flags |= MOX_RECORD_ATTACHED;
            break;
        case opt_unquote:
            options.mbox_flags |= MOX_MBOX_UNQUOTE;
            break;
        case opt_files_from:
            options.files_from = optarg;
            break;
        case '0':
            options.names_separator = '\0';
            break;
        case opt_piece:
            if (!read_piece(optarg, options.piece, options.pieces))
                return usage("--piece needs K/N with 1 <= K <= N, not ", optarg);
            break;
        case opt_limit: {
            std::string complaint;
            if (!options.limits.read(optarg, complaint))
                return usage(complaint.c_str(), "");
            break;
        }
        case 'j': {
            uint64_t n = 0;
            // Zero and counts above kMaxJobs are refused, so an explicit -j is always between 1
            // and 1024.
            if (!read_count(optarg, n) || n < 1 || n > kMaxJobs)
                return usage("-j needs a number of threads from 1 to 1024, not ", optarg);
            options.jobs = static_cast<unsigned>(n);
            break;
        }
        case opt_progress:
            options.progress = 1;
            break;
        case opt_no_progress:
            options.progress = 0;
            break;
        case opt_help:
            return Parsed::help;
        case opt_version:
            return Parsed::version;
        case ':':
            // argv[optind - 1] is the word of the option whose argument is missing.
            return usage("an argument is missing after ", argv[optind - 1]);
        default:
            return usage("unknown option ", argv[optind - 1]);
        }
    }
    // getopt_long has moved operands that were mixed with options to the end, so everything from
    // optind on is a name.
    for (int i = optind; i < argc; ++i)
        options.operands.emplace_back(argv[i]);
    return Parsed::run;
}

} // namespace mimejson
