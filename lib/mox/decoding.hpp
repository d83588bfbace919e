/*
 * Decoding on request: header words (RFC 2047) and parameters (RFC 2231) to
 * UTF-8, charsets to UTF-8, and the streaming transfer and charset
 * decoders.  Part of mox.hpp.
 *
 *     auto subject = mox::decode_words(*h.value());
 *     if (subject)
 *         show(subject->view());                 // UTF-8
 *
 *     std::string body;
 *     auto append = [&body](std::string_view bytes) { body += bytes; return true; };
 *     for (mox::header h : part.headers())     // the encoding is known after them
 *         (void)h;
 *     auto decoder = mox::transfer_decoder::create(part.encoding(), append);
 *     for (std::string_view line : part.lines())
 *         decoder->feed_line(line, p.line_end());
 *     decoder->finish();
 *
 * The rules (which bytes are damaged, how unknown charsets are read) are
 * those of the C calls in mox.h.
 */
#ifndef MOX_DECODING_HPP
#define MOX_DECODING_HPP

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "../mox.h"
#include "detail.hpp"
#include "headers.hpp"
#include "parser.hpp"
#include "text.hpp"

namespace mox {

// How quoted-printable hard line breaks come out.
enum class line_breaks : int {
    as_is = MOX_LINES_ASIS,
    lf = MOX_LINES_LF,
    crlf = MOX_LINES_CRLF,
};

// What a decoding met (the MOX_DECODE_... bits); none of it stops decoding.
struct decode_flags {
    int bits = 0;
    bool damaged() const noexcept { return bits & MOX_DECODE_DAMAGED; }
    bool unpadded() const noexcept { return bits & MOX_DECODE_UNPADDED; }
    bool invalid() const noexcept { return bits & MOX_DECODE_INVALID; }
    bool guessed() const noexcept { return bits & MOX_DECODE_GUESSED; }
    bool clean() const noexcept { return bits == 0; }
};

// UTF-8 text owned by the caller, with the flags its decoding raised.
// Move-only; view() lives as long as the object.
class decoded_text {
  public:
    decoded_text(char *adopt, std::size_t size, int flags) noexcept
        : text_(adopt), size_(size), flags_{flags}
    {
    }

    // The text (it may hold NUL bytes, decoded from =00 say).
    cstring_view view() const noexcept { return cstring_view::unchecked(text_.get(), size_); }
    std::string to_string() const { return std::string(view()); }
    decode_flags flags() const noexcept { return flags_; }
    // Hands the block to the caller (release it with free).
    char *release() noexcept { return text_.release(); }

  private:
    std::unique_ptr<char, detail::free_deleter> text_;
    std::size_t size_;
    decode_flags flags_;
};

// A header value with its encoded words decoded (mox_decode_words).
inline result<decoded_text> decode_words(std::string_view value) noexcept
{
    std::size_t n = 0;
    int flags = 0;
    char *text = mox_decode_words(value.data(), value.size(), &n, &flags);
    if (text == nullptr)
        return error::out_of_memory;
    return decoded_text(text, n, flags);
}

// bytes in `charset` as UTF-8 (mox_charset_to_utf8); an empty charset is an
// unknown one.
inline result<decoded_text> to_utf8(std::string_view bytes, cstring_view charset) noexcept
{
    std::size_t n = 0;
    int flags = 0;
    char *text = mox_charset_to_utf8(charset.c_str(), bytes.data(), bytes.size(), &n, &flags);
    if (text == nullptr)
        return error::out_of_memory;
    return decoded_text(text, n, flags);
}

// The decoded value of the parameter `name` of a header (mox_param_decode):
// nullopt when there is no such parameter.  The text outlives the header.
inline result<std::optional<decoded_text>> decode_param(const header &h, cstring_view name) noexcept
{
    std::size_t n = 0;
    int flags = 0;
    char *text = mox_param_decode(h.c_header(), name.c_str(), &n, &flags);
    if (text != nullptr)
        return std::optional<decoded_text>(decoded_text(text, n, flags));
    if (flags & MOX_DECODE_NO_MEMORY)
        return error::out_of_memory;
    return std::optional<decoded_text>();
}

namespace detail {
// Calls a caller's `bool(std::string_view)` from the C callback.
template <class Write> int write_trampoline(void *context, const char *bytes, std::size_t n)
{
    return (*static_cast<Write *>(context))(std::string_view(bytes, n)) ? 1 : 0;
}
} // namespace detail

// A streaming transfer decoder (mox_decoder_new) writing to a caller's
// callable `bool(std::string_view bytes)`, which returns false to stop.
// The callable is held by reference and must outlive the decoder; the
// bytes it gets live for the call only.  Move-only.
class transfer_decoder {
  public:
    template <class Write>
    static result<transfer_decoder> create(mox::encoding encoding, Write &write,
                                           line_breaks lines = line_breaks::as_is) noexcept
    {
        mox_decoder *d = mox_decoder_new(static_cast<std::int32_t>(encoding),
                                         static_cast<int>(lines),
                                         detail::write_trampoline<Write>,
                                         &write);
        if (d == nullptr)
            return error::out_of_memory;
        return transfer_decoder(d);
    }

    // Input cut anywhere, line breaks included.  false once stopped.
    bool feed(std::string_view bytes) noexcept
    {
        return mox_decoder_feed(d_.get(), bytes.data(), bytes.size());
    }
    // A line without its break, then the break.  false once stopped.
    bool feed_line(std::string_view line, eol end) noexcept
    {
        return mox_decoder_feed_line(d_.get(), line.data(), line.size(), static_cast<mox_eol>(end));
    }
    // Ends the input; the decoder is then ready for another.  false once
    // stopped.
    bool finish() noexcept { return mox_decoder_finish(d_.get()); }
    decode_flags flags() const noexcept { return {mox_decoder_flags(d_.get())}; }

  private:
    explicit transfer_decoder(mox_decoder *d) noexcept : d_(d) {}
    std::unique_ptr<mox_decoder, detail::c_deleter<mox_decoder_free>> d_;
};

// A streaming converter from a charset to UTF-8 (mox_charset_decoder_new),
// writing to a caller's callable as transfer_decoder does.  Move-only.
class charset_decoder {
  public:
    template <class Write>
    static result<charset_decoder> create(cstring_view charset, Write &write) noexcept
    {
        mox_charset_decoder *d =
            mox_charset_decoder_new(charset.c_str(), detail::write_trampoline<Write>, &write);
        if (d == nullptr)
            return error::out_of_memory;
        return charset_decoder(d);
    }

    bool feed(std::string_view bytes) noexcept
    {
        return mox_charset_decoder_feed(d_.get(), bytes.data(), bytes.size());
    }
    bool finish() noexcept { return mox_charset_decoder_finish(d_.get()); }
    decode_flags flags() const noexcept { return {mox_charset_decoder_flags(d_.get())}; }

  private:
    explicit charset_decoder(mox_charset_decoder *d) noexcept : d_(d) {}
    std::unique_ptr<mox_charset_decoder, detail::c_deleter<mox_charset_decoder_free>> d_;
};

} // namespace mox

#endif /* MOX_DECODING_HPP */
