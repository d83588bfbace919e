// The message model's walk: the parser's flat sequence of parts read as a
// tree.  The message comes first, then each part in the order of the input;
// a part is placed in the multipart whose boundary cut it, found by the
// depth of that boundary on the parser's stack (the bookkeeping of that
// tree is mime/walk_tree.cpp's).  These are the only places that turn the
// part reader's sequence into a tree and the only readers outside the part
// reader that look at a boundary line.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "base/alloc.h"
#include "base/internal.h"
#include "input/unfolded.h"
#include "mime/parser_internal.h"
#include "mime/walk_internal.h"

namespace {

using Stage = mox_walk::Stage;
using mox_internal::clear_entity;
using mox_internal::closed_at_preamble;
using mox_internal::encloses_message;
using mox_internal::end_container;
using mox_internal::end_input;
using mox_internal::enter_message;
using mox_internal::equal_ignoring_case;
using mox_internal::note_reused_boundary;
using mox_internal::note_unclosed;
using mox_internal::repeated_separator;
using mox_internal::stack_depth;
using mox_internal::use_level;
using mox_internal::write_part_id;

// A header's bytes as read: its logical line (which its record's raw
// text repeats), the line break and blank of each fold, its own line break
// (breaks counted as LF).
uint64_t header_bytes(const mox_parser *p, const char *line)
{
    return (line ? std::strlen(line) : 0) + 1 + 2 * uint64_t{p->unfolder->folds};
}

// The empty line that ended a header block, when one did: leniently a block
// also ends at a line of the body, which the body then counts.
uint64_t block_end_bytes(const mox_parser *p)
{
    return p->unfolder == nullptr || !p->unfolder->ended_at_body ? 1 : 0;
}

void count_line(mox_walk *w, const char *line)
{
    if (line != nullptr)
        w->bytes += std::strlen(line) + 1;
}

// After the entity's header block: its type as RFC 2045 section 5.2
// defaults it, and its fields handed out.
void end_headers(mox_walk *w)
{
    mox_internal::EntityFields &f = w->fields;
    mox_entity &e = w->entity;
    w->bytes += block_end_bytes(w->parser);
    const char *type = f.media_type;
    const std::string_view t = type ? std::string_view(type) : std::string_view();
    const size_t slash = t.find('/');
    const bool readable = slash != std::string_view::npos && slash != 0 && slash + 1 != t.size() &&
                          t.find('/', slash + 1) == std::string_view::npos;
    if (!readable) {
        // RFC 2046 section 5.1.5: in a digest the default is a message.
        const mox_walk_level *parent = nullptr;
        if (!w->top)
            for (size_t i = 0; i < w->levels_used; ++i)
                if (w->levels[i].index == e.parent)
                    parent = &w->levels[i];
        const bool digest = parent != nullptr && parent->digest;
        if (!f.keep(&f.media_type, digest ? "message/rfc822" : "text/plain"))
            w->failed = true;
    }
    e.media_type = f.media_type ? f.media_type : "text/plain";
    e.subtype = std::strchr(e.media_type, '/') + 1;
    e.has_type = f.has_type;
    e.multipart = std::strncmp(e.media_type, "multipart/", 10) == 0;
    if (const mox_unfolder *u = w->parser->unfolder) {
        const uint8_t hits = u->limits_hit;
        if (hits & MOX_UNFOLD_BLOCK_LIMIT)
            mox_internal::note_defect(w, e.index, MOX_DEFECT_HEADER_BYTES_LIMIT);
        if (hits & MOX_UNFOLD_FIELDS_LIMIT)
            mox_internal::note_defect(w, e.index, MOX_DEFECT_FIELDS_LIMIT);
        if (hits & MOX_UNFOLD_FIELD_CUT)
            mox_internal::note_defect(w, e.index, MOX_DEFECT_FIELD_BYTES_LIMIT);
        // A block ended by a limit ended at a line of its own, not at one
        // that is no field.
        if (u->ended_at_body && !(hits & (MOX_UNFOLD_BLOCK_LIMIT | MOX_UNFOLD_FIELDS_LIMIT)))
            mox_internal::note_defect(w, e.index, MOX_DEFECT_MISSING_HEADER_SEPARATOR);
    }
    if (f.malformed_type)
        mox_internal::note_defect(w, e.index, MOX_DEFECT_MALFORMED_TYPE);
    e.encoding = f.encoding;
    e.encoding_name = f.encoding_name;
    e.disposition = f.disposition;
    e.disposition_name = f.disposition_name;
    e.content_id = f.content_id;
    e.language = f.language;
    e.location = f.location;
    e.description = f.description;
    if (f.failed)
        w->failed = true;

    const uint64_t after = stack_depth(w->parser);
    if (e.multipart && after <= (w->top ? 0 : w->stack_before)) {
        // RFC 2046 section 5.1.1 makes the boundary mandatory: without one
        // no part can begin, and the body is read as one leaf of the type
        // given (Python keeps it as the multipart's text).
        // So is one at the depth limit, whose boundary was refused.
        e.multipart = 0;
        mox_internal::note_defect(
            w, e.index, w->parser->push_refused ? MOX_DEFECT_DEPTH_LIMIT : MOX_DEFECT_NO_BOUNDARY);
    }
    if (w->top) {
        e.part_id = e.multipart ? "" : "1"; // the body of a simple message is section 1
        if (after >= 1 && after < mox_internal::kTreeLevels) {
            use_level(w, after) = w->root;
            w->levels[after].digest = std::strcmp(e.subtype, "digest") == 0;
            w->root_slot = static_cast<int32_t>(after);
        }
    } else if (after > w->stack_before && after < mox_internal::kTreeLevels) {
        // The part's headers pushed a boundary: parts cut by it are its,
        // whatever a later Content-Type said.
        if (!e.multipart) {
            if (!f.keep(&f.media_type, f.multipart_type ? f.multipart_type : "multipart/mixed"))
                w->failed = true;
            e.media_type = f.media_type ? f.media_type : "multipart/mixed";
            e.subtype = std::strchr(e.media_type, '/') + 1;
        }
        e.multipart = 1;
        use_level(w, after) = mox_walk_level{e.index, e.depth, 0, 0};
        note_reused_boundary(w);
        w->levels[after].digest = std::strcmp(e.subtype, "digest") == 0;
    }
    if (e.message && !e.multipart) {
        // The body of an attached message that is not multipart is the
        // first section below the part that holds it (RFC 3501 section 6.4.5).
        const size_t n = std::strlen(w->part_id);
        if (n + 3 <= mox_internal::kPartIdSize)
            std::memcpy(w->part_id + n, n != 0 ? ".1" : "1", n != 0 ? 3 : 2);
    }
    w->stage = Stage::body;
    mox_internal::begin_pieces(w);
}

// A part's body (or an epilogue) ended: at a boundary line, or at the end
// of the input.
void end_part_body(mox_walk *w)
{
    mox_parser *p = w->parser;
    count_line(w, p->part->boundary_line);
    w->after_close = p->part->depth == -1 && p->part->boundary_line != nullptr;
    if (p->part->boundary_line == nullptr)
        return;
    const uint64_t depth = stack_depth(p);
    if (w->after_close) {
        note_unclosed(w, depth + 1);
        if (depth + 1 < w->levels_used && w->levels[depth + 1].index >= 0)
            end_container(w, w->levels[depth + 1], false);
    } else {
        note_unclosed(w, depth);
    }
}

void end_body(mox_walk *w)
{
    w->piece = mox_walk::Piece::none;
    mox_parser *p = w->parser;
    w->stage = Stage::between;
    if (w->top) {
        if (stack_depth(p) >= 1) {
            count_line(w, p->line); // the line that ended the preamble
            // The message stays current until the caller moves on.
            w->no_parts = closed_at_preamble(p);
            if (w->no_parts && w->root_slot >= 0)
                end_container(w, w->levels[w->root_slot], false);
        }
        return;
    }
    end_part_body(w);
}

// The body's next line from the parser: where it lies, or the parser's
// copy; counted.  NULL at the end of the body.
inline const char *read_body_line(mox_walk *w, uint64_t &length, mox_eol &eol)
{
    mox_parser *p = w->parser;
    // A multipart message's own body (its preamble) keeps the parser's
    // copy all the same: its end is read from it.
    const bool keep =
        w->keep_lines || (w->top && ((p->content_type & MOX_CT_MULTIPART) || stack_depth(p) >= 1));
    uint64_t n = 0;
    const char *line;
    if (keep) {
        line = w->top ? mox_next_line(p) : mox_part_next_line(p);
        // The line reader's count, as mox_line_length gives it.
        if (line != nullptr)
            n = p->unfolder->reader->line->length;
    } else {
        line = w->top ? mox_message_body_line_in_place(p, &n) : mox_part_body_line_in_place(p, &n);
    }
    if (line == nullptr)
        return nullptr;
    eol = static_cast<mox_eol>(p->unfolder->reader->eol);
    length = n;
    w->bytes += n + eol;
    if (p->unfolder->reader->cut) // a piece of a line past MOX_LIMIT_LINE_BYTES
        mox_internal::note_defect(w, w->entity.index, MOX_DEFECT_LINE_BYTES_LIMIT);
    return line;
}

// Whether the line whose first bytes are `head` (n of them, the line going
// on after them) may be handed on in pieces: only a line that cannot be
// one the walk acts on.  A multipart message's own body (its preamble)
// keeps the parser's copy of each line, whose last it counts.
bool may_cut(const mox_walk *w, const char *head, uint64_t n)
{
    const mox_parser *p = w->parser;
    if (w->top)
        return !(p->content_type & MOX_CT_MULTIPART) && stack_depth(p) == 0;
    if (mox_could_be_boundary_line(p, head, n))
        return false;
    // The "begin" and "end" lines of a file uuencoded in text.
    return w->piece == mox_walk::Piece::none || (head[0] != 'b' && head[0] != 'e');
}

// The body's next line, or the next piece of a line longer than a piece
// (MOX_PIECE_SIZE); counted.  NULL at the end of the body.
const char *read_body_piece(mox_walk *w, uint64_t &length, mox_eol &eol, bool &more)
{
    constexpr uint64_t kPiece = MOX_PIECE_SIZE;
    more = false;
    mox_parser *p = w->parser;
    mox_line_reader *r = p->unfolder != nullptr ? p->unfolder->reader : nullptr;
    if (r == nullptr || (!w->top && p->part == nullptr))
        return read_body_line(w, length, eol);
    if (w->given_back_left == 0 && !w->mid_line && r->repeat && r->line->length > kPiece &&
        may_cut(w, r->line->data, kPiece)) {
        // The line that ended a header block, which the reader holds whole
        // to give back: what reads the body gets it in pieces all the same.
        r->repeat = 0;
        w->given_back = r->line->data;
        w->given_back_left = r->line->length;
        w->given_back_eol = static_cast<mox_eol>(r->eol);
        if (!w->top)
            mox_internal::release(p->part->boundary_line);
    }
    if (w->given_back_left != 0) {
        const char *text = w->given_back;
        more = w->given_back_left > kPiece;
        length = more ? kPiece : w->given_back_left;
        eol = more ? MOX_EOL_NONE : w->given_back_eol;
        w->given_back += length;
        w->given_back_left -= length;
        w->bytes += length + eol;
        return text;
    }
    const char *piece = mox_line_reader_peek_piece(r, kPiece);
    if (w->mid_line) {
        if (piece == nullptr) {
            // The rest of the line: no boundary line, whatever it begins with.
            w->mid_line = false;
            uint64_t n = 0;
            const char *rest = mox_line_reader_in_place(r, &n);
            if (rest == nullptr) {
                int kept = 0;
                rest = mox_line_reader_next_fast(r, nullptr, 0, &kept);
                if (rest == nullptr) {
                    r->eof = 1; // memory ran out: the input ends, as for a whole line
                    return nullptr;
                }
                n = r->line->length;
            }
            eol = static_cast<mox_eol>(r->eol);
            length = n;
            w->bytes += n + eol;
            return rest;
        }
    } else if (piece == nullptr || !may_cut(w, piece, kPiece)) {
        return read_body_line(w, length, eol);
    } else if (!w->top) {
        // A body line that is no boundary line: the part goes on.
        mox_internal::release(p->part->boundary_line);
    }
    mox_line_reader_take_piece(r, piece, kPiece);
    w->mid_line = true;
    more = true;
    eol = MOX_EOL_NONE;
    length = kPiece;
    w->bytes += kPiece;
    return piece;
}

void note_header(mox_walk *w, const mox_header *h);

// MOX_LIMIT_DEPTH: the headers of an entity at `depth` push boundaries
// (their parts one deeper) only below the limit; at it a multipart is one
// leaf.
void cap_pushes(mox_walk *w, int32_t depth)
{
    mox_parser *p = w->parser;
    p->push_refused = 0;
    p->push_capped = 1;
    p->push_cap = depth < mox_internal::depth_limit(p) ? MOX_BOUNDARY_MAX
                                                       : static_cast<int32_t>(stack_depth(p));
}

// The header field read last is the parsed record h.
void field_is(mox_walk *w, const mox_header *h)
{
    w->field_line = w->parser->line;
    w->field_name = h->name;
    w->field_name_length = h->name != nullptr ? std::strlen(h->name) : 0;
    w->field_parsed = true;
}

// Reads the entity's next header line, as mox_next_header or
// mox_part_next_header would, but builds its record only for a field the
// parser acts on: most fields of a message (Received, DKIM-Signature, ...)
// are read by name alone.  False at the end of the header block.
bool read_field(mox_walk *w)
{
    mox_parser *p = w->parser;
    if (p->unfolder == nullptr || (!w->top && p->part == nullptr))
        return false;
    const char *logical = mox_read_header_line(p, w->keep_lines);
    if (logical == nullptr)
        return false;
    const char *line = w->keep_lines ? p->line : logical;
    if (line == nullptr) {
        w->failed = true; // no copy of the line: memory ran out
        return false;
    }
    const size_t plain = mox_unread_field_name(line);
    if (plain != 0) {
        w->field_name = line;
        w->field_name_length = plain;
        w->field_parsed = false;
    } else {
        mox_header *h = mox_parse_header_line(p, line);
        if (h == nullptr) {
            w->failed = true;
            return false;
        }
        if (w->top)
            mox_top_header_read(p, h);
        else
            mox_part_header_read(p, h);
        field_is(w, h);
        note_header(w, h);
        if (h->name == nullptr)
            mox_internal::note_defect(w, w->entity.index, MOX_DEFECT_INVALID_HEADER);
    }
    w->field_line = line;
    w->bytes += header_bytes(p, line);
    ++w->entity.header_count;
    return true;
}

void note_header(mox_walk *w, const mox_header *h)
{
    if (h->name == nullptr)
        return;
    // The lines kept for decoding later, and the unstructured description,
    // are unfolded as RFC 5322 says ("folded\n name.txt" is "folded
    // name.txt"); most headers have no folds and are kept as they stand.
    const char *line = h->raw;
    const mox_unfolder *u = w->parser->unfolder;
    if (u != nullptr && u->folds != 0 && h->raw != nullptr &&
        mox_internal::begins_ignoring_case(h->name, "Content-")) {
        if (mox_internal::unfold_as_rfc5322(u, h->raw, std::strlen(h->raw), w->value))
            line = w->value->data;
        else
            w->failed = true;
    }
    w->fields.note(h, line);
}

// Reads past the body of a part that is no part: the epilogue after a
// nested multipart's closing line, its header block already read.
void skip_epilogue(mox_walk *w)
{
    mox_parser *p = w->parser;
    w->bytes += block_end_bytes(p);
    while (mox_part_next_line(p) != nullptr)
        w->bytes += mox_line_length(p) + mox_line_eol(p);
    end_part_body(w);
}

// The container a part cut by the boundary at stack depth `depth` is
// placed in.
mox_walk_level *placed_in(mox_walk *w, int8_t depth)
{
    mox_walk_level *parent =
        depth >= 1 && static_cast<size_t>(depth) < w->levels_used ? &w->levels[depth] : nullptr;
    if (parent == nullptr || parent->index < 0) // a part the stack no longer places
        parent = w->root_slot >= 0 ? &w->levels[w->root_slot] : &w->root;
    return parent;
}

// Places a new part among the children of the part the stack puts it in
// at `depth`: its index, parent, depth, position and part id.
mox_entity &place_part(mox_walk *w, int8_t depth)
{
    mox_walk_level *parent = placed_in(w, depth);
    mox_entity &e = w->entity;
    e.index = ++w->count;
    e.parent = parent->index;
    e.depth = parent->depth + 1;
    e.position = ++parent->children;
    e.encoding = MOX_ENC_UNSET;
    if (e.depth < static_cast<int32_t>(mox_internal::kTreeLevels)) {
        w->path[e.depth] = e.position;
        w->message_level[e.depth] = false;
    }
    write_part_id(w);
    return e;
}

// MOX_LIMIT_PARTS: the part that would pass the limit begins, and the rest
// of the message is its body, read as it stands (its header lines, the
// parts after it and their boundary lines included): one leaf of no type,
// in which nothing is lost.  It is the last entity of the message.
const mox_entity *begin_overflow(mox_walk *w, int8_t depth)
{
    mox_parser *p = w->parser;
    p->parts_over = 1;
    p->push_cap = 0;
    p->push_capped = 1;
    mox_entity &e = place_part(w, depth);
    e.media_type = "application/octet-stream";
    e.subtype = e.media_type + 12;
    mox_internal::note_defect(w, e.index, MOX_DEFECT_PARTS_LIMIT);
    w->stage = Stage::body;
    return &w->entity;
}

const mox_entity *next_part(mox_walk *w)
{
    mox_parser *p = w->parser;
    for (;;) {
        if (!(p->content_type & MOX_CT_MULTIPART) || stack_depth(p) < 1 || mox_is_eof(p)) {
            if (p->content_type & MOX_CT_MULTIPART)
                end_input(w);
            w->stage = Stage::done;
            return nullptr;
        }
        clear_entity(w);
        w->top = false;
        if (!mox_part_begin(p)) {
            w->failed = true;
            w->stage = Stage::done;
            return nullptr;
        }
        const int8_t depth = p->part->depth;
        w->stack_before = stack_depth(p);
        if (!mox_internal::parts_left(w, p))
            return begin_overflow(w, depth);
        cap_pushes(w, placed_in(w, depth)->depth + 1);
        const mox_header *h = mox_part_next_header(p);
        if (h == nullptr && !w->after_close && repeated_separator(p)) {
            // Separators in a row cut no empty part, as mail readers read
            // them: the part begins after the last.
            mox_part_next_line(p);
            count_line(w, p->part->boundary_line);
            continue;
        }
        if (w->after_close) {
            // After an inner multipart's closing line the part reader starts
            // a part on whatever follows it: the inner epilogue, or the
            // enclosing boundary's separator, read as lines of a header
            // block.  An epilogue not ended by an empty line runs on into
            // the separator and the next part's headers (mail readers find
            // that part: so does the walk).
            const char *boundary = p->part->boundary;
            bool separator = false;
            for (; h != nullptr && !separator; h = mox_part_next_header(p)) {
                const char *line = h->name ? h->raw : p->line;
                separator = line && boundary && line[0] == '-' && line[1] == '-' &&
                            equal_ignoring_case(line + 2, boundary);
                if (separator)
                    count_line(w, line);
                else
                    w->bytes += header_bytes(p, p->line);
            }
            if (!separator) {
                skip_epilogue(w);
                continue;
            }
        }
        mox_entity &e = place_part(w, depth);
        if (h != nullptr) {
            w->bytes += header_bytes(p, p->line);
            ++e.header_count;
            w->pending = true;
            w->pending_header = h;
            field_is(w, h);
            note_header(w, h);
            if (h->name == nullptr)
                mox_internal::note_defect(w, e.index, MOX_DEFECT_INVALID_HEADER);
        }
        w->stage = h != nullptr ? Stage::headers : Stage::body;
        if (h == nullptr)
            end_headers(w);
        return &w->entity;
    }
}

void reset(mox_walk *w)
{
    clear_entity(w);
    w->stage = Stage::start;
    w->top = true;
    w->after_close = false;
    w->no_parts = false;
    w->failed = false;
    w->stack_before = 0;
    w->bytes = 0;
    w->count = 0;
    w->root = mox_walk_level{0, 0, 0, 0};
    w->root_slot = -1;
    for (size_t i = 0; i < w->levels_used; ++i)
        w->levels[i] = mox_walk_level{-1, 0, 0, 0};
    w->levels_used = 0;
    w->defect_count = 0;
    w->unclosed_seen = w->parser->unclosed;
    // The model reads broken mail as mail readers do (set again on a
    // restart: the parser may be a new one in the same place).
    mox_set_lenient(w->parser, MOX_LENIENT_ALL);
}

} // namespace

const char *mox_internal::walk_read_body_line(mox_walk *w, uint64_t &length, mox_eol &eol)
{
    return read_body_line(w, length, eol);
}

const char *mox_internal::walk_read_body_piece(mox_walk *w, uint64_t &length, mox_eol &eol,
                                               bool &more)
{
    return read_body_piece(w, length, eol, more);
}

void mox_internal::walk_end_body(mox_walk *w)
{
    end_body(w);
}

void mox_internal::clear_entity(mox_walk *w)
{
    w->fields.clear();
    w->decoded.clear();
    w->entity = mox_entity{};
    w->entity.encoding = MOX_ENC_UNSET;
    w->entity.within = -1;
    w->piece = mox_walk::Piece::none;
    w->piece_ending = false;
    w->held = false;
    w->mid_line = false;
    w->given_back_left = 0;
    mox_internal::release(w->file_name);
    w->pending = false;
    w->pending_header = nullptr;
    w->field_line = nullptr;
    w->field_name = nullptr;
    w->field_name_length = 0;
    w->field_parsed = false;
    w->body_read = false;
}

void mox_internal::walk_without_line_copies(mox_walk *w)
{
    if (w != nullptr)
        w->keep_lines = false;
}

extern "C" mox_walk *mox_walk_new(mox_parser *parser)
{
    if (parser == nullptr)
        return nullptr;
    void *block = mox_alloc_zeroed(1, sizeof(mox_walk));
    if (block == nullptr)
        return nullptr;
    auto *w = new (block) mox_walk();
    w->parser = parser;
    w->keep_lines = true;
    w->value = mox_buffer_new();
    if (w->value == nullptr) {
        mox_walk_free(w);
        return nullptr;
    }
    reset(w);
    return w;
}

extern "C" void mox_walk_set_flags(mox_walk *w, int32_t flags)
{
    if (w != nullptr)
        w->flags = flags & (MOX_WALK_MESSAGES | MOX_WALK_UUENCODED);
}

extern "C" void mox_walk_restart(mox_walk *w)
{
    if (w != nullptr)
        reset(w);
}

extern "C" void mox_walk_free(mox_walk *w)
{
    if (w == nullptr)
        return;
    clear_entity(w);
    if (w->value != nullptr)
        mox_buffer_free(w->value);
    w->~mox_walk();
    std::free(w);
}

extern "C" const mox_entity *mox_walk_entity(const mox_walk *w)
{
    if (w == nullptr || w->stage == Stage::start || w->stage == Stage::done)
        return nullptr;
    return &w->entity;
}

extern "C" const char *mox_walk_next_field(mox_walk *w, const char **name, size_t *name_length)
{
    if (w == nullptr || w->stage != Stage::headers)
        return nullptr;
    if (w->pending) {
        w->pending = false;
    } else if (!read_field(w)) {
        end_headers(w);
        return nullptr;
    }
    if (name != nullptr)
        *name = w->field_name;
    if (name_length != nullptr)
        *name_length = w->field_name_length;
    return w->field_line;
}

extern "C" const mox_header *mox_walk_header(mox_walk *w)
{
    if (w == nullptr || w->parser == nullptr || w->field_line == nullptr ||
        (w->field_name == nullptr && !w->field_parsed))
        return nullptr;
    if (!w->field_parsed) {
        if (mox_parse_header_line(w->parser, w->field_line) == nullptr)
            w->failed = true;
        w->field_parsed = true;
    }
    return w->parser->header;
}

extern "C" const mox_header *mox_walk_next_header(mox_walk *w)
{
    return mox_walk_next_field(w, nullptr, nullptr) != nullptr ? mox_walk_header(w) : nullptr;
}

namespace {

// mox_walk_next_line and mox_walk_next_piece: whole lines, or long lines in
// pieces (`more` not NULL).
const char *next_body_text(mox_walk *w, uint64_t *length, mox_eol *eol, bool *more)
{
    while (w->stage == Stage::headers)
        mox_walk_next_field(w, nullptr, nullptr);
    if (w->stage != Stage::body)
        return nullptr;
    // The body line replaces the kept header line.
    w->field_line = nullptr;
    w->field_name = nullptr;
    w->field_parsed = false;
    uint64_t n = 0;
    mox_eol end = MOX_EOL_NONE;
    bool goes_on = false;
    const char *line;
    do {
        // Whole lines after a piece: the pieces left are passed over, and
        // the rest of the line is handed out.
        const bool pieces = more != nullptr || mox_internal::within_line(w);
        if (w->piece == mox_walk::Piece::none) {
            line = pieces ? read_body_piece(w, n, end, goes_on) : read_body_line(w, n, end);
            if (line == nullptr)
                end_body(w);
        } else {
            line = mox_internal::next_piece_line(w, n, end, pieces ? &goes_on : nullptr);
        }
        if (line == nullptr)
            return nullptr;
        w->body_read = true;
    } while (goes_on && more == nullptr);
    if (more != nullptr)
        *more = goes_on;
    if (length != nullptr)
        *length = n;
    if (eol != nullptr)
        *eol = end;
    return line;
}

} // namespace

extern "C" const char *mox_walk_next_line(mox_walk *w, uint64_t *length, mox_eol *eol)
{
    return w != nullptr ? next_body_text(w, length, eol, nullptr) : nullptr;
}

extern "C" const char *mox_walk_next_piece(mox_walk *w, uint64_t *length, mox_eol *eol, int *more)
{
    bool goes_on = false;
    const char *text = w != nullptr ? next_body_text(w, length, eol, &goes_on) : nullptr;
    if (more != nullptr)
        *more = goes_on ? 1 : 0;
    return text;
}

extern "C" const mox_entity *mox_walk_next(mox_walk *w)
{
    if (w == nullptr || w->parser == nullptr)
        return nullptr;
    if (w->stage == Stage::start) {
        clear_entity(w);
        w->top = true;
        w->entity.index = 0;
        w->entity.parent = -1;
        w->entity.depth = 0;
        w->entity.position = 1;
        w->entity.part_id = "";
        w->count = 0;
        w->stage = Stage::headers;
        cap_pushes(w, 0);
        return &w->entity;
    }
    if (w->flags & MOX_WALK_MESSAGES) {
        while (w->stage == Stage::headers)
            mox_walk_next_field(w, nullptr, nullptr);
        if (encloses_message(w)) {
            // Past a limit the attached message stays its part's body.
            if (w->entity.depth >= mox_internal::depth_limit(w->parser))
                mox_internal::note_defect(w, w->entity.index, MOX_DEFECT_DEPTH_LIMIT);
            else if (!mox_internal::parts_left(w, w->parser))
                mox_internal::note_defect(w, w->entity.index, MOX_DEFECT_PARTS_LIMIT);
            else
                return enter_message(w);
        }
    }
    // The body not read is passed over, a long line in pieces.
    while (w->stage == Stage::headers || w->stage == Stage::body)
        mox_walk_next_piece(w, nullptr, nullptr, nullptr);
    if (w->stage == Stage::cut)
        if (const mox_entity *piece = mox_internal::next_piece(w))
            return piece;
    if (w->stage != Stage::between || w->no_parts) {
        w->stage = Stage::done;
        return nullptr;
    }
    return next_part(w);
}

extern "C" uint64_t mox_walk_bytes(const mox_walk *w)
{
    return w ? w->bytes : 0;
}

extern "C" int mox_walk_failed(const mox_walk *w)
{
    return w && w->failed ? 1 : 0;
}
