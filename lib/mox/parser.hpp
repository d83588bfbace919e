/*
 * The parser: a message read in order, through the message model's walk
 * (mox_walk), as ranges of headers, body lines and parts.  Part of mox.hpp,
 * which says how long each view lives.
 */
#ifndef MOX_PARSER_HPP
#define MOX_PARSER_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "../mox.h"
#include "detail.hpp"
#include "headers.hpp"
#include "part.hpp"
#include "source.hpp"
#include "text.hpp"

namespace mox {

class mbox;

// The limits a parser reads a stranger's mail under (mox.h, MOX_LIMIT_...).
enum class limit : std::int32_t {
    header_bytes = MOX_LIMIT_HEADER_BYTES,
    fields = MOX_LIMIT_FIELDS,
    field_bytes = MOX_LIMIT_FIELD_BYTES,
    parts = MOX_LIMIT_PARTS,
    depth = MOX_LIMIT_DEPTH,
    line_bytes = MOX_LIMIT_LINE_BYTES,
};

// A message being read: owns a mox_parser (ended by the destructor) and the
// mox_walk over it and, when it had to copy the message, the copy; or reads
// the current message of an archive (mbox::next).  Move-only.
//
// The model's fields (entity_fields: part_id(), media_type(), file_name(),
// charset(), param(), ...) are the message's own, from its top-level
// headers: known once they are read, and alive while the walk stands on
// the message, that is until parts() moves to the first part (nullopt
// after).  For a message that is not multipart they say how to read its
// body.
class parser : private detail::parser_handle, public detail::entity_fields<parser> {
  public:
    // A parser that holds no message: every range is empty.
    parser() = default;

    // Reads the open descriptor fd (never closed here) from its current
    // position.
    static result<parser> from_fd(int fd) noexcept
    {
        if (fd < 0)
            return error::bad_descriptor;
        parser p;
        if (!p.begin_fd(fd))
            return error::out_of_memory;
        return p;
    }

    // Reads what a callable `std::int64_t read(std::span<char> into)` hands
    // out: it fills up to into.size() bytes and returns how many, 0 at the
    // end of the input and -1 when reading failed (read_error() then tells).
    // It must not throw.  Held by reference: it must outlive the parser or
    // its next restart.  A NULL read function is refused
    // (error::bad_descriptor: no source).
    template <class Read> static result<parser> from_reader(Read &read) noexcept
    {
        return from_read(detail::read_trampoline<Read>, &read);
    }
    // The same with the line reader's own callback (mox_read_fn).
    static result<parser> from_read(mox_read_fn read, void *context) noexcept
    {
        parser p;
        if (read == nullptr)
            return error::bad_descriptor;
        if (!p.begin_read(read, context))
            return error::out_of_memory;
        return p;
    }

    // Reads message in place, without a copy: it must stay alive and
    // unchanged until restart() or the parser's end.  An empty message is
    // accepted (it has no headers and no body).
    static result<parser> from_memory(cstring_view message) noexcept
    {
        parser p;
        if (!p.begin_memory(message, nullptr))
            return error::out_of_memory;
        return p;
    }
    static result<parser> from_memory(const std::string &message) noexcept
    {
        return from_memory(cstring_view(message));
    }
    static result<parser> from_memory(const char *message) noexcept
    {
        return from_memory(cstring_view(message));
    }
    // The parser would read a destroyed string.
    static result<parser> from_memory(std::string &&) = delete;
    // Any other view: the library needs a NUL byte after the message, which
    // a view cannot promise, so the message is copied once into a block the
    // parser owns.  Wrap a view known to be followed by NUL in
    // cstring_view::checked() to read it in place.
    static result<parser> from_memory(std::string_view message) noexcept
    {
        parser p;
        if (!p.begin_copy(message))
            return error::out_of_memory;
        return p;
    }
    static result<parser> from_memory(std::span<const char> message) noexcept
    {
        return from_memory(std::string_view(message.data(), message.size()));
    }

    parser(parser &&) noexcept = default;
    parser &operator=(parser &&) noexcept = default;

    // Points the parser at the next message; every view of the previous one
    // dies.  Reuses the C parser and its buffers when the source is of the
    // kind it was begun with.  On failure the parser holds no message.
    result<void> restart(int fd) noexcept
    {
        if (fd < 0)
            return error::bad_descriptor;
        return restart_fd(fd, nullptr, nullptr);
    }
    template <class Read> result<void> restart_reader(Read &read) noexcept
    {
        return restart_fd(-2, detail::read_trampoline<Read>, &read);
    }
    result<void> restart(mox_read_fn read, void *context) noexcept
    {
        if (read == nullptr)
            return error::bad_descriptor;
        return restart_fd(-2, read, context);
    }
    result<void> restart(cstring_view message) noexcept
    {
        copy_ptr none;
        return restart_memory(message, none);
    }
    result<void> restart(const std::string &message) noexcept
    {
        return restart(cstring_view(message));
    }
    result<void> restart(const char *message) noexcept { return restart(cstring_view(message)); }
    result<void> restart(std::string &&) = delete;
    result<void> restart(std::string_view message) noexcept
    {
        copy_ptr copy = copy_of(message);
        if (!copy)
            return error::out_of_memory;
        return restart_memory(cstring_view::unchecked(copy.get(), message.size()), copy);
    }
    result<void> restart(std::span<const char> message) noexcept
    {
        return restart(std::string_view(message.data(), message.size()));
    }

    // The top-level headers.  Each dies at the next header pull.
    header_range headers() noexcept { return header_range(detail::top_header_source{this}); }
    // The top-level body lines, without their line ends (a line may hold NUL
    // bytes); in a multipart message they end at the first boundary line.
    // The headers not pulled yet are passed over first.  Each line dies at
    // the next pull.
    line_range lines() noexcept { return line_range(detail::top_line_source{this}); }
    // The parts of a multipart message, nested ones included, in one
    // sequence in the order of the input (a multipart before its parts;
    // tree_depth() and parent() place each); empty for any other message.
    // The text after a nested multipart's closing line is its epilogue, no
    // part (RFC 2046 section 5.1.1), and is passed over.  The headers and
    // body not read yet are passed over first, and moving to the next part
    // passes over what is left of the current one.
    part_range parts() noexcept { return part_range(detail::part_source{this}); }

    // The message's content type, known once its headers are read.
    mox::content_type content_type() const noexcept
    {
        return static_cast<mox::content_type>(p_ ? p_->content_type : MOX_CT_OTHER);
    }
    bool is_multipart() const noexcept { return p_ && (p_->content_type & MOX_CT_MULTIPART); }
    // Main value of the last Content-Type header that had one, as written;
    // dies at the next header pull that replaces it, at restart() and with
    // the parser.
    std::optional<cstring_view> content_type_value() const noexcept
    {
        return p_ ? detail::optional_text(p_->content_type_value) : std::nullopt;
    }
    // A copy of the last line handed out, also the boundary line at which a
    // body ended.  It stops at a NUL byte of the line.  Dies at the next
    // pull.
    std::optional<cstring_view> last_line() const noexcept
    {
        return p_ ? detail::optional_text(p_->line) : std::nullopt;
    }
    // How the last line handed out ended (after a body ended at a boundary
    // line: how that line ended); each line and its end give back the input.
    mox::eol line_end() const noexcept
    {
        // A body line's end as the walk gives it: a text part cut before a
        // uuencoded file ends with an empty line without a break.
        if (body_line_end_)
            return static_cast<mox::eol>(*body_line_end_);
        return static_cast<mox::eol>(p_ ? mox_line_eol(p_) : MOX_EOL_NONE);
    }
    // The message's Content-Transfer-Encoding (known once its headers are
    // read, alive until restart()).
    mox::encoding encoding() const noexcept
    {
        return static_cast<mox::encoding>(p_ ? mox_message_encoding(p_) : MOX_ENC_UNSET);
    }
    // The top-level body not read yet, decoded as part::decoded() decodes a
    // part's (for a multipart message: its preamble).  Declared in
    // decoding.hpp.
    decoded_content decoded(content_form form = content_form::bytes,
                            line_breaks lines = line_breaks::as_is) noexcept;

    // The input is exhausted (or the walk is over).
    bool at_eof() const noexcept { return p_ == nullptr || mox_is_eof(p_) != 0; }
    // The input ended because a read failed.
    bool read_error() const noexcept
    {
        return p_ && p_->unfolder && p_->unfolder->reader && p_->unfolder->reader->error;
    }
    // Bytes read so far (mox_walk_bytes): each line with its break (those of
    // header lines counted as LF), boundary lines included.
    std::uint64_t bytes_read() const noexcept { return walk_ ? mox_walk_bytes(walk_) : 0; }
    // Memory ran out during the walk: it ended early.
    bool failed() const noexcept { return walk_ && mox_walk_failed(walk_); }
    // The faults read past so far in the message (mox_walk_defects), each
    // with the index of the entity it concerns; mox_defect_name names them.
    std::span<const mox_defect> defects() const noexcept
    {
        std::size_t n = 0;
        const mox_defect *d = walk_ ? mox_walk_defects(walk_, &n) : nullptr;
        return d ? std::span<const mox_defect>(d, n) : std::span<const mox_defect>();
    }
    // The names of the faults recorded so far for one entity: 0 for the
    // message itself, part::number() for a part.  Unlike a part view, it
    // reads them after the walk has left the part (a multipart's own
    // faults are known only once its last part has ended).
    defect_range defects_of(std::size_t entity) const noexcept
    {
        return defect_range(detail::defect_source{walk_, static_cast<std::int32_t>(entity)});
    }

    // Descends into attached messages (MOX_WALK_MESSAGES): after a
    // message/rfc822 or message/global part whose body is not
    // transfer-encoded (RFC 2046 section 5.2.1 allows no other encoding
    // than 7bit, 8bit or binary), parts() gives the message it encloses as
    // a part of its own (part::is_message(); its parent() the attached
    // message part; its part_id() that part's, or "2.1" when the enclosed
    // message is not multipart, as IMAP numbers its body), then that
    // message's parts ("2.1", "2.2", ...).  Off by default: such a part is
    // then a leaf whose lines are the message.  Kept across restart(), and
    // by an archive's parser from one message to the next; a part whose
    // body was begun is not descended into.
    void descend_messages(bool on = true) noexcept { set_walk_flag(MOX_WALK_MESSAGES, on); }
    bool descends_messages() const noexcept { return walk_flags_ & MOX_WALK_MESSAGES; }

    // Reads files uuencoded inside text (MOX_WALK_UUENCODED): a text/plain
    // leaf that is not transfer-encoded is cut before each "begin MODE
    // NAME" line; parts() gives each file, up to its "end" line, as a part
    // of its own (part::is_uuencoded(): application/octet-stream, encoding
    // uuencode, its file_name() that of the begin line, its part_id() the
    // text part's with ".u1", ".u2", ...), and the text after it as a part
    // with the text part's fields and part id; part::within() of both is
    // the text part's number().  The text before a file ends with the
    // break before its "begin" line.  Off by default; kept as
    // descend_messages() is.
    void read_uuencoded(bool on = true) noexcept { set_walk_flag(MOX_WALK_UUENCODED, on); }
    bool reads_uuencoded() const noexcept { return walk_flags_ & MOX_WALK_UUENCODED; }

    // Reads under a limit (mox_set_limit: MOX_LIMIT_HEADER_BYTES, ...;
    // 0 lifts it), which every new parser starts with at its default.
    // Past a limit the message is read on and defects() names it.  Kept
    // across restart(); an archive's parser takes mbox::set_limit's
    // instead.  False, with nothing changed, for an unknown limit or a
    // depth above MOX_BOUNDARY_MAX.
    bool set_limit(limit which, std::uint64_t value) noexcept
    {
        return set_limit_of(static_cast<std::int32_t>(which), value);
    }
    // The limit the parser reads under (0: none).
    std::uint64_t get_limit(limit which) const noexcept
    {
        return p_ != nullptr ? mox_get_limit(p_, static_cast<std::int32_t>(which))
                             : mox_limit_default(static_cast<std::int32_t>(which));
    }

    // The C handles, for what this header does not cover.  Pulling items
    // through them behind the ranges' backs leaves them out of step.
    mox_parser *c_parser() noexcept { return p_; }
    const mox_parser *c_parser() const noexcept { return p_; }
    mox_walk *c_walk() noexcept { return walk_; }
    const mox_walk *c_walk() const noexcept { return walk_; }

  private:
    friend struct detail::top_header_source;
    friend struct detail::top_line_source;
    friend struct detail::part_header_source;
    friend struct detail::part_line_source;
    friend struct detail::part_source;
    friend class detail::entity_fields<parser>;
    friend class part;
    friend class decoded_content;
    friend class mbox;

    mox_walk *walk() const noexcept { return walk_; }

    // The message itself while the walk stands on it; the walk is begun on
    // it first when nothing was read yet.
    const mox_entity *message() noexcept
    {
        if (walk_ == nullptr)
            return nullptr;
        const mox_entity *e = mox_walk_entity(walk_);
        // Before the first entity and after the last the walk stands on
        // none; after the last mox_walk_next stays at the end.
        if (e == nullptr)
            e = mox_walk_next(walk_);
        return e && e->index == 0 ? e : nullptr;
    }
    const mox_entity *entity() const noexcept
    {
        const mox_entity *e = walk_ ? mox_walk_entity(walk_) : nullptr;
        return e && e->index == 0 ? e : nullptr;
    }

    std::optional<header> header_of(const mox_header *h) const noexcept
    {
        if (h == nullptr)
            return std::nullopt;
        return header(h, walk_);
    }
    std::optional<cstring_view> next_line() noexcept
    {
        std::uint64_t n = 0;
        mox_eol end = MOX_EOL_NONE;
        const char *line = mox_walk_next_line(walk_, &n, &end);
        body_line_end_.reset();
        if (line == nullptr)
            return std::nullopt;
        body_line_end_ = end;
        return cstring_view::unchecked(line, static_cast<std::size_t>(n));
    }

    // next_line, but a long line comes in pieces (mox_walk_next_piece):
    // `more` tells that the line goes on after the text handed out.
    std::optional<std::string_view> next_piece(bool &more) noexcept
    {
        std::uint64_t n = 0;
        mox_eol end = MOX_EOL_NONE;
        int goes_on = 0;
        const char *text = mox_walk_next_piece(walk_, &n, &end, &goes_on);
        body_line_end_.reset();
        more = goes_on != 0;
        if (text == nullptr)
            return std::nullopt;
        body_line_end_ = end;
        return std::string_view(text, static_cast<std::size_t>(n));
    }
    std::optional<std::string_view> pull_piece(bool &more) noexcept
    {
        return message() ? next_piece(more) : std::nullopt;
    }
    std::optional<std::string_view> pull_part_piece(std::uint64_t serial, bool &more) noexcept
    {
        if (serial != serial_ || walk_ == nullptr)
            return std::nullopt;
        return next_piece(more);
    }

    std::optional<header> pull_header() noexcept
    {
        body_line_end_.reset();
        return message() ? header_of(mox_walk_next_header(walk_)) : std::nullopt;
    }
    std::optional<cstring_view> pull_line() noexcept
    {
        return message() ? next_line() : std::nullopt;
    }
    std::optional<header> pull_part_header(std::uint64_t serial) noexcept
    {
        if (serial != serial_ || walk_ == nullptr)
            return std::nullopt;
        body_line_end_.reset();
        return header_of(mox_walk_next_header(walk_));
    }
    std::optional<cstring_view> pull_part_line(std::uint64_t serial) noexcept
    {
        if (serial != serial_ || walk_ == nullptr)
            return std::nullopt;
        return next_line();
    }
    std::optional<part> next_part() noexcept
    {
        if (walk_ == nullptr)
            return std::nullopt;
        (void)message();
        // Views of the part left go stale, whatever comes next.
        ++serial_;
        body_line_end_.reset();
        if (mox_walk_next(walk_) == nullptr)
            return std::nullopt;
        return part(this, serial_);
    }
};

namespace detail {
inline std::optional<header> top_header_source::pull() noexcept
{
    return p ? p->pull_header() : std::nullopt;
}
inline std::optional<cstring_view> top_line_source::pull() noexcept
{
    return p ? p->pull_line() : std::nullopt;
}
inline std::optional<header> part_header_source::pull() noexcept
{
    return p ? p->pull_part_header(serial) : std::nullopt;
}
inline std::optional<cstring_view> part_line_source::pull() noexcept
{
    return p ? p->pull_part_line(serial) : std::nullopt;
}
inline std::optional<part> part_source::pull() noexcept
{
    return p ? p->next_part() : std::nullopt;
}
} // namespace detail

inline bool part::current() const noexcept
{
    return p_ && p_->walk_ && serial_ == p_->serial_ && mox_walk_entity(p_->walk_) != nullptr;
}

inline const mox_entity *part::entity() const noexcept
{
    return current() ? mox_walk_entity(p_->walk_) : nullptr;
}

inline mox_walk *part::walk() const noexcept
{
    return p_ ? p_->walk_ : nullptr;
}

inline const mox_part *part::record() const noexcept
{
    return current() ? p_->p_->part : nullptr;
}

} // namespace mox

#endif /* MOX_PARSER_HPP */
