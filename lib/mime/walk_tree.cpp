// The tree the walk builds: the containers parts are placed in, found by
// the depth of their boundaries on the parser's stack; part ids; the ends
// of multiparts, closed or not; and the descent into attached messages.
#include <cstring>

#include "base/internal.h"
#include "mime/parser_internal.h"
#include "mime/walk_internal.h"

namespace {

using Stage = mox_walk::Stage;
using mox_internal::equal_ignoring_case;
using mox_internal::stack_depth;

} // namespace

// The part id of an entity at `depth` whose ancestors' positions are in
// path[1..depth - 1]: a walk in the order of the input keeps them there.
void mox_internal::write_part_id(mox_walk *w)
{
    char *out = w->part_id;
    size_t used = 0;
    for (int32_t level = 1; level <= w->entity.depth; ++level) {
        if (w->message_level[level])
            continue;
        char digits[12];
        size_t n = 0;
        for (uint32_t v = static_cast<uint32_t>(w->path[level]); n == 0 || v != 0; v /= 10)
            digits[n++] = static_cast<char>('0' + v % 10);
        if (used + n + 2 > mox_internal::kPartIdSize)
            break;
        if (used != 0)
            out[used++] = '.';
        while (n != 0)
            out[used++] = digits[--n];
    }
    out[used] = '\0';
    w->entity.part_id = out;
}

// The container slot at `depth` (below kTreeLevels), about to be written:
// the slots beyond those used are never read, so a walk resets only those.
mox_walk_level &mox_internal::use_level(mox_walk *w, uint64_t depth)
{
    if (depth >= w->levels_used)
        w->levels_used = static_cast<size_t>(depth) + 1;
    return w->levels[depth];
}

// A multipart's end: closed by its closing line or not.
void mox_internal::end_container(mox_walk *w, mox_walk_level &level, bool unclosed)
{
    if (unclosed)
        mox_internal::note_defect(w, level.index, MOX_DEFECT_BOUNDARY_NOT_CLOSED);
    if (level.children == 0)
        mox_internal::note_defect(w, level.index, MOX_DEFECT_NO_PARTS);
}

// A part's headers pushed a boundary that an enclosing multipart has.
void mox_internal::note_reused_boundary(mox_walk *w)
{
    const mox_boundary_stack *stack = w->parser->boundaries;
    const mox_boundary *top = stack->head->next;
    while (top != nullptr && top->next != nullptr)
        top = top->next;
    for (const mox_boundary *b = stack->head->next; b != nullptr && b != top; b = b->next)
        if (b->text != nullptr && top->text != nullptr && equal_ignoring_case(b->text, top->text)) {
            mox_internal::note_defect(w, w->entity.index, MOX_DEFECT_REUSED_BOUNDARY);
            return;
        }
}

// Multiparts ended without their closing line since the walk last looked:
// those whose boundaries lay inside the one matched (at stack depth
// `matched`), which the parser removed.
void mox_internal::note_unclosed(mox_walk *w, uint64_t matched)
{
    const uint32_t now = w->parser->unclosed;
    for (uint64_t d = matched + 1; w->unclosed_seen != now; ++d, ++w->unclosed_seen)
        if (d < w->levels_used && w->levels[d].index >= 0)
            end_container(w, w->levels[d], true);
}

// The input ended: every multipart still open ended unclosed.
void mox_internal::end_input(mox_walk *w)
{
    // Past the part limit the last part took the closing lines as its body.
    if (w->parser->parts_over)
        return;
    for (uint64_t d = stack_depth(w->parser); d >= 1; --d)
        if (d < w->levels_used && w->levels[d].index >= 0)
            end_container(w, w->levels[d], true);
}

// The current entity is an attached message part whose body is still
// unread and holds the message as it stands (RFC 2046 section 5.2.1: no
// encoding but 7bit, 8bit or binary).
bool mox_internal::encloses_message(const mox_walk *w)
{
    const mox_entity &e = w->entity;
    return !w->top && w->stage == Stage::body && !w->body_read && !e.multipart &&
           e.depth + 2 < static_cast<int32_t>(mox_internal::kTreeLevels) && holds_message(e);
}

// Begins the message a part encloses: its header block is the first of the
// part's body, read by the part reader as the part's own was.
const mox_entity *mox_internal::enter_message(mox_walk *w)
{
    mox_parser *p = w->parser;
    const int32_t parent = w->entity.index;
    const int32_t depth = w->entity.depth + 1;
    clear_entity(w);
    w->top = false;
    w->after_close = false;
    p->unfolder->eof = 0;
    mox_part_begin_enclosed(p);
    w->stack_before = stack_depth(p);
    mox_entity &e = w->entity;
    e.index = ++w->count;
    e.parent = parent;
    e.depth = depth;
    e.position = 1;
    e.encoding = MOX_ENC_UNSET;
    e.message = 1;
    w->path[depth] = 1;
    w->message_level[depth] = true;
    write_part_id(w);
    w->stage = Stage::headers;
    // MOX_LIMIT_DEPTH, as for a part at that depth.
    p->push_refused = 0;
    p->push_capped = 1;
    p->push_cap = depth < depth_limit(p) ? MOX_BOUNDARY_MAX : static_cast<int32_t>(stack_depth(p));
    return &w->entity;
}

// The preamble of a multipart message ended at its closing line: the
// multipart has no parts (the part reader would read the epilogue as one).
bool mox_internal::closed_at_preamble(const mox_parser *p)
{
    const mox_boundary *entry = p->boundaries ? p->boundaries->head->next : nullptr;
    const char *line = p->line;
    if (line == nullptr || entry == nullptr || entry->text == nullptr || line[0] != '-' ||
        line[1] != '-')
        return false;
    const size_t n = std::strlen(entry->text);
    if (std::strlen(line) < n + 4 || !equal_ignoring_case(line + 2, entry->text, n) ||
        line[n + 2] != '-' || line[n + 3] != '-')
        return false;
    for (const char *padding = line + n + 4; *padding != '\0'; ++padding)
        if (*padding != ' ' && *padding != '\t')
            return false;
    return true;
}

// A part whose header block ended at once, at a separator line of the
// multipart (the line is the reader's still, given back to the body).
bool mox_internal::repeated_separator(mox_parser *p)
{
    const mox_line_reader *r = p->unfolder->reader;
    return p->unfolder->ended_at_body && r->repeat && r->line->length >= 2 &&
           mox_body_line_kind(p, r->line->data, r->line->length) == MOX_BOUNDARY_SEPARATOR;
}
