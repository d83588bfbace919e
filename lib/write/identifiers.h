// The random parts of a message: the writer's default source of random
// bits, Message-IDs and multipart boundaries.
#ifndef MOX_WRITE_IDENTIFIERS_H
#define MOX_WRITE_IDENTIFIERS_H

#include <cstddef>

#include "mox.h"
#include "write/body_content.h"

namespace mox_internal {

// The system's random source (getrandom); a mox_random_fn.
int system_random(void *context, unsigned char *bytes, size_t n);

// "<random@host>" into id (size bytes, at least 40): 20 random letters and
// digits, then the host's name as far as it is a dot-atom's letters,
// digits, "-" and ".", or "localhost".  False when the source failed.
bool make_message_id(mox_random_fn random, void *context, char *id, size_t size);

// A boundary (kBoundaryLength characters and a NUL) that is none of
// `taken`.  False when the source failed.
bool make_boundary(mox_random_fn random, void *context, const Boundaries &taken, char *boundary);

} // namespace mox_internal

#endif
