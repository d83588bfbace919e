// The folding line builder: a field's items laid on lines of at most 78
// characters where the white space allows it (RFC 5322 section 2.2.3: a
// fold is a line break inserted before white space), never past 998.
#include "write/field_build.h"

namespace mox_internal {

void FieldLine::begin(const char *name)
{
    line_ = out_.size();
    put(span(name));
    put(Span{":", 1});
    if (column() > kHardLine)
        fail(MOX_WRITER_TOO_LONG);
}

void FieldLine::item(Span ws, Span a, Span b, Span c, Span d)
{
    if (code_ != MOX_WRITER_OK)
        return;
    const size_t n = a.n + b.n + c.n + d.n;
    if (ws.n != 0) {
        const size_t end = column() + ws.n + n;
        // Right after the name a break would only move the item by the
        // name's width; it is made where the item could not stand at all.
        if (end > kHardLine || (end > kSoftLine && !at_name_)) {
            put(Span{"\n", 1});
            line_ = out_.size();
        }
    }
    if (column() + ws.n + n > kHardLine) {
        fail(MOX_WRITER_TOO_LONG);
        return;
    }
    put(ws);
    put(a);
    put(b);
    put(c);
    put(d);
    at_name_ = false;
}

size_t FieldLine::room(size_t ws, size_t least) const
{
    const size_t used = column() + ws;
    if (used < kSoftLine && kSoftLine - used >= least)
        return kSoftLine - used;
    if (at_name_)
        return least; // stays on this line (see item())
    return ws < kSoftLine && kSoftLine - ws > least ? kSoftLine - ws : least;
}

int FieldLine::finish()
{
    put(Span{"\n", 1});
    if (code_ == MOX_WRITER_OK)
        done_ = true;
    return code_;
}

} // namespace mox_internal
