// What the programs that read many messages (mimejson, mimeextract) read:
// the operands and the names of --files-from, with directories expanded
// into their files, in a stable order.
#ifndef MOX_PROGRAMS_INPUTS_H
#define MOX_PROGRAMS_INPUTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace programs {

struct Input {
    std::string name;  // as given, or directory + "/" + entry; "-": standard input
    uint64_t size = 0; // bytes of a regular file, 0 otherwise (for the progress line)
    int error = 0;     // errno when the name could not be looked at
};

// Appends the inputs that name stands for: a file or "-" as it is, a
// maildir's messages (cur/ and new/, and its Maildir++ folders ".NAME"),
// any other directory's files recursively, in byte order of their names.
// Entries that cannot be listed become inputs carrying their error.
void expand(const std::string &name, std::vector<Input> &inputs);

// The names in a --files-from list ("-": standard input), separated by
// `separator`; empty names are skipped.  False with errno set when the list
// cannot be read.
bool read_names(const char *list, char separator, std::vector<std::string> &names);

} // namespace programs

#endif
