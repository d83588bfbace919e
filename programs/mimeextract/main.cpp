// mimeextract [-d DIR] [-l] [FILE]: saves every leaf part of a message as a
// file in DIR, decoded by its transfer encoding, or lists the parts with -l.
//
// Everything streams: a part's bytes go to its file as its lines arrive, and
// the codec buffer is emptied after every line, so memory follows the longest
// line, never the size of a part.
//
// The parser hands out lines without their line breaks; text parts are
// written with LF breaks.  To give back the raw body of a part that does not
// decode, the program reads the input a second time, through pread, beside
// the parser, following it line by line.  Input that cannot be read that way
// (a pipe) is first copied to an unnamed file in DIR.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mimeextract/extract.h"
#include "mimeextract/input.h"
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
    struct stat st;
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && dirfd >= 0) {
        int copy = mimeextract::spool(fd, dirfd);
        if (copy >= 0) {
            if (fd != 0)
                close(fd);
            fd = copy;
        }
    }
    int status = mimeextract::extract(fd, dirfd, list);
    if (fd != 0)
        close(fd);
    if (dirfd >= 0)
        close(dirfd);
    return status;
}
