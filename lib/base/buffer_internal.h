// Library-internal buffer operations.
#ifndef MOX_BUFFER_INTERNAL_H
#define MOX_BUFFER_INTERNAL_H

#include "mox.h"

extern "C" {

// mox_buffer_append for buffers that collect one input line at a time (the
// reader's line, the unfolder's logical line).  Up to kLineLinearLimit bytes
// growth follows the linear rule exactly; beyond it the buffer grows by half
// its capacity, so a hostile line of any length, arriving in small pieces,
// costs time in proportion to its length instead of its square.
int mox_buffer_append_line(mox_buffer *buffer, const void *bytes, uint64_t n);

} // extern "C"

#endif
