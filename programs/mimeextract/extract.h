// The walk over one message: every leaf part saved to its file in DIR,
// decoded by its transfer encoding, or listed with -l.
#ifndef MOX_PROGRAMS_MIMEEXTRACT_EXTRACT_H
#define MOX_PROGRAMS_MIMEEXTRACT_EXTRACT_H

namespace mimeextract {

// Extracts (or lists) the parts of the message on fd into the directory
// dirfd (-1 is allowed with list); the exit status.
int extract(int fd, int dirfd, bool list);

} // namespace mimeextract

#endif
