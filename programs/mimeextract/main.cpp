// mimeextract [-d DIR] [-l] [FILE]: saves every leaf part of a message as a
// file in DIR, decoded by its transfer encoding, or lists the parts with -l.
//
// Everything streams: a part's bytes go to its file as its lines arrive,
// through the library's transfer decoder, so memory follows the longest
// line, never the size of a part.  The library tells how each line ended,
// so the input is read once, from a file or a pipe alike.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mimeextract/extract.h"
#include "mimeextract/support.h"

namespace {

const char usage_line[] = "usage: mimeextract [-d DIR] [-l] [FILE]\n";

} // namespace

int main(int argc, char **argv)
{
    const char *dir = ".";
    bool list = false;
    opterr = 0;
    int option;
    while ((option = getopt(argc, argv, "d:l")) != -1) {
        if (option == 'd') {
            dir = optarg;
        } else if (option == 'l') {
            list = true;
        } else {
            fputs(usage_line, stderr);
            return 2;
        }
    }
    if (argc - optind > 1) {
        fputs(usage_line, stderr);
        return 2;
    }
    const char *file = optind < argc ? argv[optind] : nullptr;

    int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0 && !list) {
        mimeextract::warn(std::string(dir) + ": " + std::strerror(errno));
        return 1;
    }
    int fd = 0;
    if (file != nullptr && std::strcmp(file, "-") != 0) {
        fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            mimeextract::warn(std::string(file) + ": " + std::strerror(errno));
            return 1;
        }
    }
    int status = mimeextract::extract(fd, dirfd, list);
    if (fd != 0)
        close(fd);
    if (dirfd >= 0)
        close(dirfd);
    return status;
}
