/*
 * Text and results: cstring_view, the view of text followed by NUL that the
 * C functions take; error and result<T>, what every fallible call returns;
 * buffer, the owned growable block the codecs write to.  Part of mox.hpp.
 */
#ifndef MOX_TEXT_HPP
#define MOX_TEXT_HPP

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#if defined(__cpp_exceptions)
#include <exception>
#endif

#include "../mox.h"
#include "detail.hpp"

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

} // namespace detail

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

enum class error : int {
    out_of_memory = 1,  // an allocation failed
    malformed = 2,      // the codec met text it cannot decode
    bad_descriptor = 3, // a negative file descriptor
    // The message writer's refusals and failures (MOX_WRITER_... + 3).
    bad_name = 4,  // a field or parameter name it does not take
    bad_value = 5, // CR, LF or NUL in a value, or a value that does not parse
    too_long = 6,  // a raw value that cannot be folded within 998 characters
    bad_order = 7, // a call where it does not fit
    collision = 8, // a body forced as it stands holds a boundary line
    io = 9,        // the sink failed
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
    case error::bad_name:
        return "bad field or parameter name";
    case error::bad_value:
        return "bad value";
    case error::too_long:
        return "value too long for a line";
    case error::bad_order:
        return "call out of order";
    case error::collision:
        return "body holds a boundary";
    case error::io:
        return "output failed";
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

    T &operator*() &noexcept { return *value_; }
    const T &operator*() const &noexcept { return *value_; }
    T &&operator*() &&noexcept { return std::move(*value_); }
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
// Growable buffer
// ---------------------------------------------------------------------------

// An owned mox_buffer (move-only).  A default buffer holds no record and
// allocates on the first append.
class buffer {
  public:
    buffer() = default;
    // Adopts a record from mox_buffer_new.
    explicit buffer(mox_buffer *adopt) noexcept : b_(adopt) {}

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
            mox_buffer_clear(b_.get());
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
            b_.reset(mox_buffer_new());
        return b_.get();
    }
    const mox_buffer *c_buffer() const noexcept { return b_.get(); }
    // Hands the record to the caller (release it with mox_buffer_free).
    mox_buffer *release() noexcept { return b_.release(); }

  private:
    std::unique_ptr<mox_buffer, detail::c_deleter<mox_buffer_free>> b_;
};

} // namespace mox

#endif /* MOX_TEXT_HPP */
