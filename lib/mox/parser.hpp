/*
 * The parser and its parts: a message read in order as ranges of headers,
 * body lines and parts.  Part of mox.hpp, which says how long each view
 * lives.
 */
#ifndef MOX_PARSER_HPP
#define MOX_PARSER_HPP

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "../mox.h"
#include "detail.hpp"
#include "headers.hpp"
#include "text.hpp"

namespace mox {

// How a line ended.
enum class eol : int {
    none = MOX_EOL_NONE, // at the end of the input, without a line break
    lf = MOX_EOL_LF,
    crlf = MOX_EOL_CRLF,
};

// What a decoded body is handed out as: the bytes the transfer encoding
// carries, or those bytes converted from their charset to UTF-8.
enum class content_form : int {
    bytes,
    text,
};

// How quoted-printable hard line breaks come out.
enum class line_breaks : int {
    as_is = MOX_LINES_ASIS,
    lf = MOX_LINES_LF,
    crlf = MOX_LINES_CRLF,
};

// ---------------------------------------------------------------------------
// Parser
// ---------------------------------------------------------------------------

class parser;
class part;
class decoded_content;

namespace detail {
struct top_header_source {
    using value_type = header;
    parser *p = nullptr;
    std::optional<header> pull() noexcept;
};
struct top_line_source {
    using value_type = cstring_view;
    parser *p = nullptr;
    std::optional<cstring_view> pull() noexcept;
};
struct part_header_source {
    using value_type = header;
    parser *p = nullptr;
    std::uint64_t serial = 0;
    std::optional<header> pull() noexcept;
};
struct part_line_source {
    using value_type = cstring_view;
    parser *p = nullptr;
    std::uint64_t serial = 0;
    std::optional<cstring_view> pull() noexcept;
};
struct part_source {
    using value_type = part;
    parser *p = nullptr;
    std::optional<part> pull() noexcept;
};
} // namespace detail

using header_range = detail::pull_range<detail::top_header_source>;
using line_range = detail::pull_range<detail::top_line_source>;
using part_header_range = detail::pull_range<detail::part_header_source>;
using part_line_range = detail::pull_range<detail::part_line_source>;
using part_range = detail::pull_range<detail::part_source>;

// The part the walk stands on.  The codes, strings and depth fill in as the
// part's headers are pulled and are final once headers() has ended (lines()
// pulls the remaining headers first).  Strings die when the walk moves to
// the next part; boundary_line() changes with every line pulled.  Once the
// walk has moved on, the view reads as an empty part and its ranges are
// empty.
class part {
  public:
    part() = default;
    part(parser *p, std::uint64_t serial) noexcept : p_(p), serial_(serial) {}

    mox::content_type content_type() const noexcept
    {
        const mox_part *r = record();
        return static_cast<mox::content_type>(r ? r->content_type : MOX_CT_TEXT);
    }
    bool is_multipart() const noexcept
    {
        const mox_part *r = record();
        return r && (r->content_type & MOX_CT_MULTIPART);
    }
    // Main value of the part's last Content-Type header that had one.  Lives
    // until the walk moves to the next part.
    std::optional<cstring_view> content_type_value() const noexcept
    {
        const mox_part *r = record();
        return r ? detail::optional_text(r->content_type_value) : std::nullopt;
    }
    mox::encoding encoding() const noexcept
    {
        const mox_part *r = record();
        return static_cast<mox::encoding>(r ? r->encoding : MOX_ENC_UNSET);
    }
    mox::disposition disposition() const noexcept
    {
        const mox_part *r = record();
        return static_cast<mox::disposition>(r ? r->disposition : MOX_DISP_NONE);
    }
    // Content-Type name= or Content-Disposition filename=, whichever came
    // first.  Untrusted text: never use it as a path as it stands.  Lives
    // until the walk moves to the next part.
    std::optional<cstring_view> filename() const noexcept
    {
        const mox_part *r = record();
        return r ? detail::optional_text(r->filename) : std::nullopt;
    }
    // The decoded file name (UTF-8): Content-Disposition filename=, else
    // Content-Type name=, with RFC 2231 sections and charsets and RFC 2047
    // words decoded (mox_part_file_name).  Known once the part's headers
    // are read.  Untrusted: it may hold "/", ".." or control characters.
    // Lives until the walk moves to the next part.
    std::optional<cstring_view> file_name() const noexcept
    {
        return current() ? detail::optional_text(mox_part_file_name(c_parser())) : std::nullopt;
    }
    // The Content-Type charset parameter as written, unquoted.  Lives until
    // the walk moves to the next part.
    std::optional<cstring_view> charset() const noexcept
    {
        return current() ? detail::optional_text(mox_part_charset(c_parser())) : std::nullopt;
    }
    // The body not read yet, transfer-decoded as it is read (base64 and
    // quoted-printable; other encodings pass through), and with
    // content_form::text also converted from the part's charset to UTF-8:
    // a range of byte chunks, each alive until the next one is asked for.
    // The range reads through the parser and must not outlive it; it ends
    // early when the walk moves on.  Declared in decoding.hpp.
    decoded_content decoded(content_form form = content_form::bytes,
                            line_breaks lines = line_breaks::as_is) const noexcept;

    // The boundary that cuts this part, without its leading "--".  Lives
    // until the walk moves to the next part.
    std::optional<cstring_view> boundary() const noexcept
    {
        const mox_part *r = record();
        return r ? detail::optional_text(r->boundary) : std::nullopt;
    }
    // Nesting depth of the boundary; -1 when the part has no boundary of its
    // own or its body ended at a closing line.
    int depth() const noexcept
    {
        const mox_part *r = record();
        return r ? r->depth : -1;
    }
    // The separator or closing line that ended the body, once it has ended
    // there; nullopt while the body goes on and when it ran to the end of
    // the input.  Dies at the next line pull.
    std::optional<cstring_view> boundary_line() const noexcept
    {
        const mox_part *r = record();
        return r ? detail::optional_text(r->boundary_line) : std::nullopt;
    }
    // 1 for the first part of the message, 2 for the next, ...; nested parts
    // are counted in the one flat sequence the walk gives.
    std::size_t number() const noexcept;

    // The part's headers, records without a name included (is_field() tells
    // them apart).  Each dies at the next header pull.
    part_header_range headers() const noexcept
    {
        return part_header_range(detail::part_header_source{p_, serial_});
    }
    // The part's body lines, without their line ends; the headers not pulled
    // yet are passed over first.  Each line dies at the next pull.
    part_line_range lines() const noexcept
    {
        return part_line_range(detail::part_line_source{p_, serial_});
    }

    // The walk still stands on this part.
    bool current() const noexcept;
    const mox_part *c_part() const noexcept { return record(); }

  private:
    friend class decoded_content;
    const mox_part *record() const noexcept;
    const mox_parser *c_parser() const noexcept;

    parser *p_ = nullptr;
    std::uint64_t serial_ = 0;
};

// A message being read: owns a mox_parser (ended by the destructor) and,
// when it had to copy the message, the copy.  Move-only.
class parser {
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

    parser(parser &&other) noexcept
        : p_(std::exchange(other.p_, nullptr)), copy_(std::move(other.copy_)),
          stage_(std::exchange(other.stage_, stage::done)),
          serial_(std::exchange(other.serial_, other.serial_ + 1)),
          number_(std::exchange(other.number_, 0))
    {
    }
    parser &operator=(parser &&other) noexcept
    {
        if (this != &other) {
            close();
            p_ = std::exchange(other.p_, nullptr);
            copy_ = std::move(other.copy_);
            stage_ = std::exchange(other.stage_, stage::done);
            // Views of either parser go stale.
            serial_ = (serial_ > other.serial_ ? serial_ : other.serial_) + 1;
            other.serial_ = serial_ + 1;
            number_ = std::exchange(other.number_, 0);
        }
        return *this;
    }
    parser(const parser &) = delete;
    parser &operator=(const parser &) = delete;
    ~parser() { close(); }

    // Points the parser at the next message; every view of the previous one
    // dies.  Reuses the C parser and its buffers when the source is of the
    // kind it was begun with.  On failure the parser holds no message.
    result<void> restart(int fd) noexcept
    {
        if (fd < 0)
            return error::bad_descriptor;
        if (p_ && (p_->flags & MOX_SRC_FD)) {
            std::int32_t d = fd;
            mox_restart(p_, &d);
            restarted();
            copy_.reset();
            return {};
        }
        close();
        if (!begin_fd(fd))
            return error::out_of_memory;
        return {};
    }
    result<void> restart(cstring_view message) noexcept
    {
        std::unique_ptr<char, detail::free_deleter> none;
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
        std::unique_ptr<char, detail::free_deleter> copy = copy_of(message);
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
    // The parts of a multipart message, nested ones included, in one flat
    // sequence; empty for any other message.  The headers and body not read
    // yet are passed over first, and moving to the next part passes over
    // what is left of the current one.
    part_range parts() noexcept { return part_range(detail::part_source{this}); }

    // The message's content type, known once its headers are read.
    mox::content_type content_type() const noexcept
    {
        return static_cast<mox::content_type>(p_ ? p_->content_type : MOX_CT_OTHER);
    }
    bool is_multipart() const noexcept { return p_ && (p_->content_type & MOX_CT_MULTIPART); }
    // Main value of the last Content-Type header that had one; dies at the
    // next header pull that replaces it, at restart() and with the parser.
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
        return static_cast<mox::eol>(p_ ? mox_line_eol(p_) : MOX_EOL_NONE);
    }
    // The message's own fields, from its top-level headers (known once they
    // are read): its decoded file name and charset as part::file_name() and
    // part::charset() tell them, alive until restart() and the parser's
    // end, and its Content-Transfer-Encoding.  For a message that is not
    // multipart they say how to read its body.
    std::optional<cstring_view> file_name() const noexcept
    {
        return p_ ? detail::optional_text(mox_message_file_name(p_)) : std::nullopt;
    }
    std::optional<cstring_view> charset() const noexcept
    {
        return p_ ? detail::optional_text(mox_message_charset(p_)) : std::nullopt;
    }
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

    // The C handle, for what this header does not cover.  Pulling items
    // through it behind the ranges' backs leaves them out of step.
    mox_parser *c_parser() noexcept { return p_; }
    const mox_parser *c_parser() const noexcept { return p_; }

  private:
    friend struct detail::top_header_source;
    friend struct detail::top_line_source;
    friend struct detail::part_header_source;
    friend struct detail::part_line_source;
    friend struct detail::part_source;
    friend class part;
    friend class decoded_content;

    // Where the walk stands.  Each pull moves it forward only.
    enum class stage : std::uint8_t {
        headers,      // top-level headers
        body,         // top-level body
        between,      // before the next part
        part_headers, // headers of the current part
        part_body,    // body of the current part
        done,         // no more parts
    };

    static std::unique_ptr<char, detail::free_deleter> copy_of(std::string_view message) noexcept
    {
        std::unique_ptr<char, detail::free_deleter> copy(
            static_cast<char *>(std::malloc(message.size() + 1)));
        if (copy) {
            if (!message.empty())
                std::memcpy(copy.get(), message.data(), message.size());
            copy.get()[message.size()] = '\0';
        }
        return copy;
    }

    bool begin_fd(int fd) noexcept
    {
        std::int32_t d = fd;
        p_ = mox_begin(MOX_SRC_FD, &d);
        restarted();
        return p_ != nullptr;
    }

    // An empty block is refused by mox_begin; a parser without a source reads
    // as an empty message.
    bool begin_memory(cstring_view message,
                      std::unique_ptr<char, detail::free_deleter> *copy) noexcept
    {
        if (message.empty()) {
            p_ = mox_begin(0, nullptr);
        } else {
            mox_block block{const_cast<char *>(message.data()), message.size()};
            p_ = mox_begin(MOX_SRC_BUFFER, &block);
        }
        restarted();
        if (p_ == nullptr)
            return false;
        if (copy)
            copy_ = std::move(*copy);
        return true;
    }

    bool begin_copy(std::string_view message) noexcept
    {
        std::unique_ptr<char, detail::free_deleter> copy = copy_of(message);
        if (!copy)
            return false;
        return begin_memory(cstring_view::unchecked(copy.get(), message.size()), &copy);
    }

    result<void> restart_memory(cstring_view message,
                                std::unique_ptr<char, detail::free_deleter> &copy) noexcept
    {
        if (p_ && (p_->flags & MOX_SRC_BUFFER) && !(p_->flags & MOX_SRC_FD)) {
            mox_block block{const_cast<char *>(message.data()), message.size()};
            mox_restart(p_, &block);
            restarted();
            // The parser no longer reads the old copy.
            copy_ = std::move(copy);
            return {};
        }
        close();
        if (!begin_memory(message, &copy))
            return error::out_of_memory;
        return {};
    }

    void close() noexcept
    {
        if (p_)
            mox_end(p_);
        p_ = nullptr;
        copy_.reset();
        stage_ = stage::done;
        ++serial_;
    }

    void restarted() noexcept
    {
        stage_ = p_ ? stage::headers : stage::done;
        ++serial_;
        number_ = 0;
        // mox_restart keeps the previous message's value; a new message must
        // not show it.
        if (p_ && p_->content_type_value) {
            std::free(p_->content_type_value);
            p_->content_type_value = nullptr;
        }
    }

    // A header just pulled, or the end of the headers: the walk then goes on
    // to the body that follows them.
    std::optional<header> header_or_end(const mox_header *h, stage body) noexcept
    {
        if (h == nullptr) {
            stage_ = body;
            return std::nullopt;
        }
        return header(h);
    }

    // A body line just pulled, or the end of the body.
    std::optional<cstring_view> line_or_end(const char *line) noexcept
    {
        if (line == nullptr) {
            stage_ = stage::between;
            return std::nullopt;
        }
        return cstring_view::unchecked(line, static_cast<std::size_t>(mox_line_length(p_)));
    }

    std::optional<header> pull_header() noexcept
    {
        if (stage_ != stage::headers)
            return std::nullopt;
        return header_or_end(mox_next_header(p_), stage::body);
    }

    std::optional<cstring_view> pull_line() noexcept
    {
        while (stage_ == stage::headers)
            pull_header();
        if (stage_ != stage::body)
            return std::nullopt;
        return line_or_end(mox_next_line(p_));
    }

    std::optional<header> pull_part_header(std::uint64_t serial) noexcept
    {
        if (serial != serial_ || stage_ != stage::part_headers)
            return std::nullopt;
        return header_or_end(mox_part_next_header(p_), stage::part_body);
    }

    std::optional<cstring_view> pull_part_line(std::uint64_t serial) noexcept
    {
        if (serial != serial_)
            return std::nullopt;
        while (stage_ == stage::part_headers)
            pull_part_header(serial);
        if (stage_ != stage::part_body)
            return std::nullopt;
        return line_or_end(mox_part_next_line(p_));
    }

    std::optional<part> next_part() noexcept
    {
        while (stage_ == stage::headers || stage_ == stage::body)
            (void)pull_line();
        while (stage_ == stage::part_headers || stage_ == stage::part_body)
            (void)pull_part_line(serial_);
        if (stage_ != stage::between)
            return std::nullopt;
        // mox_part_begin frees the current part whatever it returns.
        ++serial_;
        if (!is_multipart() || mox_is_eof(p_) || !mox_part_begin(p_)) {
            stage_ = stage::done;
            return std::nullopt;
        }
        stage_ = stage::part_headers;
        ++number_;
        return part(this, serial_);
    }

    mox_parser *p_ = nullptr;
    std::unique_ptr<char, detail::free_deleter> copy_;
    stage stage_ = stage::done;
    std::uint64_t serial_ = 0; // changes whenever part views must go stale
    std::size_t number_ = 0;   // parts begun since the message began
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
    return p_ && p_->p_ && serial_ == p_->serial_;
}

inline const mox_part *part::record() const noexcept
{
    return current() ? p_->p_->part : nullptr;
}

inline const mox_parser *part::c_parser() const noexcept
{
    return p_->p_;
}

inline std::size_t part::number() const noexcept
{
    return current() ? p_->number_ : 0;
}

} // namespace mox

#endif /* MOX_PARSER_HPP */
