// Files uuencoded inside text (MOX_WALK_UUENCODED).  Mail programs of the
// 1990s, and some still, send a file as "begin 644 name" ... "end" lines in
// the text of a plain message rather than as a MIME part; mail readers
// (munpack, ripmime) give such a file as an attachment.  The walk cuts the
// text part before each "begin" line: the file, up to its "end" line, and
// the text after it are entities of their own, handed out as the input
// comes, so memory stays constant whatever the size of the file.
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "mime/walk_internal.h"

namespace {

using Piece = mox_walk::Piece;
using Stage = mox_walk::Stage;

bool is_begin(const char *line, uint64_t n)
{
    return n >= 6 && line[0] == 'b' &&
           mox_uu_begin_line(line, static_cast<size_t>(n), nullptr, nullptr, nullptr);
}

void hold(mox_walk *w, const char *line, uint64_t n, mox_eol eol)
{
    w->held = true;
    w->held_line = line;
    w->held_length = n;
    w->held_eol = eol;
}

// ".uN" after the text part's id.
void write_file_id(mox_walk *w)
{
    char *id = w->part_id;
    size_t used = w->text_id_length;
    char digits[12];
    size_t n = 0;
    for (uint32_t v = static_cast<uint32_t>(w->files); n == 0 || v != 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    if (used + n + 3 > mox_internal::kPartIdSize)
        return;
    id[used++] = '.';
    id[used++] = 'u';
    while (n != 0)
        id[used++] = digits[--n];
    id[used] = '\0';
}

// The file the held "begin" line opens, as the current entity.
void begin_file(mox_walk *w)
{
    // The name is raw bytes of the text: read in the text's charset, asked
    // for while the text is current (the answer stays with the walk).
    const char *charset = w->decoded.charset;
    ++w->files;
    mox_entity &e = w->entity;
    e.media_type = "application/octet-stream";
    e.subtype = e.media_type + 12;
    e.has_type = 0;
    e.encoding = MOX_ENC_UUENCODE;
    e.encoding_name = "x-uuencode";
    e.disposition = MOX_DISP_ATTACHMENT;
    e.disposition_name = "attachment";
    e.content_id = nullptr;
    e.language = nullptr;
    e.location = nullptr;
    e.description = nullptr;
    e.uuencoded = 1;
    write_file_id(w);
    const char *name = nullptr;
    size_t name_length = 0;
    mox_uu_begin_line(
        w->held_line, static_cast<size_t>(w->held_length), nullptr, &name, &name_length);
    w->file_name = mox_decode_header_text(name, name_length, charset, nullptr, nullptr);
    if (w->file_name == nullptr)
        w->failed = true;
    w->piece = Piece::file;
}

} // namespace

void mox_internal::begin_pieces(mox_walk *w)
{
    const mox_entity &e = w->entity;
    if (!(w->flags & MOX_WALK_UUENCODED) || e.multipart ||
        !mox_internal::read_as_written(e.encoding) || std::strcmp(e.media_type, "text/plain") != 0)
        return;
    w->piece = Piece::text;
    w->files = 0;
    // The pieces' part ids are written after the text part's own.
    if (e.part_id != w->part_id) {
        const size_t n = std::strlen(e.part_id);
        std::memcpy(w->part_id, e.part_id, n + 1);
        w->entity.part_id = w->part_id;
    }
    w->text_id_length = std::strlen(w->part_id);
    w->text_piece = w->entity;
}

const char *mox_internal::next_piece_line(mox_walk *w, uint64_t &length, mox_eol &eol, bool *more)
{
    if (w->piece_ending) {
        w->piece_ending = false;
        w->stage = Stage::cut;
        return nullptr;
    }
    if (w->held) { // the piece's first line, which began it
        w->held = false;
        length = w->held_length;
        eol = w->held_eol;
        return w->held_line;
    }
    // A line cut in pieces is no "begin" or "end" line (the walk cuts no
    // line that could be): its pieces and its rest go out as they come.
    const bool cut = within_line(w);
    const char *line = more != nullptr ? walk_read_body_piece(w, length, eol, *more)
                                       : walk_read_body_line(w, length, eol);
    if (line == nullptr) {
        walk_end_body(w);
        return nullptr;
    }
    if (cut || within_line(w))
        return line;
    // The rest of a line too long for the reader begins no file, nor ends
    // one.
    const bool whole = !line_continues(w->parser);
    bool begin = whole && is_begin(line, length);
    bool end = whole && !begin && w->piece != Piece::text &&
               mox_uu_end_line(line, static_cast<size_t>(length));
    if ((begin || end) && !parts_left(w, w->parser)) {
        // MOX_LIMIT_PARTS: no piece begins; the rest stays in this one.
        note_defect(w, w->entity.index, MOX_DEFECT_PARTS_LIMIT);
        begin = end = false;
    }
    if (w->piece == Piece::text) {
        if (!begin)
            return line;
        if (!w->decoded.charset_done)
            mox_walk_charset(w); // for the file's name
        hold(w, line, length, eol);
        // The break before "begin" is the text's: an empty last line
        // without a break keeps it.
        w->piece_ending = true;
        length = 0;
        eol = MOX_EOL_NONE;
        return "";
    }
    if (begin) {
        // A file without its "end" line ends where the next begins.
        hold(w, line, length, eol);
        w->stage = Stage::cut;
        return nullptr;
    }
    if (end)
        w->piece_ending = true;
    return line;
}

const mox_entity *mox_internal::next_piece(mox_walk *w)
{
    if (!w->held) {
        // After a file's "end" line: the text part goes on when a line does.
        uint64_t n = 0;
        mox_eol eol = MOX_EOL_NONE;
        const char *line = walk_read_body_line(w, n, eol);
        if (line == nullptr) {
            walk_end_body(w);
            return nullptr;
        }
        hold(w, line, n, eol);
    }
    mox_internal::release(w->file_name);
    const int32_t within = w->text_piece.index;
    w->entity = w->text_piece;
    w->entity.index = ++w->count;
    w->entity.within = within;
    w->entity.header_count = 0;
    w->part_id[w->text_id_length] = '\0';
    w->entity.part_id = w->part_id;
    w->body_read = false;
    w->stage = Stage::body;
    if (!line_continues(w->parser) && is_begin(w->held_line, w->held_length))
        begin_file(w);
    else
        w->piece = Piece::text;
    return &w->entity;
}
