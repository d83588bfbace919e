/*
 * The parts of a message: what the message model (mox_walk) tells of the
 * message and of each part, and the part view with its ranges of headers
 * and lines.  Part of mox.hpp, which says how long each view lives.
 */
#ifndef MOX_PART_HPP
#define MOX_PART_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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
    bytes = MOX_BODY_BYTES,
    text = MOX_BODY_TEXT,
};

// How quoted-printable hard line breaks come out.
enum class line_breaks : int {
    as_is = MOX_LINES_ASIS,
    lf = MOX_LINES_LF,
    crlf = MOX_LINES_CRLF,
};

class parser;
class part;
class decoded_content;
class decoded_text;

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

// The names of the defects a walk recorded for one entity, read from its
// list (mox_walk_defects) as it stands at each pull.
struct defect_source {
    using value_type = cstring_view;
    const mox_walk *walk = nullptr;
    std::int32_t entity = -1;
    std::size_t next = 0;
    std::optional<cstring_view> pull() noexcept
    {
        std::size_t n = 0;
        const mox_defect *d = walk ? mox_walk_defects(walk, &n) : nullptr;
        while (d != nullptr && next < n) {
            const mox_defect &found = d[next++];
            const char *name = mox_defect_name(found.kind);
            if (found.entity == entity && name != nullptr)
                return cstring_view(name);
        }
        return std::nullopt;
    }
};

// The model's fields of one entity (the message, or a part), shared by
// parser and part.  Self gives entity(), the mox_entity while the walk
// stands on it (NULL otherwise), and walk(), the walk that owns it.
template <class Self> class entity_fields {
  public:
    // IMAP section number: "1", "2", "2.1", ...; for the message "1" when
    // it is not multipart (its body is section 1), "" when it is.
    std::optional<cstring_view> part_id() const noexcept
    {
        return text(e() ? e()->part_id : nullptr);
    }
    // Index of the enclosing multipart (0: the message); -1 for the
    // message itself.
    std::int32_t parent() const noexcept { return e() ? e()->parent : -1; }
    // Place among its siblings, from 1 (the message is 1).
    std::int32_t position() const noexcept { return e() ? e()->position : 0; }
    // Depth in the part tree: 0 for the message, 1 for its parts, ...
    std::int32_t tree_depth() const noexcept { return e() ? e()->depth : 0; }

    // The last Content-Type's "type/subtype", lower case; without a
    // readable one "text/plain" (RFC 2045 section 5.2), in a
    // multipart/digest "message/rfc822" (RFC 2046 section 5.1.5).  Known
    // once the headers are read.
    std::optional<cstring_view> media_type() const noexcept
    {
        return text(e() ? e()->media_type : nullptr);
    }
    // The part of media_type after the "/".
    std::optional<cstring_view> subtype() const noexcept
    {
        return text(e() ? e()->subtype : nullptr);
    }
    // A Content-Type header was given.
    bool has_type() const noexcept { return e() && e()->has_type; }
    // The Content-Transfer-Encoding token, lower case.
    std::optional<cstring_view> encoding_name() const noexcept
    {
        return text(e() ? e()->encoding_name : nullptr);
    }
    // The Content-Disposition token, lower case, comments removed.
    std::optional<cstring_view> disposition_name() const noexcept
    {
        return text(e() ? e()->disposition_name : nullptr);
    }
    // Content-ID without white space and angle brackets.
    std::optional<cstring_view> content_id() const noexcept
    {
        return text(e() ? e()->content_id : nullptr);
    }
    // Content-Language, comments removed.
    std::optional<cstring_view> language() const noexcept
    {
        return text(e() ? e()->language : nullptr);
    }
    // Content-Location, white space removed.
    std::optional<cstring_view> location() const noexcept
    {
        return text(e() ? e()->location : nullptr);
    }
    // Content-Description as written, unfolded (RFC 2047 words not
    // decoded: decode_words does that).
    std::optional<cstring_view> description() const noexcept
    {
        return text(e() ? e()->description : nullptr);
    }

    // The decoded file name (UTF-8): the Content-Disposition filename
    // parameter, else the Content-Type name parameter, of the last header
    // giving one, with RFC 2231 sections and charsets and RFC 2047 words in
    // a plain value decoded (mox_walk_file_name).  Decoded when first asked
    // for; nullopt until the headers have been read.  Untrusted: it may
    // hold "/", ".." or control characters.
    std::optional<cstring_view> file_name() const noexcept
    {
        return headers_read() ? text(mox_walk_file_name(self().walk())) : std::nullopt;
    }
    // The charset of the text (mox_walk_charset): the Content-Type charset
    // parameter, RFC 2231 included, lower case, blanks around it removed;
    // "us-ascii" for text without one and for an entity without a
    // Content-Type (RFC 2045 section 5.2); nullopt for other content
    // without one.  Decoded when first asked for; nullopt until the headers
    // have been read.
    std::optional<cstring_view> charset() const noexcept
    {
        return headers_read() ? text(mox_walk_charset(self().walk())) : std::nullopt;
    }
    // The decoded value (UTF-8) of the parameter `name` of the last
    // Content-Type (header "content-type") or Content-Disposition header
    // (mox_walk_param): nullopt when there is none.  The text is the
    // caller's.  Defined in decoding.hpp.
    result<std::optional<decoded_text>> param(cstring_view header,
                                              cstring_view name) const noexcept;

    // The record, while the walk stands on the entity; NULL otherwise.
    const mox_entity *c_entity() const noexcept { return e(); }

  private:
    static std::optional<cstring_view> text(const char *s) noexcept
    {
        return detail::optional_text(s);
    }
    const Self &self() const noexcept { return static_cast<const Self &>(*this); }
    const mox_entity *e() const noexcept { return self().entity(); }
    // The headers have been read (the model sets the type at their end):
    // a name or charset decoded before would be kept as it stood then.
    bool headers_read() const noexcept { return e() && e()->media_type; }
};
} // namespace detail

using header_range = detail::pull_range<detail::top_header_source>;
using line_range = detail::pull_range<detail::top_line_source>;
using part_header_range = detail::pull_range<detail::part_header_source>;
using part_line_range = detail::pull_range<detail::part_line_source>;
using part_range = detail::pull_range<detail::part_source>;
// The names of one entity's defects ("boundary-not-closed", ...: those of
// mox_defect_name), in the order they were met, each once.  The names are
// static strings; the range reads the parser's walk, so it must not outlive
// the parser, and it reads the message the parser holds when it is walked.
// Walking it again starts again from the first.
using defect_range = detail::pull_range<detail::defect_source>;

// The part the walk stands on.  The codes, strings and depth fill in as the
// part's headers are pulled and are final once headers() has ended (lines()
// pulls the remaining headers first); so are the model's fields
// (entity_fields), known once the headers are read.  Strings die when the
// walk moves to the next part; boundary_line() changes with every line
// pulled.  Once the walk has moved on, the view reads as an empty part and
// its ranges are empty.
class part : public detail::entity_fields<part> {
  public:
    part() = default;
    part(parser *p, std::uint64_t serial) noexcept : p_(p), serial_(serial) {}

    // The part reader's record of the part's headers.  A file uuencoded
    // in text has no header block: the record is then the text part's, and
    // content_type(), encoding() and disposition() give the file's
    // (other, uuencode, attachment).
    mox::content_type content_type() const noexcept
    {
        if (is_uuencoded())
            return static_cast<mox::content_type>(MOX_CT_OTHER);
        const mox_part *r = record();
        return static_cast<mox::content_type>(r ? r->content_type : MOX_CT_TEXT);
    }
    bool is_multipart() const noexcept
    {
        const mox_part *r = record();
        return r && (r->content_type & MOX_CT_MULTIPART);
    }
    // Main value of the part's last Content-Type header that had one, as
    // written.  Lives until the walk moves to the next part.
    std::optional<cstring_view> content_type_value() const noexcept
    {
        const mox_part *r = record();
        return r ? detail::optional_text(r->content_type_value) : std::nullopt;
    }
    mox::encoding encoding() const noexcept
    {
        if (is_uuencoded())
            return static_cast<mox::encoding>(MOX_ENC_UUENCODE);
        const mox_part *r = record();
        return static_cast<mox::encoding>(r ? r->encoding : MOX_ENC_UNSET);
    }
    mox::disposition disposition() const noexcept
    {
        if (is_uuencoded())
            return static_cast<mox::disposition>(MOX_DISP_ATTACHMENT);
        const mox_part *r = record();
        return static_cast<mox::disposition>(r ? r->disposition : MOX_DISP_NONE);
    }
    // Content-Type name= or Content-Disposition filename=, whichever came
    // first, as written.  Untrusted text: never use it as a path as it
    // stands.  Lives until the walk moves to the next part.  file_name()
    // gives the decoded name.
    std::optional<cstring_view> filename() const noexcept
    {
        const mox_part *r = record();
        return r ? detail::optional_text(r->filename) : std::nullopt;
    }
    // The body not read yet, transfer-decoded as it is read (base64 and
    // quoted-printable; other encodings pass through, CR LF included), and
    // with content_form::text also converted from the part's charset() to
    // UTF-8: a range of byte chunks, each alive until the next one is asked
    // for.  The range reads through the parser and must not outlive it; it
    // ends early when the walk moves on.  Declared in decoding.hpp.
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
    // own or its body ended at a closing line.  tree_depth() is the part's
    // depth in the tree.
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
    // An attached message read as a part of its own
    // (parser::descend_messages): the entity after a message/rfc822 or
    // message/global part, whose headers and the model's fields
    // (entity_fields) are the enclosed message's and whose parent() is
    // that part; its part_id() is final once its headers are read ("3.1"
    // for a message that is not multipart).  The part reader's record
    // (filename(), disposition(), content_type_value()) begins anew with
    // it, as with any part.  false for a stale view.
    bool is_message() const noexcept
    {
        const mox_entity *e = entity();
        return e && e->message;
    }
    // A piece of a text part cut at the files uuencoded in it
    // (parser::read_uuencoded): the text part's number(), and whether the
    // piece is such a file (else the text after one).  nullopt and false
    // for any other part and a stale view.
    std::optional<std::size_t> within() const noexcept
    {
        const mox_entity *e = entity();
        if (e == nullptr || e->within < 0)
            return std::nullopt;
        return static_cast<std::size_t>(e->within);
    }
    bool is_uuencoded() const noexcept
    {
        const mox_entity *e = entity();
        return e && e->uuencoded;
    }
    // The faults recorded so far for this part (parser::defects() of its
    // number()), by name: those of its headers once they are read; those of
    // its body ("damaged-encoding", "invalid-charset-bytes") once decoded()
    // has read the body to its end (lines() and passing over do not decode
    // it); those of a multipart ("boundary-not-closed", ...) once its last
    // part has ended, after the walk has left it: ask
    // parser::defects_of(number()) then.  Empty for a stale view.
    defect_range defects() const noexcept
    {
        const mox_entity *e = entity();
        return defect_range(detail::defect_source{e ? walk() : nullptr, e ? e->index : -1});
    }

    // 1 for the first part of the message, 2 for the next, ... in the
    // order of the input, nested parts included (the model's index); 0 for
    // a stale view.
    std::size_t number() const noexcept
    {
        const mox_entity *e = entity();
        return e ? static_cast<std::size_t>(e->index) : 0;
    }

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
    friend class detail::entity_fields<part>;
    const mox_part *record() const noexcept;
    const mox_entity *entity() const noexcept;
    mox_walk *walk() const noexcept;

    parser *p_ = nullptr;
    std::uint64_t serial_ = 0;
};

} // namespace mox

#endif /* MOX_PART_HPP */
