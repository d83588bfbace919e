/*
 * Headers and addresses: the content codes, a header record with its
 * parameters, and parsed address lists.  Part of mox.hpp.
 */
#ifndef MOX_HEADERS_HPP
#define MOX_HEADERS_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "../mox.h"
#include "detail.hpp"
#include "text.hpp"

namespace mox {

// ---------------------------------------------------------------------------
// Content codes
// ---------------------------------------------------------------------------

enum class content_type : std::int32_t {
    other = MOX_CT_OTHER,
    text = MOX_CT_TEXT,
    multipart = MOX_CT_MULTIPART,
};

enum class encoding : std::int32_t {
    other = MOX_ENC_OTHER,
    unset = MOX_ENC_UNSET, // no Content-Transfer-Encoding, or an empty one
    base64 = MOX_ENC_BASE64,
    seven_bit = MOX_ENC_7BIT,
    eight_bit = MOX_ENC_8BIT,
    quoted_printable = MOX_ENC_QP,
    binary = MOX_ENC_BINARY,
    uuencode = MOX_ENC_UUENCODE, // given by the message model, never by content_type_of
};

enum class disposition : std::int32_t {
    none = MOX_DISP_NONE,
    inline_ = MOX_DISP_INLINE,
    attachment = MOX_DISP_ATTACHMENT,
    form_data = MOX_DISP_FORMDATA,
};

constexpr std::string_view to_string(content_type c) noexcept
{
    switch (c) {
    case content_type::other:
        return "other";
    case content_type::text:
        return "text";
    case content_type::multipart:
        return "multipart";
    }
    return "other";
}

constexpr std::string_view to_string(encoding e) noexcept
{
    switch (e) {
    case encoding::other:
        return "other";
    case encoding::unset:
        return "unset";
    case encoding::base64:
        return "base64";
    case encoding::seven_bit:
        return "7bit";
    case encoding::eight_bit:
        return "8bit";
    case encoding::quoted_printable:
        return "quoted-printable";
    case encoding::binary:
        return "binary";
    case encoding::uuencode:
        return "x-uuencode";
    }
    return "other";
}

constexpr std::string_view to_string(disposition d) noexcept
{
    switch (d) {
    case disposition::none:
        return "none";
    case disposition::inline_:
        return "inline";
    case disposition::attachment:
        return "attachment";
    case disposition::form_data:
        return "form-data";
    }
    return "none";
}

// The code of a content value by the library's tables (prefix match, ASCII
// case ignored); the family's default for a value that matches no row.
inline content_type content_type_of(cstring_view value) noexcept
{
    return static_cast<content_type>(mox_content_code(value.c_str(), MOX_TABLE_CONTENT_TYPE));
}
inline encoding encoding_of(cstring_view value) noexcept
{
    return static_cast<encoding>(mox_content_code(value.c_str(), MOX_TABLE_ENCODING));
}
inline disposition disposition_of(cstring_view value) noexcept
{
    return static_cast<disposition>(mox_content_code(value.c_str(), MOX_TABLE_DISPOSITION));
}

// ---------------------------------------------------------------------------
// Headers and parameters
// ---------------------------------------------------------------------------

// One parameter of a header value.  A view: it dies with its header.
class param {
  public:
    param() = default;
    explicit param(const mox_param *p) noexcept : p_(p) {}

    // Unquoted name; nullopt for a bare value (the main value, say).  Dies
    // at the next header pull.
    std::optional<cstring_view> name() const noexcept
    {
        return p_ ? detail::optional_text(p_->name) : std::nullopt;
    }
    // Unquoted value; nullopt when it is empty.  Dies at the next header
    // pull.
    std::optional<cstring_view> value() const noexcept
    {
        return p_ ? detail::optional_text(p_->value) : std::nullopt;
    }
    const mox_param *c_param() const noexcept { return p_; }

  private:
    const mox_param *p_ = nullptr;
};

namespace detail {
using param_source = list_source<mox_param, param>;
} // namespace detail

using param_range = detail::pull_range<detail::param_source>;

class address_list;

class decoded_text;

// One parsed header record.  A view of the parser's current record: it and
// every string and parameter taken from it die at the next pull of a header
// from the same parser (top level or part), at restart() and when the parser
// is destroyed.  Lines read in between do not end it (but they end
// unfolded_value()).
class header {
  public:
    header() = default;
    // A record of one's own (mox_header_parse), or with `walk` the one
    // mox_walk_next_header handed out last.
    explicit header(const mox_header *h, mox_walk *walk = nullptr) noexcept : h_(h), walk_(walk) {}

    // The comment-free text before the colon; nullopt for a line that is not
    // a header.  Dies at the next header pull.
    std::optional<cstring_view> name() const noexcept
    {
        return h_ ? detail::optional_text(h_->name) : std::nullopt;
    }
    // The comment-free text after the colon and its blanks; nullopt for a
    // line that is not a header.  Dies at the next header pull.
    std::optional<cstring_view> value() const noexcept
    {
        return h_ ? detail::optional_text(h_->value) : std::nullopt;
    }
    // The value as RFC 5322 section 2.2.3 unfolds it: only the line breaks
    // of its folds removed ("5.1.1\n User unknown" reads "5.1.1 User
    // unknown", where value() reads "5.1.1User unknown"), comments kept,
    // from after the colon and its blanks (mox_walk_header_value).  Only for
    // a header the parser handed out: nullopt for a record of one's own and
    // for a line that is no header.  Dies at the next pull of any kind.
    std::optional<cstring_view> unfolded_value() const noexcept
    {
        if (h_ == nullptr || walk_ == nullptr || h_->name == nullptr)
            return std::nullopt;
        std::size_t n = 0;
        const char *v = mox_walk_header_value(walk_, &n);
        if (v == nullptr)
            return std::nullopt;
        return cstring_view::unchecked(v, n);
    }
    // The value for people to read (UTF-8): unfolded_value() with its
    // RFC 2047 words decoded (mox_decode_words); for a record of one's own,
    // value() decoded.  An empty text for a line that is no header.  The
    // text outlives the header.  Defined in decoding.hpp.
    result<decoded_text> decoded_value() const noexcept;
    // The logical line exactly as read (continuation lines joined).  Dies at
    // the next header pull.
    std::optional<cstring_view> raw() const noexcept
    {
        return h_ ? detail::optional_text(h_->raw) : std::nullopt;
    }
    // A real header line: it has a name and a value.  Callers skip the rest.
    bool is_field() const noexcept { return h_ && h_->name && h_->value; }
    // The name equals `name`, ASCII case ignored.
    bool is(std::string_view name) const noexcept
    {
        return h_ && h_->name && detail::ascii_iequal(h_->name, name);
    }

    // The `;`-separated parameters of the value, in order.  They die at the
    // next header pull.
    param_range params() const noexcept
    {
        return param_range(detail::param_source{h_ && h_->params ? h_->params->next : nullptr});
    }
    // The value of the first parameter: "text/plain" of
    // "Content-Type: text/plain; charset=us-ascii".  Dies at the next header
    // pull.
    std::optional<cstring_view> main_value() const noexcept
    {
        if (!h_ || !h_->params || !h_->params->next)
            return std::nullopt;
        return detail::optional_text(h_->params->next->value);
    }
    // The first named parameter whose name equals key, ASCII case ignored.
    // Unlike mox_param_lookup this tells a parameter without a value from no
    // parameter at all.  The parameter dies at the next header pull.
    std::optional<param> find_param(std::string_view key) const noexcept
    {
        for (param p : params())
            if (p.name() && detail::ascii_iequal(*p.name(), key))
                return p;
        return std::nullopt;
    }

    // The value parsed as an address list (an owned copy that outlives the
    // header); an absent value gives an empty list.
    result<address_list> addresses() const noexcept;

    const mox_header *c_header() const noexcept { return h_; }

  private:
    const mox_header *h_ = nullptr;
    mox_walk *walk_ = nullptr;
};

// ---------------------------------------------------------------------------
// Address lists
// ---------------------------------------------------------------------------

// One item of an address list.  A view: it dies with its list.
class address {
  public:
    address() = default;
    explicit address(const mox_address *a) noexcept : a_(a) {}

    // Each string lives as long as its list.
    std::optional<cstring_view> display_name() const noexcept
    {
        return a_ ? detail::optional_text(a_->name) : std::nullopt;
    }
    // Local part, quotes kept.
    std::optional<cstring_view> local() const noexcept
    {
        return a_ ? detail::optional_text(a_->local) : std::nullopt;
    }
    // Domain; it may be empty.
    std::optional<cstring_view> domain() const noexcept
    {
        return a_ ? detail::optional_text(a_->domain) : std::nullopt;
    }
    // Both a local part and a domain: an address one can write to.
    bool complete() const noexcept { return a_ && a_->local && a_->domain; }
    const mox_address *c_address() const noexcept { return a_; }

  private:
    const mox_address *a_ = nullptr;
};

namespace detail {
using address_source = list_source<mox_address, address>;
} // namespace detail

using address_range = detail::pull_range<detail::address_source>;

// A parsed address list, owned (move-only); iterating it gives its items.
class address_list {
  public:
    address_list() = default;
    // Adopts a list from mox_address_list_parse.
    explicit address_list(mox_address_list *list) noexcept : list_(list) {}

    // Parses text (up to its first NUL byte).
    static result<address_list> parse(cstring_view text) noexcept
    {
        mox_address_list *list = mox_address_list_parse(text.c_str());
        if (list == nullptr)
            return error::out_of_memory;
        return address_list(list);
    }

    // The group name, unquoted; valid while the list lives.
    std::optional<cstring_view> group() const noexcept
    {
        return list_ ? detail::optional_text(list_->group) : std::nullopt;
    }
    std::size_t size() const noexcept { return list_ ? static_cast<std::size_t>(list_->count) : 0; }
    bool empty() const noexcept { return size() == 0; }

    auto begin() const noexcept { return items().begin(); }
    std::default_sentinel_t end() const noexcept { return {}; }
    address_range items() const noexcept
    {
        return address_range(
            detail::address_source{list_ && list_->head ? list_->head->next : nullptr});
    }

    const mox_address_list *c_list() const noexcept { return list_.get(); }

  private:
    std::unique_ptr<mox_address_list, detail::c_deleter<mox_address_list_free>> list_;
};

inline result<address_list> header::addresses() const noexcept
{
    mox_address_list *list = mox_address_list_parse(h_ ? h_->value : nullptr);
    if (list == nullptr)
        return error::out_of_memory;
    return address_list(list);
}

} // namespace mox

#endif /* MOX_HEADERS_HPP */
