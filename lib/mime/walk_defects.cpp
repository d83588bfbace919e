// The defects a walk notes: a short list per message, of constant size.
#include "mime/walk_internal.h"

namespace {

const char *const kNames[] = {
    nullptr,
    "missing-header-separator",
    "invalid-header",
    "boundary-not-closed",
    "reused-boundary",
    "multipart-without-boundary",
    "multipart-without-parts",
    "malformed-content-type",
    "damaged-encoding",
    "invalid-charset-bytes",
    "header-bytes-limit",
    "fields-limit",
    "field-bytes-limit",
    "parts-limit",
    "depth-limit",
    "line-bytes-limit",
};
static_assert(sizeof kNames / sizeof kNames[0] == MOX_DEFECT_LAST + 1);

} // namespace

void mox_internal::note_defect(mox_walk *w, int32_t entity, int32_t kind)
{
    for (size_t i = 0; i < w->defect_count; ++i)
        if (w->defects[i].entity == entity && w->defects[i].kind == kind)
            return;
    // Past the list's room the rest go unrecorded: a message with that many
    // faults is shown to be broken by those kept.
    if (w->defect_count < MOX_DEFECTS_KEPT)
        w->defects[w->defect_count++] = mox_defect{entity, kind};
}

extern "C" const mox_defect *mox_walk_defects(const mox_walk *w, size_t *count)
{
    if (count != nullptr)
        *count = w != nullptr ? w->defect_count : 0;
    return w != nullptr ? w->defects : nullptr;
}

extern "C" const char *mox_defect_name(int32_t kind)
{
    return kind >= 1 && kind <= MOX_DEFECT_LAST ? kNames[kind] : nullptr;
}

void mox_internal::note_body_flags(mox_walk *w, int flags)
{
    const mox_entity *e = mox_walk_entity(w);
    if (e == nullptr)
        return;
    if (flags & (MOX_DECODE_DAMAGED | MOX_DECODE_UNPADDED))
        note_defect(w, e->index, MOX_DEFECT_DAMAGED_ENCODING);
    if (flags & MOX_DECODE_INVALID)
        note_defect(w, e->index, MOX_DEFECT_INVALID_CHARSET);
}
