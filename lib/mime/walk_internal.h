// The message model's walk state, shared by the walk (mime/walk.cpp), the
// tree it builds (mime/walk_tree.cpp), the pieces of text cut at uuencoded
// files (mime/walk_pieces.cpp), the reading of an entity's content fields
// (mime/entity_fields.cpp) and the fields decoded on request
// (decode/entity_decode.cpp).
#ifndef MOX_WALK_INTERNAL_H
#define MOX_WALK_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "mox.h"

struct mox_walk_level;

namespace mox_internal {

// Room for a part id: 129 levels of at most 10 digits and a dot each.
constexpr size_t kPartIdSize = 1536;
// Levels of the tree the walk can place: the boundary stack's depth bounds
// the nesting of multiparts that have parts.
constexpr size_t kTreeLevels = MOX_BOUNDARY_MAX + 2;

// Copies of the texts of an entity's fields, in blocks of the library's
// allocator.  A copy stays where it is until clear(), which keeps the
// largest block for the next entity: an archive's entities then allocate
// almost nothing for their fields.
class FieldTexts {
  public:
    FieldTexts() = default;
    ~FieldTexts();
    FieldTexts(const FieldTexts &) = delete;
    FieldTexts &operator=(const FieldTexts &) = delete;

    // A NUL-terminated copy of text, lower case when asked; NULL when
    // memory ran out.
    char *copy(std::string_view text, bool lower);
    // Forgets every copy.
    void clear();

  private:
    struct Block {
        Block *next;
        size_t size; // bytes after the header
        size_t used;
    };
    Block *blocks_ = nullptr; // the newest first
};

// The content fields of one entity as its headers give them: copies in
// `texts`, forgotten by clear().
struct EntityFields {
    char *media_type = nullptr; // as written (trimmed), not yet defaulted
    char *encoding_name = nullptr;
    char *disposition_name = nullptr;
    char *content_id = nullptr;
    char *language = nullptr;
    char *location = nullptr;
    char *description = nullptr;
    // Copies of header lines kept for decoding on request: the last
    // Content-Type, the last Content-Type with a name parameter, the last
    // Content-Disposition, and the last Content-Disposition with a filename.
    char *type_line = nullptr;
    char *name_line = nullptr;
    char *disposition_line = nullptr;
    char *filename_line = nullptr;
    // The last Content-Type's charset as written, and whether it (also)
    // came in RFC 2231 form, which only a full decoding reads.
    char *charset = nullptr;
    bool charset_extended = false;
    // The last multipart type given: a part whose headers say both
    // multipart (with the boundary the parser follows) and something else
    // is the multipart its boundary makes it.
    char *multipart_type = nullptr;
    int32_t encoding = MOX_ENC_UNSET;
    int32_t disposition = MOX_DISP_NONE;
    bool has_type = false;
    bool malformed_type = false; // the last Content-Type lacked the ";" before
                                 // its parameters
    bool failed = false;         // memory ran out while a field was kept
    FieldTexts texts;

    void clear();
    // Sets *field (one of the above) to a copy of text, lower case when
    // asked; false when memory ran out (the field is then NULL).
    bool keep(char **field, std::string_view text, bool lower = false);
    // Notes what one header of the entity says (any header may come); `line`
    // is its logical line unfolded as RFC 5322 says.
    void note(const mox_header *header, const char *line);
};

// What the walk decoded on request for the current entity.
struct DecodedFields {
    char *file_name = nullptr;
    char *charset = nullptr;
    bool file_name_done = false;
    bool charset_done = false;
    void clear();
};

// For a caller that takes each line as the walk hands it out, by its
// length, and never looks at the parser's copy of the last line: the walk
// then hands out body lines where they lie in memory when it can, not
// NUL-terminated, and header lines without that copy (a multipart message's
// own body, whose end the walk reads from the copy, keeps it).
void walk_without_line_copies(mox_walk *walk);

// The walk's reading of the current entity's body, shared with the pieces
// it is cut into (mime/walk_pieces.cpp): the next line (counted, NULL at
// the end of the body), and the end of the body.
const char *walk_read_body_line(mox_walk *walk, uint64_t &length, mox_eol &eol);
void walk_end_body(mox_walk *walk);
// walk_read_body_line for a reader that takes a long line in pieces (see
// mox_walk_next_piece): `more` is set for a piece the line goes on after.
const char *walk_read_body_piece(mox_walk *walk, uint64_t &length, mox_eol &eol, bool &more);

// A text part cut at the uuencoded files in it (MOX_WALK_UUENCODED): the
// pieces begin once its header block is read; the next line of the current
// piece (NULL at its end, when the stage is `cut`, or at the end of the
// body); the next piece after a cut (NULL when the body ended instead).
void begin_pieces(mox_walk *walk);
const char *next_piece_line(mox_walk *walk, uint64_t &length, mox_eol &eol, bool *more = nullptr);
const mox_entity *next_piece(mox_walk *walk);

// A body whose lines are those of the input: not transfer-encoded.
inline bool read_as_written(int32_t encoding)
{
    return encoding == MOX_ENC_UNSET || encoding == MOX_ENC_7BIT || encoding == MOX_ENC_8BIT ||
           encoding == MOX_ENC_BINARY;
}

// An attached message part whose body holds the message as it stands (RFC
// 2046 section 5.2.1 allows no encoding but 7bit, 8bit or binary).
inline bool holds_message(const mox_entity &e)
{
    return read_as_written(e.encoding) && (std::strcmp(e.media_type, "message/rfc822") == 0 ||
                                           std::strcmp(e.media_type, "message/global") == 0);
}

// The depth of the parser's boundary stack.
inline uint64_t stack_depth(const mox_parser *p)
{
    return p->boundaries ? static_cast<uint64_t>(p->boundaries->depth) : 0;
}

// Forgets the current entity: its fields, what was decoded of it, and the
// pieces it was cut into (mime/walk.cpp).
void clear_entity(mox_walk *walk);

// The tree (mime/walk_tree.cpp).  The part id of the current entity, from
// the positions of its ancestors; the container slot at a stack depth,
// about to be written; a multipart's end, closed by its closing line or
// not; a part whose headers pushed a boundary that an enclosing multipart
// has; the multiparts the parser ended unclosed inside the boundary matched
// at stack depth `matched`; the end of the input, which ends every open
// multipart; whether the current entity is an attached message part to
// descend into, and the descent.
void write_part_id(mox_walk *walk);
mox_walk_level &use_level(mox_walk *walk, uint64_t depth);
void end_container(mox_walk *walk, mox_walk_level &level, bool unclosed);
void note_reused_boundary(mox_walk *walk);
void note_unclosed(mox_walk *walk, uint64_t matched);
void end_input(mox_walk *walk);
bool encloses_message(const mox_walk *walk);
const mox_entity *enter_message(mox_walk *walk);
// Where parts end: the preamble of a multipart message ended at its
// closing line (the multipart has no parts: the part reader would read the
// epilogue as one); a part's header block ended at once, at a separator
// line of its multipart, which the line reader gives back to the body.
bool closed_at_preamble(const mox_parser *parser);
bool repeated_separator(mox_parser *parser);

// MOX_LIMIT_DEPTH as the walk compares with it (0: the stack's own bound).
inline int32_t depth_limit(const mox_parser *p)
{
    const uint64_t limit = p->limits[MOX_LIMIT_DEPTH];
    return limit == 0 || limit > MOX_BOUNDARY_MAX ? MOX_BOUNDARY_MAX : static_cast<int32_t>(limit);
}

// Whether one more entity may begin under MOX_LIMIT_PARTS (below).
inline bool parts_left(const mox_walk *w, const mox_parser *p);

// The line the walk read last is the rest of a line too long for the
// reader (MOX_LIMIT_LINE_BYTES), not the beginning of a line.
inline bool line_continues(const mox_parser *p)
{
    return p->unfolder != nullptr && p->unfolder->reader->continued;
}

// Adds a defect of `entity` to the walk's list (once per kind and entity).
void note_defect(mox_walk *walk, int32_t entity, int32_t kind);

// Notes the defects that MOX_DECODE_... bits of the current entity's body
// show.
void note_body_flags(mox_walk *walk, int flags);

} // namespace mox_internal

// A container the walk may place parts in, by the depth of its boundary on
// the parser's stack.
struct mox_walk_level {
    int32_t index;    // the container's entity index, or -1 for none
    int32_t depth;    // its depth in the tree
    int32_t children; // parts placed in it so far
    uint8_t digest;   // multipart/digest: parts default to message/rfc822
};

struct mox_walk {
    // `cut`: the current entity is a piece of a text part whose body goes
    // on in the next piece.
    enum class Stage : uint8_t { start, headers, body, cut, between, done };
    enum class Piece : uint8_t { none, text, file };

    mox_parser *parser;
    Stage stage;
    bool top;         // the current entity is the message itself
    bool pending;     // `pending_header` was read and not handed out
    bool after_close; // the last body ended at a closing line
    bool no_parts;    // the message's preamble ended at its closing line
    bool failed;
    bool keep_lines; // the parser keeps its copy of each line read (last_line)
    bool body_read;  // a body line of the current entity was handed out
    int32_t flags;   // MOX_WALK_...
    const mox_header *pending_header;
    // The header field last handed out: its line (the parser's copy, or
    // without line copies the unfolder's), its name as its record reads it
    // (NULL for a line that is no header, and once body lines are read), and
    // whether the parser's record of it was built.
    const char *field_line;
    const char *field_name;
    size_t field_name_length;
    bool field_parsed;
    uint64_t stack_before; // boundary stack depth when the part began
    uint64_t bytes;
    int32_t count; // entities begun
    mox_entity entity;
    mox_internal::EntityFields fields;
    mox_internal::DecodedFields decoded;
    mox_walk_level root; // the message, as a container
    int32_t root_slot;   // where the message sits in `levels`, or -1
    mox_walk_level levels[mox_internal::kTreeLevels];
    size_t levels_used; // slots written since the walk began: the rest are unset
    int32_t path[mox_internal::kTreeLevels]; // positions from the message down
    // Levels of the path that are attached messages: no number of their own
    // in a part id (the message is numbered as the part that holds it).
    bool message_level[mox_internal::kTreeLevels];
    char part_id[mox_internal::kPartIdSize];
    mox_buffer *value; // the unfolded header value handed out
    mox_defect defects[MOX_DEFECTS_KEPT];
    size_t defect_count;
    uint32_t unclosed_seen; // the parser's count of unclosed multiparts, as
                            // last looked at
    // A text part cut at uuencoded files (MOX_WALK_UUENCODED): what the
    // current entity's lines are read as; whether its last line was handed
    // out (its body ends at the next read); the line read and not handed
    // out yet, the next piece's first; the text part's entity as first
    // handed out, the length of its part id, the files cut from it so far,
    // and the current file's name.
    Piece piece;
    bool piece_ending;
    bool held;
    const char *held_line;
    uint64_t held_length;
    mox_eol held_eol;
    mox_entity text_piece;
    size_t text_id_length;
    int32_t files;
    char *file_name;
    // A line longer than a piece is being handed out in pieces
    // (mox_walk_next_piece): the next read goes on with it.  A line the
    // line reader gave back after a header block (held whole in its line
    // buffer) goes out in pieces from there: what is left of it.
    bool mid_line;
    const char *given_back;
    uint64_t given_back_left;
    mox_eol given_back_eol;
};

namespace mox_internal {
// Inside a line handed out in pieces.
inline bool within_line(const mox_walk *w)
{
    return w->mid_line || w->given_back_left != 0;
}
} // namespace mox_internal
inline bool mox_internal::parts_left(const mox_walk *w, const mox_parser *p)
{
    const uint64_t limit = p->limits[MOX_LIMIT_PARTS];
    return limit == 0 || static_cast<uint64_t>(w->count) < limit;
}

#endif
