// mox_address_parse for callers that must know when memory ran out.
#ifndef MOX_ADDRESS_INTERNAL_H
#define MOX_ADDRESS_INTERNAL_H

#include "mox.h"

namespace mox_internal {

// Reads one list item into `address` (zeroed by the caller) as
// mox_address_parse does, writing NUL bytes into the item.  False when a
// field could not be copied for want of memory; the fields that were copied
// are set all the same, for mox_address_free.
bool parse_address_item(char *item, mox_address *address);

} // namespace mox_internal

#endif
