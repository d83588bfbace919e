// Reading for the programs: the message named on the command line or
// standard input, and reads that fill what they are asked to.
#ifndef MOX_PROGRAMS_INPUT_H
#define MOX_PROGRAMS_INPUT_H

#include <sys/types.h>

#include <cstddef>

namespace programs {

// The descriptor of the message: argv[1] opened read-only, or 0 (standard
// input) without an argument.  -1 when the file cannot be opened.
int open_message(int argc, char **argv);

// argv[1] opened read-only, for the programs that need a file; -1 without
// an argument or when it cannot be opened.
int open_file(int argc, char **argv);

// Reads until n bytes are in or the input ends, retrying short and
// interrupted reads; the number of bytes read, or -1 when a read fails.
ssize_t read_full(int fd, char *into, size_t n);

} // namespace programs

#endif
