// Mbox archives: one parser restarted on each message of an archive.
//
// A message begins at every line that starts with "From " (the envelope
// line, handed out separately and never shown to the parser).  Writers quote
// such lines inside bodies as ">From ", but not all of them do and not all
// put an empty line before the next envelope line, so any "From " line
// begins a message, as Python's mailbox and GMime read it.  The one empty
// line that writers put before an envelope line (and at the end of the
// archive) belongs to the framing and is dropped.  A source whose first line
// is not an envelope line is not an mbox: it is one message, taken whole.
//
// One engine walks the archive for both sources.  It hands the current
// message's bytes to the parser through the line reader's read callback and
// reports the end of the input at the next envelope line.  A memory archive
// without unquoting is not copied at all: the engine only measures the
// message and the parser walks that stretch of the caller's block in place.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/alloc.h"
#include "base/scan.h"
#include "input/line_reader_internal.h"
#include "mox.h"

namespace {

constexpr char kEnvelope[] = "From ";
constexpr uint64_t kEnvelopeLength = 5;
// At a line start the engine must see an empty line (CR LF) and the five
// bytes after it to tell framing from content.
constexpr uint64_t kLookahead = 2 + kEnvelopeLength;
// Descriptor archives are read in blocks of this size, and the parser is
// handed their bytes in pieces of up to kParserBlock (its own default block
// would cost a call and a line cut in two every thousand bytes).
constexpr uint64_t kWindow = 256 * 1024;
constexpr uint64_t kParserBlock = 64 * 1024;
// The parser needs a source to begin with; messages come by restarting it.
// Read-only (the parser never writes a caller's block), so archives in any
// number of threads share it.
constexpr char kEmptyMessage[] = "\n";

} // namespace

struct mox_mbox {
    int32_t flags;
    int32_t fd; // the archive's descriptor; -1 for a memory archive
    // Archives read through a callback: asked instead of read(2) on fd.
    mox_read_fn read;
    void *read_context;
    bool memory; // a memory archive
    bool in_place;
    bool single;  // not an mbox: the whole source is one message
    bool started; // the first message has been looked for
    bool source_ended;
    bool error;

    // Archive bytes not yet consumed: window[0 .. avail-1].  `position` is
    // the archive offset of window[0].
    const char *window;
    uint64_t avail;
    uint64_t position;
    char *own; // descriptor archives: the read block (kWindow bytes)

    // The message being handed out.
    bool at_line_start;
    bool ended;      // its bytes are all handed out
    bool in_gt_run;  // inside the '>' run at the start of a line
    bool gt_held;    // the run's first '>' is held back until the run ends
    uint64_t offset; // archive offset of its envelope line (or 0)
    uint64_t size;   // bytes handed out so far
    mox_buffer *envelope;
    bool has_envelope;

    mox_parser *parser;
    // Limits asked for before the parser existed (mox_mbox_set_limit).
    bool limit_set[MOX_LIMIT_LAST + 1];
    uint64_t limit_value[MOX_LIMIT_LAST + 1];
    // The parser walks the current message where it lies in the window
    // (lent_*: what its reader's own block was, given back before the next
    // message is served through `feed`).
    bool lent;
    uint64_t lent_offset; // of the reader's `block` in its allocation
    uint64_t lent_size;   // its `size`
};

namespace {

void consume(mox_mbox *box, uint64_t n)
{
    box->window += n;
    box->avail -= n;
    box->position += n;
}

// Makes at least `need` unconsumed bytes visible, unless the source ends
// first.  False only when a read failed.
bool look_ahead(mox_mbox *box, uint64_t need)
{
    if (box->memory)
        return true;
    while (box->avail < need && !box->source_ended) {
        if (box->window != box->own) {
            std::memmove(box->own, box->window, static_cast<size_t>(box->avail));
            box->window = box->own;
        }
        ssize_t got;
        if (box->read != nullptr) {
            const int64_t n =
                box->read(box->read_context, box->own + box->avail, kWindow - box->avail);
            got = n < 0 ? -1 : static_cast<ssize_t>(n);
        } else {
            do {
                got =
                    read(box->fd, box->own + box->avail, static_cast<size_t>(kWindow - box->avail));
            } while (got < 0 && errno == EINTR);
        }
        if (got < 0) {
            // The archive ends here; what was read still counts.
            box->error = true;
            box->source_ended = true;
            return false;
        }
        if (got == 0)
            box->source_ended = true;
        box->avail += static_cast<uint64_t>(got);
    }
    return true;
}

bool starts_envelope(const char *bytes, uint64_t n)
{
    return n >= kEnvelopeLength && std::memcmp(bytes, kEnvelope, kEnvelopeLength) == 0;
}

// Length of the empty line at the front of the window (LF or CR LF), or 0.
uint64_t empty_line_length(const mox_mbox *box)
{
    if (box->avail >= 1 && box->window[0] == '\n')
        return 1;
    if (box->avail >= 2 && box->window[0] == '\r' && box->window[1] == '\n')
        return 2;
    return 0;
}

// Decides, at the start of a line, whether the current message ends here.
// The framing empty line before an envelope line (or at the very end) is
// consumed with it.
bool message_ends_here(mox_mbox *box)
{
    look_ahead(box, kLookahead);
    if (box->avail == 0)
        return true;
    if (box->single)
        return false;
    if (starts_envelope(box->window, box->avail))
        return true;
    const uint64_t empty = empty_line_length(box);
    if (empty == 0)
        return false;
    if (box->avail == empty && box->source_ended) {
        consume(box, empty);
        return true;
    }
    if (starts_envelope(box->window + empty, box->avail - empty)) {
        consume(box, empty);
        return true;
    }
    return false;
}

void put(char *out, uint64_t &n, const char *bytes, uint64_t count)
{
    if (out != nullptr)
        std::memcpy(out + n, bytes, static_cast<size_t>(count));
    n += count;
}

// Hands out up to `want` bytes of the current message (into out, or only
// counted when out is NULL).  0 once the message has ended.
uint64_t serve(mox_mbox *box, char *out, uint64_t want)
{
    uint64_t n = 0;
    while (n < want && !box->ended) {
        if (box->at_line_start) {
            if (message_ends_here(box)) {
                box->ended = true;
                break;
            }
            box->at_line_start = false;
            // mboxrd: a line of one or more '>' followed by "From " loses
            // one '>'.  The first is held back until the run has ended.
            if ((box->flags & MOX_MBOX_UNQUOTE) && !box->single && box->window[0] == '>') {
                consume(box, 1);
                box->in_gt_run = true;
                box->gt_held = true;
                continue;
            }
        }
        if (box->in_gt_run) {
            look_ahead(box, 1);
            uint64_t run = 0;
            while (run < box->avail && run < want - n && box->window[run] == '>')
                ++run;
            put(out, n, box->window, run);
            consume(box, run);
            if (n == want)
                break;
            if (box->avail > 0 && box->window[0] == '>')
                continue; // more of the run is still to be read
            look_ahead(box, kEnvelopeLength);
            box->in_gt_run = false;
            if (box->gt_held && !starts_envelope(box->window, box->avail))
                put(out, n, ">", 1);
            box->gt_held = false;
            continue;
        }
        if (!look_ahead(box, 1) && box->avail == 0) {
            box->ended = true;
            break;
        }
        if (box->avail == 0) {
            box->ended = true;
            break;
        }
        const uint64_t room = want - n;
        const uint64_t scan = box->avail < room ? box->avail : room;
        {
            // Whole lines at once, up to the line that holds the next
            // envelope line's LF (which may be a framing empty line) or,
            // without one, up to the last line start that has the look-ahead
            // after it: no line start before that can end the message.
            // Unquoting, a line that begins with '>' is read on its own
            // (line by line, below), and the lines before it go at once.
            uint64_t limit = scan;
            if (!box->single) {
                const bool unquote = (box->flags & MOX_MBOX_UNQUOTE) != 0;
                const uint64_t k = unquote
                                       ? mox_internal::find_envelope_or_quote_lf(box->window, scan)
                                       : mox_internal::find_envelope_lf(box->window, scan);
                if (k < scan && box->window[k + 1] == '>')
                    limit = k + 1;
                else
                    limit = k < scan ? k : scan > kLookahead ? scan - kLookahead : 0;
            }
            uint64_t take = limit;
            while (take > 0 && box->window[take - 1] != '\n')
                --take;
            if (take > 0) {
                put(out, n, box->window, take);
                consume(box, take);
                box->at_line_start = true;
                continue;
            }
        }
        const auto *lf = static_cast<const char *>(std::memchr(box->window, '\n', scan));
        const uint64_t take = lf != nullptr ? static_cast<uint64_t>(lf - box->window) + 1 : scan;
        put(out, n, box->window, take);
        consume(box, take);
        box->at_line_start = lf != nullptr;
    }
    box->size += n;
    return n;
}

// serve(box, nullptr, UINT64_MAX) for an mbox walked in place: the same
// end (the first line start that an envelope line, or an empty line and
// then one, begins; a last empty line at the end of the block) found by a
// search for the envelope lines alone rather than line by line.
void measure_in_place(mox_mbox *box, uint64_t lf)
{
    const char *p = box->window;
    const uint64_t n = box->avail;
    uint64_t end = n;
    uint64_t framing = 0;
    // An empty line (LF or CR LF) that starts a line and ends at `at`.
    auto empty_line_before = [p](uint64_t at) -> uint64_t {
        if (at >= 1 && p[at - 1] == '\n' && (at == 1 || p[at - 2] == '\n'))
            return 1;
        if (at >= 2 && p[at - 2] == '\r' && p[at - 1] == '\n' && (at == 2 || p[at - 3] == '\n'))
            return 2;
        return 0;
    };
    if (starts_envelope(p, n)) {
        end = 0;
    } else {
        if (lf < n) {
            framing = empty_line_before(lf + 1);
            end = lf + 1 - framing;
        } else {
            framing = empty_line_before(n);
            end = n - framing;
        }
    }
    consume(box, end);
    consume(box, framing);
    box->size += end;
    box->ended = true;
}

// The parser's line reader asks for bytes through this.
int64_t feed(void *context, char *bytes, uint64_t n)
{
    auto *box = static_cast<mox_mbox *>(context);
    const uint64_t served = serve(box, bytes, n);
    // A failed read shows in the parser as it does for a descriptor.
    return served == 0 && box->error ? -1 : static_cast<int64_t>(served);
}

// Reads the envelope line at the front of the window into `envelope`,
// without its line end, and kept to the archive's line limit
// (MOX_LIMIT_LINE_BYTES): the rest of a longer line is read and dropped.
// False when memory runs out.
bool take_envelope(mox_mbox *box)
{
    box->offset = box->position;
    box->has_envelope = true;
    mox_buffer_clear(box->envelope);
    const uint64_t limit = box->limit_set[MOX_LIMIT_LINE_BYTES]
                               ? box->limit_value[MOX_LIMIT_LINE_BYTES]
                               : mox_limit_default(MOX_LIMIT_LINE_BYTES);
    const uint64_t max = limit == 0 ? UINT64_MAX : limit;
    for (;;) {
        look_ahead(box, 1);
        if (box->avail == 0)
            break;
        const auto *lf = static_cast<const char *>(std::memchr(box->window, '\n', box->avail));
        const uint64_t text = lf != nullptr ? static_cast<uint64_t>(lf - box->window) : box->avail;
        const uint64_t kept = std::min(text, max - std::min(max, box->envelope->length));
        if (kept > 0 && !mox_buffer_append(box->envelope, box->window, kept))
            return false;
        consume(box, lf != nullptr ? text + 1 : text);
        if (lf != nullptr)
            break;
    }
    mox_buffer *env = box->envelope;
    if (env->length > 0 && env->data[env->length - 1] == '\r')
        env->data[--env->length] = '\0';
    return true;
}

// A restarted parser keeps the previous message's last part and content
// type value; a message of an archive must read as it would on its own.
void forget_previous_message(mox_parser *parser)
{
    std::free(parser->content_type_value);
    parser->content_type_value = nullptr;
    if (parser->part != nullptr) {
        mox_part_free(parser->part);
        parser->part = nullptr;
    }
}

void apply_limits(mox_mbox *box)
{
    for (int32_t limit = 1; limit <= MOX_LIMIT_LAST; ++limit)
        if (box->limit_set[limit])
            mox_set_limit(box->parser, limit, box->limit_value[limit]);
}

// A line of one or more '>' and then "From " at p (n bytes): mboxrd
// unquoting takes one '>' off it.
bool quoted_envelope(const char *p, uint64_t n)
{
    uint64_t i = 0;
    while (i < n && p[i] == '>')
        ++i;
    return i != 0 && starts_envelope(p + i, n - i);
}

// The offset in the window of the LF after which the next envelope line
// starts, the window's length when none is at hand; n when the message at
// the front holds a line that unquoting changes (it is then read through
// `feed`, line by line).
uint64_t next_envelope_lf(const mox_mbox *box, uint64_t n)
{
    const char *p = box->window;
    if ((box->flags & MOX_MBOX_UNQUOTE) == 0)
        return mox_internal::find_envelope_lf(p, box->avail);
    if (quoted_envelope(p, box->avail))
        return n;
    for (uint64_t at = 0;;) {
        const uint64_t q = mox_internal::find_envelope_or_quote_lf(p + at, box->avail - at);
        if (q == box->avail - at || p[at + q + 1] != '>')
            return at + q;
        at += q + 1;
        if (quoted_envelope(p + at, box->avail - at))
            return n;
    }
}

// Whether the message at the front of the window can be walked where it
// lies, as read: it is whole in the window and, unquoting, holds no line
// that unquoting changes.  Then the window is not touched until the next
// message is asked for.  *lf is where the next envelope line's LF is.
bool whole_at_hand(mox_mbox *box, uint64_t &lf)
{
    constexpr uint64_t kQuoted = UINT64_MAX;
    if (box->single)
        return false;
    lf = next_envelope_lf(box, kQuoted);
    if (lf == box->avail && !box->source_ended && box->avail < kWindow) {
        // One read more, of what the descriptor has (a file: the rest of
        // the window), never a wait for more than reading through `feed`
        // waits for: a message that a pipe has not delivered whole yet is
        // read through `feed`, as it comes.
        look_ahead(box, box->avail + 1);
        lf = next_envelope_lf(box, kQuoted);
    }
    // A failed read shows through the parser, as it does through `feed`.
    return lf != kQuoted && !box->error && (lf < box->avail || box->source_ended);
}

// Points the parser at the message that starts at the front of the window.
bool restart_parser(mox_mbox *box)
{
    box->at_line_start = true;
    box->ended = false;
    box->in_gt_run = false;
    box->gt_held = false;
    box->size = 0;
    if (box->in_place) {
        const char *start = box->window;
        uint64_t length;
        if (box->single) {
            length = serve(box, nullptr, UINT64_MAX);
        } else {
            measure_in_place(box, mox_internal::find_envelope_lf(box->window, box->avail));
            length = box->size;
        }
        mox_block block{const_cast<char *>(start), length};
        if (box->parser == nullptr) {
            mox_block first{const_cast<char *>(kEmptyMessage), 1};
            box->parser = mox_begin(MOX_SRC_BUFFER, &first);
            if (box->parser == nullptr)
                return false;
            apply_limits(box);
        }
        mox_restart(box->parser, &block);
        forget_previous_message(box->parser);
        return true;
    }
    // Any descriptor but -1 (memory mode): the reads go to the callback.
    int32_t fd = box->memory ? -2 : box->fd;
    if (box->parser == nullptr) {
        box->parser = mox_begin(MOX_SRC_FD, &fd);
        if (box->parser == nullptr)
            return false;
        mox_line_reader *reader = box->parser->unfolder->reader;
        reader->read = feed;
        reader->read_context = box;
        // The larger block is only a saving: without it the default serves.
        (void)mox_line_reader_set_block_size(reader, kParserBlock);
        apply_limits(box);
    }
    mox_line_reader *reader = box->parser->unfolder->reader;
    if (box->lent) {
        // The reader's own block back, as the last message left it.
        reader->fd = fd;
        reader->cursor = nullptr;
        reader->block = reader->origin + box->lent_offset;
        reader->avail = 0;
        reader->size = box->lent_size;
        box->lent = false;
    }
    uint64_t lf = 0;
    if (whole_at_hand(box, lf)) {
        // Neither copied into the parser's block nor read line by line
        // through `feed`: the parser reads the message in the window, as
        // it reads a memory block (mox_restart with a block would give up
        // the reader's own block, which the next message may need).
        const char *start = box->window;
        measure_in_place(box, lf);
        mox_restart(box->parser, &fd);
        forget_previous_message(box->parser);
        box->lent_offset = static_cast<uint64_t>(reader->block - reader->origin);
        box->lent_size = reader->size;
        box->lent = true;
        reader->fd = -1;
        reader->block = const_cast<char *>(start);
        reader->cursor = reader->block;
        reader->avail = box->size;
        reader->size = box->size;
        return true;
    }
    mox_restart(box->parser, &fd);
    forget_previous_message(box->parser);
    return true;
}

mox_mbox *open_archive(int32_t fd, const char *data, uint64_t length, int32_t flags)
{
    auto *box = static_cast<mox_mbox *>(mox_alloc_zeroed(1, sizeof(mox_mbox)));
    if (box == nullptr)
        return nullptr;
    box->flags = flags;
    box->fd = fd;
    box->memory = fd == -1;
    box->in_place = box->memory && (flags & MOX_MBOX_UNQUOTE) == 0;
    box->envelope = mox_buffer_new();
    if (box->envelope == nullptr || !mox_buffer_init(box->envelope, nullptr, 0)) {
        mox_mbox_free(box);
        return nullptr;
    }
    if (box->memory) {
        box->window = data;
        box->avail = length;
        box->source_ended = true;
    } else {
        box->own = static_cast<char *>(mox_alloc(kWindow));
        if (box->own == nullptr) {
            mox_mbox_free(box);
            return nullptr;
        }
        box->window = box->own;
    }
    return box;
}

} // namespace

extern "C" mox_mbox *mox_mbox_open_fd(int32_t fd, int32_t flags)
{
    if (fd < 0)
        return nullptr;
    return open_archive(fd, nullptr, 0, flags);
}

extern "C" mox_mbox *mox_mbox_open_read(mox_read_fn read, void *context, int32_t flags)
{
    if (read == nullptr)
        return nullptr;
    // -2: no descriptor, but not a memory archive either.
    mox_mbox *box = open_archive(-2, nullptr, 0, flags);
    if (box != nullptr) {
        box->read = read;
        box->read_context = context;
    }
    return box;
}

extern "C" mox_mbox *mox_mbox_open_memory(const char *data, uint64_t length, int32_t flags)
{
    if (data == nullptr && length != 0)
        return nullptr;
    return open_archive(-1, data, length, flags);
}

extern "C" mox_parser *mox_mbox_next(mox_mbox *box)
{
    if (box == nullptr)
        return nullptr;
    if (!box->started) {
        box->started = true;
        look_ahead(box, kEnvelopeLength);
        if (box->avail == 0)
            return nullptr; // an empty archive holds no message
        box->single = !starts_envelope(box->window, box->avail);
        if (box->single) {
            box->offset = 0;
            box->has_envelope = false;
            return restart_parser(box) ? box->parser : nullptr;
        }
    } else {
        // What the caller left of the message is passed over.
        while (serve(box, nullptr, UINT64_MAX) > 0) {
        }
        if (box->single)
            return nullptr;
    }
    look_ahead(box, kEnvelopeLength);
    if (box->avail == 0 || !starts_envelope(box->window, box->avail))
        return nullptr;
    if (!take_envelope(box) || !restart_parser(box)) {
        box->error = true;
        return nullptr;
    }
    return box->parser;
}

extern "C" uint64_t mox_mbox_offset(const mox_mbox *box)
{
    return box != nullptr ? box->offset : 0;
}

extern "C" const char *mox_mbox_envelope(const mox_mbox *box, uint64_t *length)
{
    if (box == nullptr || !box->has_envelope) {
        if (length != nullptr)
            *length = 0;
        return nullptr;
    }
    if (length != nullptr)
        *length = box->envelope->length;
    return box->envelope->data;
}

extern "C" uint64_t mox_mbox_message_end(mox_mbox *box)
{
    if (box == nullptr || box->parser == nullptr)
        return 0;
    while (serve(box, nullptr, UINT64_MAX) > 0) {
    }
    return box->size;
}

extern "C" int mox_mbox_set_limit(mox_mbox *box, int32_t limit, uint64_t value)
{
    if (box == nullptr || mox_limit_name(limit) == nullptr ||
        (limit == MOX_LIMIT_DEPTH && value > MOX_BOUNDARY_MAX))
        return 0;
    box->limit_set[limit] = true;
    box->limit_value[limit] = value;
    return box->parser == nullptr || mox_set_limit(box->parser, limit, value);
}

extern "C" int mox_mbox_failed(const mox_mbox *box)
{
    return box != nullptr && box->error;
}

extern "C" void mox_mbox_free(mox_mbox *box)
{
    if (box == nullptr)
        return;
    if (box->parser != nullptr)
        mox_end(box->parser);
    if (box->envelope != nullptr)
        mox_buffer_free(box->envelope);
    std::free(box->own);
    std::free(box);
}
