/*
 * Opens argv[1] read-only, and reads a descriptor until a byte count is filled or the input ends.
 */
#include "common/input.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace programs {

int open_message(int argc, char **argv)
{
    // Without an argument the message comes from descriptor 0, standard input.
    if (argc < 2)
        return 0;
    return open(argv[1], O_RDONLY);
}

int open_file(int argc, char **argv)
{
    if (argc < 2)
        return -1;
    return open(argv[1], O_RDONLY);
}

ssize_t read_full(int fd, char *into, size_t n)
{
    size_t held = 0;
    while (held < n) {
        ssize_t got = read(fd, into + held, n - held);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        // A zero read ends the loop, so a count below n means the input ended.
        if (got == 0)
            break;
        held += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(held);
}

} // namespace programs
