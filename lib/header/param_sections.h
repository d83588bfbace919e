// The bytes of a header parameter as RFC 2231 assembles them, before any
// charset: shared by the parser, which needs a boundary given in that form,
// and by the decoding of parameters to UTF-8.
#ifndef MOX_PARAM_SECTIONS_H
#define MOX_PARAM_SECTIONS_H

#include <cstddef>

#include "base/output.h"
#include "mox.h"

namespace mox_internal {

struct ParamBytes {
    enum class Form { Absent, Plain, Assembled };
    Form form = Form::Absent;
    const mox_param *plain = nullptr; // the plain name= parameter (Plain)
    const char *label = nullptr;      // charset label of an extended value,
    size_t label_length = 0;          // when the value carried the quotes
    bool labelled = false;
    bool no_memory = false;
};

// Parameter `name` (ASCII case ignored) of a parsed header: name* (one
// extended value) first; else the sections name*0, name*1*, ... in order of
// their numbers, whatever their order in the header, gaps tolerated, the
// first of a repeated number kept; their bytes joined into `raw` (%XX of an
// encoded section unescaped; a bad % kept, with MOX_DECODE_DAMAGED in
// flags); else the plain name=, left in out.plain for the caller.
ParamBytes param_bytes(const mox_header *header, const char *name, HeapOut &raw, int &flags);

} // namespace mox_internal

#endif
