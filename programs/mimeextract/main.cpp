// mimeextract [-d DIR] [-l] [--files-from LIST [-0]] [FILE|DIR|- ...]:
// saves every leaf part of each message as a file in DIR, decoded by its
// transfer encoding, or lists the parts with -l.  The inputs are those
// mimejson reads: single messages, mbox archives, maildirs and directory
// trees, standard input.
//
// Everything streams: a part's bytes go to its file as its lines arrive,
// through the library's transfer decoder, so memory follows the longest
// line, never the size of a part or of an archive.  The library tells how
// each line ended, so a message is read once, from a file or a pipe alike
// (an archive's messages are first counted: see run.cpp).
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/inputs.h"
#include "common/limits.h"
#include "common/output.h"
#include "mimeextract/run.h"
#include "mimeextract/support.h"

#ifndef MOX_VERSION
#define MOX_VERSION "unknown"
#endif

namespace {

const char usage_line[] =
    "usage: mimeextract [-d DIR] [-l] [-m] [--files-from LIST [-0]] [FILE|DIR|- ...]\n";

const char help_text[] =
    "usage: mimeextract [-d DIR] [-l] [-m] [--files-from LIST [-0]] [FILE|DIR|- ...]\n"
    "Saves every part of each message that is not a multipart as a file,\n"
    "decoded by its transfer encoding.  FILE is an mbox when its first line\n"
    "begins \"From \", otherwise one message; DIR is a maildir or a directory\n"
    "walked recursively; without FILE, or with \"-\", standard input is read.\n"
    "The parts of a single message go straight into DIR; each input among\n"
    "several, and each message of an archive of several, gets a folder.\n"
    "\n"
    "  -d DIR             save the files in DIR (default: the current directory)\n"
    "  -l                 list the parts instead of saving them\n"
    "  -m, --messages     also save the files inside each attached message,\n"
    "                     in a folder named after its .eml file\n"
    "  --files-from LIST  also read the names listed in LIST, one a line\n"
    "  -0, --null         names in --files-from are separated by NUL "
    "bytes\n" MOX_PROGRAMS_LIMIT_HELP "  --help             this text;  --version: the version\n";

enum Long {
    opt_files_from = 256,
    opt_limit,
    opt_help,
    opt_version,
};

const struct option long_options[] = {
    {"files-from", required_argument, nullptr, opt_files_from},
    {"limit", required_argument, nullptr, opt_limit},
    {"null", no_argument, nullptr, '0'},
    {"messages", no_argument, nullptr, 'm'},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

int usage(const char *complaint, const char *what)
{
    std::fprintf(stderr, "mimeextract: %s%s\n%s", complaint, what, usage_line);
    return 2;
}

int print(const char *text)
{
    programs::Output out;
    out.str(text);
    return out.flush() ? 0 : 1;
}

// The option getopt_long stopped at: a short one by its letter (it may
// stand in a group, "-lq"), a long one as written.
std::string shown_option_text;
const char *shown_option(char **argv)
{
    if (optopt > 0 && optopt < 256) {
        shown_option_text = std::string("-") + static_cast<char>(optopt);
        return shown_option_text.c_str();
    }
    return argv[optind - 1];
}

bool is_directory(const std::string &name)
{
    struct stat st;
    return name != "-" && stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int main(int argc, char **argv)
{
    const char *dir = ".";
    bool list = false;
    bool messages = false;
    const char *files_from = nullptr;
    char separator = '\n';
    programs::Limits limits;
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, ":d:l0m", long_options, nullptr)) != -1) {
        switch (option) {
        case 'd':
            dir = optarg;
            break;
        case 'l':
            list = true;
            break;
        case 'm':
            messages = true;
            break;
        case opt_files_from:
            files_from = optarg;
            break;
        case '0':
            separator = '\0';
            break;
        case opt_limit: {
            std::string complaint;
            if (!limits.read(optarg, complaint))
                return usage(complaint.c_str(), "");
            break;
        }
        case opt_help:
            return print(help_text);
        case opt_version:
            return print("mimeextract (mox) " MOX_VERSION "\n");
        case ':':
            return usage("an argument is missing after ", shown_option(argv));
        default:
            return usage("unknown option ", shown_option(argv));
        }
    }

    // Operands first, then the names of the list; standard input without
    // either.
    std::vector<std::string> names(argv + optind, argv + argc);
    if (files_from != nullptr) {
        if (!programs::read_names(files_from, separator, names)) {
            mimeextract::warn(std::string(files_from) + ": " + std::strerror(errno));
            return 2;
        }
    } else if (names.empty()) {
        names.emplace_back("-");
    }
    // A single message keeps its files straight in DIR; anything that may
    // bring several inputs gives each its folder, however many it brings.
    const bool several = files_from != nullptr || names.size() != 1 || is_directory(names[0]);

    int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0 && !list) {
        mimeextract::warn(std::string(dir) + ": " + std::strerror(errno));
        return 1;
    }
    mimeextract::Run run(dirfd, list, several);
    run.save_messages(messages);
    run.set_limits(limits);
    std::vector<programs::Input> inputs;
    for (const std::string &name : names) {
        // One name at a time: a large tree is not held twice.
        inputs.clear();
        programs::expand(name, inputs);
        for (const programs::Input &input : inputs)
            run.read(input);
    }
    if (dirfd >= 0)
        close(dirfd);
    return run.status();
}
