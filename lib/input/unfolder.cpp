// Header unfolder: joins a header line with its continuation lines, reading
// one physical line ahead.  The header block ends at the first empty line
// (RFC 5322 section 2.1) or at the end of the input; a line that is neither
// a field nor a continuation is handed out as a logical line of its own,
// and the header parser makes an empty record of it.  Leniently, as mail
// readers do with a message that lacks its empty line, such a line ends the
// block instead and is given back to the line reader for the body.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/buffer_internal.h"
#include "base/scan.h"
#include "input/unfolded.h"
#include "mox.h"

namespace {

mox_buffer *new_line_buffer(uint64_t size)
{
    mox_buffer *buffer = mox_buffer_new();
    if (buffer != nullptr && !mox_buffer_init(buffer, nullptr, size)) {
        mox_buffer_free(buffer);
        return nullptr;
    }
    return buffer;
}

// The block's end: the counts of the limits begin anew with the next one.
void forget_block(mox_unfolder *unfolder)
{
    unfolder->block_done = 1;
    unfolder->block_bytes = 0;
    unfolder->block_fields = 0;
    unfolder->dropping = 0;
}

void end_block(mox_unfolder *unfolder)
{
    unfolder->eof = 1;
    forget_block(unfolder);
}

char *finish_block(mox_unfolder *unfolder)
{
    if (unfolder->logical->length == 0) {
        forget_block(unfolder);
        return nullptr;
    }
    end_block(unfolder);
    return unfolder->logical->data;
}

char *fail(mox_unfolder *unfolder)
{
    end_block(unfolder);
    return nullptr;
}

// Bytes that may stand in a field name: printable ASCII but the colon.
constexpr auto kNameBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0x21; c <= 0x7E; ++c)
        table[static_cast<size_t>(c)] = c != ':';
    return table;
}();

// How many bytes of the line at text (length bytes, NUL-terminated) a
// field name could hold: up to its first byte that kNameBytes refuses.
uint64_t name_length(const char *text, uint64_t length)
{
    uint64_t i = 0;
#ifdef MOX_SCAN_VECTOR
    // Sixteen at a time where the line holds them: a byte below '!' or
    // from 0x80 up (both below '!' compared as signed bytes), DEL or the
    // colon ends the name.
    for (; length - i >= 16; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        const __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8('!')),
                                          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)),
                                                       _mm_cmpeq_epi8(v, _mm_set1_epi8(':'))));
        const auto found = static_cast<unsigned>(_mm_movemask_epi8(stop));
        if (found != 0)
            return i + static_cast<uint64_t>(__builtin_ctz(found));
    }
#endif
    // The terminator stops the scan at the line's end at the latest, a NUL
    // byte inside it earlier: no name holds one.
    while (kNameBytes[static_cast<unsigned char>(text[i])])
        ++i;
    return i;
}

// A line that can begin a header field: a name of printable ASCII without
// a colon (RFC 5322 section 3.6.8), blanks allowed before the colon (its
// obsolete syntax, section 4.5), or an mbox envelope line, which mail
// readers pass over in a header block.  A line that begins "--" may be a
// boundary line ("--:foo" for the boundary ":foo"), which mail readers
// look for first: it is no field.
// The first piece of a line too long for the reader (`cut`) begins a field
// when nothing in it says otherwise: its colon may lie in the next piece.
bool begins_field(const char *text, uint64_t length, bool cut)
{
    if (length >= 5 && std::memcmp(text, "From ", 5) == 0)
        return true;
    if (length >= 2 && text[0] == '-' && text[1] == '-')
        return false;
    uint64_t i = name_length(text, length);
    while (i != 0 && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    return (i < length && text[i] == ':') || (cut && i == length);
}

// Ends the block at the line the reader handed out last, which the reader
// hands out again as the first line of the body; or at the line before the
// reader, not read (`read` false).
char *end_at_body_line(mox_unfolder *unfolder, bool read = true)
{
    unfolder->held = 0;
    end_block(unfolder);
    unfolder->ended_at_body = 1;
    if (read)
        unfolder->reader->repeat = 1;
    return nullptr;
}

// Leniently, whether the next line is a body line longer than a piece of a
// long line (MOX_PIECE_SIZE), looked at where it lies in memory: such a
// line ends the block without being read, so that the body can take it in
// pieces instead of the reader holding all of it.  A line that is shorter,
// might be a field, or ends the input without a line break is read as any.
bool long_body_line_ahead(const mox_unfolder *unfolder)
{
    const mox_line_reader *r = unfolder->reader;
    constexpr uint64_t kLong = MOX_PIECE_SIZE + 1;
    if (!unfolder->lenient || r->fd != -1 || r->eof || r->repeat || r->avail <= kLong)
        return false;
    const char *start = r->cursor;
    if (start[0] == ' ' || start[0] == '\t' || mox_internal::find_lf(start, kLong) != kLong)
        return false;
    const uint64_t k = mox_internal::find_lf(start, r->avail);
    // The break after the text stops the scans of begins_field as the
    // terminator of a copy would.
    return k != r->avail && !begins_field(start, mox_internal::line_text_length(start, k), false);
}

// A limit of the block was reached at the line just read: the block ends
// there, and that line is the body's first (nothing is lost, as when a
// line that is no field ends it leniently).
char *end_at_limit(mox_unfolder *unfolder, uint8_t hit)
{
    unfolder->limits_hit |= hit;
    if (unfolder->logical->length == 0)
        return end_at_body_line(unfolder);
    unfolder->held = 1;
    return unfolder->logical->data;
}

// Appends a line (or a piece of one) to the field in `target`, keeping the
// field to field_max bytes: what would pass it is dropped, with the rest of
// the field.  False when memory ran out.
bool append_to_field(mox_unfolder *unfolder, mox_buffer *target, const char *text, uint64_t length)
{
    if (unfolder->dropping)
        return true;
    const uint64_t room =
        target->length < unfolder->field_max ? unfolder->field_max - target->length : 0;
    if (length > room) {
        length = room;
        unfolder->dropping = 1;
        unfolder->limits_hit |= MOX_UNFOLD_FIELD_CUT;
    }
    // An empty append still gives the buffer its block and terminator.
    return mox_buffer_append_line(target, text, length) != 0;
}

// Bytes of the line the reader handed out last, its break included.
uint64_t line_bytes(const mox_line_reader *reader)
{
    return reader->line->length + (reader->eol == MOX_EOL_CRLF ? 2 : reader->eol);
}

} // namespace

extern "C" mox_unfolder *mox_unfolder_new(int32_t fd, uint64_t size)
{
    auto *unfolder = static_cast<mox_unfolder *>(mox_alloc_zeroed(1, sizeof(mox_unfolder)));
    if (unfolder == nullptr)
        return nullptr;
    if ((unfolder->reader = mox_line_reader_new(fd, size)) == nullptr ||
        (unfolder->logical = new_line_buffer(size)) == nullptr ||
        (unfolder->lookahead = new_line_buffer(size)) == nullptr) {
        mox_unfolder_free(unfolder);
        return nullptr;
    }
    unfolder->block_max = UINT64_MAX;
    unfolder->fields_max = UINT64_MAX;
    unfolder->field_max = UINT64_MAX;
    return unfolder;
}

extern "C" void mox_unfolder_reset(mox_unfolder *unfolder, int32_t fd)
{
    unfolder->eof = 0;
    unfolder->held = 0;
    unfolder->ended_at_body = 0;
    unfolder->block_bytes = 0;
    unfolder->block_fields = 0;
    unfolder->limits_hit = 0;
    unfolder->dropping = 0;
    unfolder->block_done = 0;
    mox_buffer_clear(unfolder->logical);
    mox_buffer_clear(unfolder->lookahead);
    mox_line_reader_reset(unfolder->reader, fd);
}

extern "C" char *mox_unfolder_next(mox_unfolder *unfolder)
{
    if (unfolder->eof)
        return nullptr;
    if (unfolder->held)
        return end_at_body_line(unfolder, unfolder->held == 1);
    if (unfolder->block_done) {
        unfolder->block_done = 0;
        unfolder->limits_hit = 0;
    }
    unfolder->ended_at_body = 0;
    mox_buffer *logical = unfolder->logical;
    mox_buffer *lookahead = unfolder->lookahead;
    mox_buffer_clear(logical);
    unfolder->folds = 0;
    if (lookahead->length != 0) {
        if (!mox_buffer_append_line(logical, lookahead->data, lookahead->length))
            return fail(unfolder);
        mox_buffer_clear(lookahead);
    }
    for (;;) {
        if (long_body_line_ahead(unfolder)) {
            if (logical->length == 0)
                return end_at_body_line(unfolder, false);
            unfolder->held = 2;
            return logical->data;
        }
        const char *text = mox_line_reader_next(unfolder->reader);
        if (text == nullptr) {
            // A line the reader could not hold is a failed append like any
            // other: a logical line cut short there must not pass as whole.
            if (!unfolder->reader->eof)
                return fail(unfolder);
            return finish_block(unfolder);
        }
        // The reader's count, not strlen: NUL bytes of the input survive.
        const mox_line_reader *reader = unfolder->reader;
        uint64_t length = reader->line->length;
        if (length == 0 && !reader->continued)
            return finish_block(unfolder);
        const uint64_t bytes = line_bytes(reader);
        const bool past_block = bytes > unfolder->block_max - unfolder->block_bytes;
        if (reader->continued) {
            if (past_block)
                return end_at_limit(unfolder, MOX_UNFOLD_BLOCK_LIMIT);
            // The rest of a line too long for the reader: no fold, the
            // same line as the piece before it.
            unfolder->block_bytes += bytes;
            if (!append_to_field(unfolder, logical, text, length))
                return fail(unfolder);
            continue;
        }
        if (text[0] == ' ' || text[0] == '\t') {
            if (past_block)
                return end_at_limit(unfolder, MOX_UNFOLD_BLOCK_LIMIT);
            unfolder->block_bytes += bytes;
            if (unfolder->dropping)
                continue;
            // Exactly the one blank that marks the continuation goes, along
            // with the line break.  RFC 5322 section 2.2.3 unfolds by
            // "simply removing any CRLF that is immediately followed by
            // WSP", keeping the WSP; here "a\r\n b" unfolds to "ab".
            const uint64_t at = logical->length;
            if (!append_to_field(unfolder, logical, text + 1, length - 1))
                return fail(unfolder);
            if (unfolder->folds < MOX_UNFOLD_KEPT) {
                unfolder->fold_at[unfolder->folds] =
                    at > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(at);
                unfolder->fold_blank[unfolder->folds] = text[0];
            }
            ++unfolder->folds;
            continue;
        }
        if (unfolder->lenient && !begins_field(text, length, reader->cut)) {
            if (logical->length == 0)
                return end_at_body_line(unfolder);
            unfolder->held = 1;
            return logical->data;
        }
        if (past_block)
            return end_at_limit(unfolder, MOX_UNFOLD_BLOCK_LIMIT);
        if (unfolder->block_fields >= unfolder->fields_max)
            return end_at_limit(unfolder, MOX_UNFOLD_FIELDS_LIMIT);
        ++unfolder->block_fields;
        unfolder->block_bytes += bytes;
        unfolder->dropping = 0;
        mox_buffer *target = logical->length != 0 ? lookahead : logical;
        if (!append_to_field(unfolder, target, text, length))
            return fail(unfolder);
        if (target == lookahead)
            return logical->data;
    }
}

extern "C" void mox_unfolder_free(mox_unfolder *unfolder)
{
    if (unfolder == nullptr)
        return;
    mox_line_reader_free(unfolder->reader);
    mox_buffer_free(unfolder->lookahead);
    mox_buffer_free(unfolder->logical);
    std::free(unfolder);
}

bool mox_internal::unfold_as_rfc5322(const mox_unfolder *u, const char *logical, size_t n,
                                     mox_buffer *out)
{
    mox_buffer_clear(out);
    size_t from = 0;
    const uint32_t kept = u->folds < MOX_UNFOLD_KEPT ? u->folds : MOX_UNFOLD_KEPT;
    for (uint32_t i = 0; i < kept; ++i) {
        const size_t at = u->fold_at[i];
        if (at < from || at > n)
            break;
        if (!mox_buffer_append(out, logical + from, at - from) ||
            !mox_buffer_append(out, &u->fold_blank[i], 1))
            return false;
        from = at;
    }
    // An empty append still gives the buffer its block and terminator.
    return mox_buffer_append(out, logical + from, n - from) && out->data != nullptr;
}
