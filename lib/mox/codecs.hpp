/*
 * Codecs: base64 and quoted-printable decoding line by line into a buffer,
 * and whole-text decoding and encoding.  Part of mox.hpp.
 */
#ifndef MOX_CODECS_HPP
#define MOX_CODECS_HPP

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../mox.h"
#include "text.hpp"

namespace mox {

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
    return detail::decode_lines(
        text, text.size() / 4 * 3 + 3, [&decoder](cstring_view line, buffer &out) {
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

} // namespace mox

#endif /* MOX_CODECS_HPP */
