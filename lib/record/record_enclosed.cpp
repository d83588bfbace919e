// The attachments of an attached message, counted as its lines stream
// past: the record shows an attached message as one leaf (RFC 8621 section
// 4.1.4) and says how many attachments the message inside holds.  The
// enclosed message is read by a parser of its own whose input is the
// part's lines, pulled from the walk as that parser asks for bytes; each
// line also goes to the leaf reader, which gives the part's size as for
// any leaf.
#include <algorithm>
#include <cstring>

#include "mime/parser_internal.h"
#include "record/record_internal.h"

namespace mox_internal::record {

namespace {

// The walk's lines of the part, as bytes with their breaks (a break is
// worth its mox_eol value in bytes: none, LF, CR LF).
struct Feed {
    mox_walk *walk;
    LeafReader *leaf;
    const char *line = nullptr; // the line being handed over, valid until
                                // the next is pulled from the walk
    uint64_t text = 0;          // its bytes without its break
    uint64_t given = 0;         // of its bytes and break handed over so far
    mox_eol eol = MOX_EOL_NONE;
    bool ended = false;

    // The next line from the walk, to the leaf reader too; false at the end
    // of the part's body.
    bool pull()
    {
        // A long line comes in pieces (no break between them), to the leaf
        // reader and to the enclosed message's parser alike.
        int more = 0;
        line = ended ? nullptr : mox_walk_next_piece(walk, &text, &eol, &more);
        if (line == nullptr) {
            ended = true;
            return false;
        }
        if (more)
            leaf->piece(line, static_cast<size_t>(text));
        else
            leaf->line(line, static_cast<size_t>(text), eol);
        given = 0;
        return true;
    }

    static int64_t read(void *context, char *bytes, uint64_t n)
    {
        auto *f = static_cast<Feed *>(context);
        uint64_t got = 0;
        while (got < n && (f->given < f->text + f->eol || f->pull())) {
            if (f->given < f->text) {
                const uint64_t take = std::min(n - got, f->text - f->given);
                std::memcpy(bytes + got, f->line + f->given, take);
                got += take;
                f->given += take;
            }
            for (; got < n && f->given < f->text + f->eol; ++f->given)
                bytes[got++] = f->given == f->text && f->eol == MOX_EOL_CRLF ? '\r' : '\n';
        }
        return static_cast<int64_t>(got);
    }
};

// In memory the enclosed message lies in the caller's block as it stands:
// its lines are read as any leaf's, then the message is read in place.
int64_t read_enclosed_in_memory(mox_walk *walk, LeafReader &leaf, const mox_parser *outer)
{
    const mox_line_reader *reader = outer->unfolder->reader;
    // A header block that ended at a line of the body gives that line
    // back: the body began with it.
    const uint64_t given_back = reader->repeat ? reader->line->length + reader->eol : 0;
    char *begin = reader->cursor - given_back;
    uint64_t length = 0;
    uint64_t n = 0;
    mox_eol eol = MOX_EOL_NONE;
    int more = 0;
    for (const char *text; (text = mox_walk_next_piece(walk, &n, &eol, &more)) != nullptr;) {
        if (more)
            leaf.piece(text, static_cast<size_t>(n));
        else
            leaf.line(text, static_cast<size_t>(n), eol);
        length += n + eol;
    }
    if (length == 0)
        return 0;
    mox_block block{begin, length};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    mox_limits_copy(parser, outer);
    const int64_t count = parser != nullptr ? count_attachments(parser) : -1;
    mox_end(parser);
    return count;
}

} // namespace

int64_t read_enclosed(mox_walk *walk, LeafReader &leaf, const mox_parser *outer)
{
    const mox_line_reader *reader = outer->unfolder->reader;
    if (reader->fd == -1 && reader->cursor != nullptr)
        return read_enclosed_in_memory(walk, leaf, outer);
    Feed feed{walk, &leaf};
    int32_t no_descriptor = -2;
    mox_parser *parser = mox_begin(MOX_SRC_FD, &no_descriptor);
    int64_t count = -1;
    if (parser != nullptr) {
        mox_limits_copy(parser, outer);
        parser->unfolder->reader->read = Feed::read;
        parser->unfolder->reader->read_context = &feed;
        count = count_attachments(parser);
        mox_end(parser);
    }
    // What the enclosed message's reading left (its epilogue), or all of
    // it when there was no parser.
    while (feed.pull()) {
    }
    return count;
}

} // namespace mox_internal::record
