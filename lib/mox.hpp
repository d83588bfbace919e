/*
 * libmox for C++20: the C interface of mox.h with ownership, ranges and
 * optional fields, in one header.
 *
 *     auto opened = mox::parser::from_fd(fd);
 *     if (!opened)
 *         return;                            // opened.error() tells why
 *     mox::parser &p = *opened;
 *     for (mox::header h : p.headers())
 *         if (h.is_field())
 *             use(*h.name(), *h.value());
 *     for (std::string_view line : p.lines())
 *         use(line);
 *     for (const mox::part &part : p.parts()) {
 *         for (mox::header h : part.headers())
 *             use(h);
 *         for (std::string_view line : part.lines())
 *             use(line);
 *     }
 *
 * Lifetimes.  Nothing here copies what the library hands out: headers,
 * lines, parameters and parts are views into the parser's own records, and
 * every view says in its comment when it dies.  The rule behind them:
 *  - a body line dies at the next pull of any kind from the same parser
 *    (header or line, top level or part), at restart() and when the parser
 *    is destroyed;
 *  - a header (with its name, value, raw text and parameters) dies at the
 *    next pull of a header, at restart() and when the parser is destroyed;
 *  - a part's codes and strings stay until the walk moves to the next part;
 *    a stale part view then reads as an empty part instead of the new one.
 * Copy (std::string) what must live longer.
 *
 * Order.  A message is read strictly in order: headers, body, parts, and
 * within a part its headers, then its lines.  Asking for a later stage skips
 * what is left of the earlier ones (parts() on a fresh parser passes over
 * the headers and the body unread), and a stage once left is empty.  Each
 * range is single-pass: breaking out of a loop and starting it again goes
 * on with the next item.
 *
 * Failure.  Nothing in this header throws except result::value() on a
 * result that holds an error.  As in the C interface, memory running out
 * while a message is read shows as an early end of a range.
 *
 * A parser, and every range and view taken from it, belongs to one thread,
 * and the parser must not be moved while ranges or part views of it are in
 * use (they refer to it).
 */
#ifndef MOX_HPP
#define MOX_HPP

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#if defined(__cpp_exceptions)
#include <exception>
#endif

#include "mox.h"

namespace mox {

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

// A string_view whose byte after the end is readable and NUL: what the C
// functions need, so text of this type reaches them without a copy.  Every
// string the parser hands out is one; so are std::string and C strings.
class cstring_view : public std::string_view {
  public:
    constexpr cstring_view() noexcept : std::string_view("", 0) {}
    // text must not be NULL; its length is found with strlen.
    constexpr cstring_view(const char *text) noexcept : std::string_view(text) {}
    cstring_view(const std::string &text) noexcept : std::string_view(text) {}
    cstring_view(std::nullptr_t) = delete;

    // The caller vouches that data[size] is NUL.
    static constexpr cstring_view unchecked(const char *data, std::size_t size) noexcept
    {
        return cstring_view(data, size, 0);
    }

    // view.data()[view.size()] must be readable (the view lies inside a
    // larger block); the view itself when that byte is NUL, else nullopt.
    static std::optional<cstring_view> checked(std::string_view view) noexcept
    {
        if (view.data() == nullptr || view.data()[view.size()] != '\0')
            return std::nullopt;
        return unchecked(view.data(), view.size());
    }

    constexpr const char *c_str() const noexcept { return data(); }

  private:
    constexpr cstring_view(const char *data, std::size_t size, int) noexcept
        : std::string_view(data, size)
    {
    }
};

namespace detail {

inline std::optional<cstring_view> optional_text(const char *text) noexcept
{
    if (text == nullptr)
        return std::nullopt;
    return cstring_view(text);
}

constexpr char ascii_lower(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool ascii_iequal(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

struct free_deleter {
    void operator()(void *block) const noexcept { std::free(block); }
};

} // namespace detail

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

enum class error : int {
    out_of_memory = 1,  // an allocation failed
    malformed = 2,      // the codec met text it cannot decode
    bad_descriptor = 3, // a negative file descriptor
};

constexpr std::string_view describe(error e) noexcept
{
    switch (e) {
    case error::out_of_memory:
        return "out of memory";
    case error::malformed:
        return "malformed input";
    case error::bad_descriptor:
        return "bad file descriptor";
    }
    return "unknown error";
}

#if defined(__cpp_exceptions)
// Thrown by result::value() when the result holds an error.
class bad_result_access : public std::exception {
  public:
    explicit bad_result_access(error e) noexcept : error_(e) {}
    const char *what() const noexcept override { return describe(error_).data(); }
    error code() const noexcept { return error_; }

  private:
    error error_;
};
#endif

namespace detail {
[[noreturn]] inline void throw_bad_access(error e)
{
#if defined(__cpp_exceptions)
    throw bad_result_access(e);
#else
    (void)e;
    std::abort();
#endif
}
} // namespace detail

// A value or the error that prevented it.  error() is meaningful only when
// there is no value.
template <class T> class [[nodiscard]] result {
  public:
    result(T value) noexcept(std::is_nothrow_move_constructible_v<T>) : value_(std::move(value)) {}
    result(mox::error e) noexcept : error_(e) {}

    bool has_value() const noexcept { return value_.has_value(); }
    explicit operator bool() const noexcept { return value_.has_value(); }

    T &operator*() & noexcept { return *value_; }
    const T &operator*() const & noexcept { return *value_; }
    T &&operator*() && noexcept { return std::move(*value_); }
    T *operator->() noexcept { return &*value_; }
    const T *operator->() const noexcept { return &*value_; }

    T &value() &
    {
        if (!value_)
            detail::throw_bad_access(error_);
        return *value_;
    }
    const T &value() const &
    {
        if (!value_)
            detail::throw_bad_access(error_);
        return *value_;
    }
    T &&value() &&
    {
        if (!value_)
            detail::throw_bad_access(error_);
        return std::move(*value_);
    }

    mox::error error() const noexcept { return error_; }

  private:
    std::optional<T> value_;
    mox::error error_{};
};

template <> class [[nodiscard]] result<void> {
  public:
    result() noexcept = default;
    result(mox::error e) noexcept : ok_(false), error_(e) {}

    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    void value() const
    {
        if (!ok_)
            detail::throw_bad_access(error_);
    }
    mox::error error() const noexcept { return error_; }

  private:
    bool ok_ = true;
    mox::error error_{};
};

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
// Ranges
// ---------------------------------------------------------------------------

namespace detail {

// An input iterator over whatever Source::pull() hands out, one item ahead.
template <class Source> class pull_iterator {
  public:
    using value_type = typename Source::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = const value_type &;
    using pointer = const value_type *;
    using iterator_concept = std::input_iterator_tag;
    using iterator_category = std::input_iterator_tag;

    pull_iterator() = default;
    explicit pull_iterator(Source source) noexcept : source_(source), item_(source_.pull()) {}

    reference operator*() const noexcept { return *item_; }
    pointer operator->() const noexcept { return &*item_; }
    pull_iterator &operator++() noexcept
    {
        item_ = source_.pull();
        return *this;
    }
    void operator++(int) noexcept { ++*this; }

    friend bool operator==(const pull_iterator &it, std::default_sentinel_t) noexcept
    {
        return !it.item_.has_value();
    }

  private:
    Source source_{};
    std::optional<value_type> item_;
};

template <class Source> class pull_range {
  public:
    pull_range() = default;
    explicit pull_range(Source source) noexcept : source_(source) {}
    pull_iterator<Source> begin() const noexcept { return pull_iterator<Source>(source_); }
    std::default_sentinel_t end() const noexcept { return {}; }

  private:
    Source source_{};
};

} // namespace detail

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
struct param_source {
    using value_type = param;
    const mox_param *next = nullptr;
    std::optional<param> pull() noexcept
    {
        if (next == nullptr)
            return std::nullopt;
        param p(next);
        next = next->next;
        return p;
    }
};
} // namespace detail

using param_range = detail::pull_range<detail::param_source>;

class address_list;

// One parsed header record.  A view of the parser's current record: it and
// every string and parameter taken from it die at the next pull of a header
// from the same parser (top level or part), at restart() and when the parser
// is destroyed.  Lines read in between do not end it.
class header {
  public:
    header() = default;
    explicit header(const mox_header *h) noexcept : h_(h) {}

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
struct address_source {
    using value_type = address;
    const mox_address *next = nullptr;
    std::optional<address> pull() noexcept
    {
        if (next == nullptr)
            return std::nullopt;
        address a(next);
        next = next->next;
        return a;
    }
};
} // namespace detail

using address_range = detail::pull_range<detail::address_source>;

// A parsed address list, owned (move-only); iterating it gives its items.
class address_list {
  public:
    address_list() = default;
    // Adopts a list from mox_address_list_parse.
    explicit address_list(mox_address_list *list) noexcept : list_(list) {}
    address_list(address_list &&other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
    address_list &operator=(address_list &&other) noexcept
    {
        if (this != &other) {
            reset();
            list_ = std::exchange(other.list_, nullptr);
        }
        return *this;
    }
    address_list(const address_list &) = delete;
    address_list &operator=(const address_list &) = delete;
    ~address_list() { reset(); }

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

    const mox_address_list *c_list() const noexcept { return list_; }

  private:
    void reset() noexcept
    {
        if (list_)
            mox_address_list_free(list_);
        list_ = nullptr;
    }
    mox_address_list *list_ = nullptr;
};

inline result<address_list> header::addresses() const noexcept
{
    mox_address_list *list = mox_address_list_parse(h_ ? h_->value : nullptr);
    if (list == nullptr)
        return error::out_of_memory;
    return address_list(list);
}

// ---------------------------------------------------------------------------
// Growable buffer and codecs
// ---------------------------------------------------------------------------

// An owned mox_buffer (move-only).  A default buffer holds no record and
// allocates on the first append.
class buffer {
  public:
    buffer() = default;
    // Adopts a record from mox_buffer_new.
    explicit buffer(mox_buffer *adopt) noexcept : b_(adopt) {}
    buffer(buffer &&other) noexcept : b_(std::exchange(other.b_, nullptr)) {}
    buffer &operator=(buffer &&other) noexcept
    {
        if (this != &other) {
            reset();
            b_ = std::exchange(other.b_, nullptr);
        }
        return *this;
    }
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;
    ~buffer() { reset(); }

    // A buffer with room for capacity bytes, so that appends up to that
    // size cannot fail.
    static result<buffer> with_capacity(std::uint64_t capacity) noexcept
    {
        mox_buffer *b = mox_buffer_new();
        if (b == nullptr)
            return error::out_of_memory;
        if (!mox_buffer_init(b, nullptr, capacity == 0 ? 1 : capacity)) {
            mox_buffer_free(b);
            return error::out_of_memory;
        }
        return buffer(b);
    }

    // The content (it may hold NUL bytes).  Dies at the next change.
    cstring_view view() const noexcept
    {
        if (b_ == nullptr || b_->data == nullptr)
            return cstring_view();
        return cstring_view::unchecked(b_->data, static_cast<std::size_t>(b_->length));
    }
    std::size_t size() const noexcept { return b_ ? static_cast<std::size_t>(b_->length) : 0; }
    bool empty() const noexcept { return size() == 0; }
    std::string to_string() const { return std::string(view()); }

    // Empties the buffer, keeping its storage.
    void clear() noexcept
    {
        if (b_)
            mox_buffer_clear(b_);
    }
    // false when memory is exhausted; the content is then unchanged.
    bool append(std::string_view bytes) noexcept
    {
        mox_buffer *b = get();
        return b != nullptr && mox_buffer_append(b, bytes.data(), bytes.size());
    }

    // The record for the C functions, created when there is none yet; NULL
    // when memory is exhausted.
    mox_buffer *get() noexcept
    {
        if (b_ == nullptr)
            b_ = mox_buffer_new();
        return b_;
    }
    const mox_buffer *c_buffer() const noexcept { return b_; }
    // Hands the record to the caller (release it with mox_buffer_free).
    mox_buffer *release() noexcept { return std::exchange(b_, nullptr); }

  private:
    void reset() noexcept
    {
        if (b_)
            mox_buffer_free(b_);
        b_ = nullptr;
    }
    mox_buffer *b_ = nullptr;
};

// Base64 decoding with a table filled once (512 bytes; keep one around for
// a whole message rather than one per line).
class base64_decoder {
  public:
    base64_decoder() noexcept { mox_base64_init(&table_); }

    // Appends the bytes of text, as a rule one line, to out.  Bytes outside
    // the alphabet are skipped; the first "=" ends the text, and so does a
    // NUL byte.  error::malformed when the text ends inside a group (the
    // bytes of the groups before it stay appended); error::out_of_memory when
    // out has no record and none can be made.
    result<void> decode(cstring_view text, buffer &out) const noexcept
    {
        mox_buffer *b = out.get();
        if (b == nullptr)
            return error::out_of_memory;
        if (!mox_base64_decode(&table_, b, text.c_str()))
            return error::malformed;
        return {};
    }

    const mox_base64_table &table() const noexcept { return table_; }

  private:
    mox_base64_table table_;
};

// Appends the quoted-printable decoding of text, as a rule one line WITH its
// line break, to out: a body line from the parser has lost its line break,
// so add "\n" back before decoding or every soft line break reads as a
// truncated escape.  A NUL byte ends the text.  error::malformed when the
// text ends inside an escape.
inline result<void> qp_decode(cstring_view text, buffer &out) noexcept
{
    mox_buffer *b = out.get();
    if (b == nullptr)
        return error::out_of_memory;
    if (!mox_qp_decode(b, text.c_str()))
        return error::malformed;
    return {};
}

namespace detail {
// Decodes text line by line (each line with its LF), as the codec tools do,
// so that padding ends only its own line.
template <class Decode>
result<buffer> decode_lines(std::string_view text, std::uint64_t bound, Decode decode) noexcept
{
    result<buffer> out = buffer::with_capacity(bound);
    if (!out)
        return out.error();
    buffer line;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        end = end == std::string_view::npos ? text.size() : end + 1;
        line.clear();
        if (!line.append(text.substr(0, end)))
            return error::out_of_memory;
        // out has room for every byte the text can give, so a failure is
        // the text's own.
        if (!decode(line.view(), *out))
            return error::malformed;
        text.remove_prefix(end);
    }
    return out;
}
} // namespace detail

// The bytes of a base64 text of one or more lines, each line decoded on its
// own (each must hold whole groups or end in padding).
inline result<buffer> base64_decode(std::string_view text) noexcept
{
    base64_decoder decoder;
    return detail::decode_lines(text, text.size() / 4 * 3 + 3,
                                [&decoder](cstring_view line, buffer &out) {
                                    return decoder.decode(line, out).has_value();
                                });
}

// The bytes of a quoted-printable text of one or more lines.
inline result<buffer> qp_decode(std::string_view text) noexcept
{
    return detail::decode_lines(text, text.size(), [](cstring_view line, buffer &out) {
        return qp_decode(line, out).has_value();
    });
}

// The base64 text of bytes, in lines of 72 characters ended by CR LF (the
// last line has no CR LF unless it is full).
inline result<buffer> base64_encode(std::string_view bytes) noexcept
{
    const std::uint64_t n = bytes.size();
    const std::uint64_t symbols = (n + 2) / 3 * 4;
    result<buffer> out = buffer::with_capacity(symbols + (symbols / 72 + 1) * 2);
    if (!out)
        return out.error();
    // The encoder only reads its input record, so it can describe the
    // caller's bytes in place.
    mox_buffer in{};
    in.data = const_cast<char *>(bytes.data());
    in.length = n;
    in.capacity = n;
    mox_buffer *b = out->get();
    if (!mox_base64_encode(b, &in))
        return error::out_of_memory;
    return out;
}

// ---------------------------------------------------------------------------
// Parser
// ---------------------------------------------------------------------------

class parser;
class part;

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
    const mox_part *record() const noexcept;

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
    result<void> restart(const std::string &message) noexcept { return restart(cstring_view(message)); }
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
    bool begin_memory(cstring_view message, std::unique_ptr<char, detail::free_deleter> *copy) noexcept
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

    const mox_header *pull_header() noexcept
    {
        if (stage_ != stage::headers)
            return nullptr;
        const mox_header *h = mox_next_header(p_);
        if (h == nullptr)
            stage_ = stage::body;
        return h;
    }

    std::optional<cstring_view> pull_line() noexcept
    {
        while (stage_ == stage::headers)
            pull_header();
        if (stage_ != stage::body)
            return std::nullopt;
        const char *line = mox_next_line(p_);
        if (line == nullptr) {
            stage_ = stage::between;
            return std::nullopt;
        }
        return cstring_view::unchecked(line, static_cast<std::size_t>(mox_line_length(p_)));
    }

    const mox_header *pull_part_header(std::uint64_t serial) noexcept
    {
        if (serial != serial_ || stage_ != stage::part_headers)
            return nullptr;
        const mox_header *h = mox_part_next_header(p_);
        if (h == nullptr)
            stage_ = stage::part_body;
        return h;
    }

    std::optional<cstring_view> pull_part_line(std::uint64_t serial) noexcept
    {
        if (serial != serial_)
            return std::nullopt;
        while (stage_ == stage::part_headers)
            pull_part_header(serial);
        if (stage_ != stage::part_body)
            return std::nullopt;
        const char *line = mox_part_next_line(p_);
        if (line == nullptr) {
            stage_ = stage::between;
            return std::nullopt;
        }
        return cstring_view::unchecked(line, static_cast<std::size_t>(mox_line_length(p_)));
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
    const mox_header *h = p ? p->pull_header() : nullptr;
    if (h == nullptr)
        return std::nullopt;
    return header(h);
}
inline std::optional<cstring_view> top_line_source::pull() noexcept
{
    return p ? p->pull_line() : std::nullopt;
}
inline std::optional<header> part_header_source::pull() noexcept
{
    const mox_header *h = p ? p->pull_part_header(serial) : nullptr;
    if (h == nullptr)
        return std::nullopt;
    return header(h);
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

inline bool part::current() const noexcept { return p_ && p_->p_ && serial_ == p_->serial_; }

inline const mox_part *part::record() const noexcept
{
    return current() ? p_->p_->part : nullptr;
}

inline std::size_t part::number() const noexcept { return current() ? p_->number_ : 0; }

} // namespace mox

#endif /* MOX_HPP */
