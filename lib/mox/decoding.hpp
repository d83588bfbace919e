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
#include <cstdint>
#include <iterator>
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

// A body decoded as it is read (part::decoded, parser::decoded): an input
// range of byte chunks, each a view alive until the next one is asked for.
// It pulls the body's lines through the parser, so it must not outlive the
// parser, and pulling anything else from the parser meanwhile cuts it
// short.  Memory stays bounded by a chunk (16 KiB plus one decoded line)
// whatever the body's size.  Move-only.
//
//     for (const mox::part &part : p.parts())
//         for (std::string_view chunk : part.decoded())
//             out.write(chunk.data(), chunk.size());
//
// The line break before a boundary line belongs to the boundary (RFC 2046
// section 5.1.1), so it is not part of a part's content; the body of a
// message that is not multipart keeps its last break.
class decoded_content {
  public:
    class iterator {
      public:
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using iterator_concept = std::input_iterator_tag;
        using iterator_category = std::input_iterator_tag;

        iterator() = default;
        std::string_view operator*() const noexcept { return r_->state_->chunk; }
        iterator &operator++() noexcept
        {
            r_->pull();
            return *this;
        }
        void operator++(int) noexcept { ++*this; }
        friend bool operator==(const iterator &it, std::default_sentinel_t) noexcept
        {
            return it.ended();
        }

      private:
        friend class decoded_content;
        bool ended() const noexcept { return r_ == nullptr || r_->done_; }
        explicit iterator(decoded_content *r) noexcept : r_(r) {}
        decoded_content *r_ = nullptr;
    };

    // Asks for the first chunk; a range is walked once.
    iterator begin() noexcept
    {
        if (!started_) {
            started_ = true;
            pull();
        }
        return iterator(this);
    }
    std::default_sentinel_t end() const noexcept { return {}; }

    // What the decoding met so far (transfer and charset flags together).
    decode_flags flags() const noexcept
    {
        int bits = 0;
        if (state_ && state_->transfer)
            bits |= mox_decoder_flags(state_->transfer.get());
        if (state_ && state_->charset)
            bits |= mox_charset_decoder_flags(state_->charset.get());
        return {bits};
    }
    // After the range has ended: the whole body was decoded.  false when
    // memory ran out or the walk moved on before the body's end.
    bool complete() const noexcept { return done_ && !cut_; }

  private:
    friend class part;
    friend class parser;

    static constexpr std::size_t chunk_size = 16384;

    // On the heap, so that the decoders' context survives a move.
    struct state {
        std::unique_ptr<mox_decoder, detail::c_deleter<mox_decoder_free>> transfer;
        std::unique_ptr<mox_charset_decoder, detail::c_deleter<mox_charset_decoder_free>> charset;
        std::string chunk;
        bool out_of_memory = false;

        static int append(void *context, const char *bytes, std::size_t n) noexcept
        {
            auto *s = static_cast<state *>(context);
            try {
                s->chunk.append(bytes, n);
                return 1;
            } catch (...) {
                s->out_of_memory = true;
                return 0;
            }
        }
        static int convert(void *context, const char *bytes, std::size_t n) noexcept
        {
            return mox_charset_decoder_feed(static_cast<state *>(context)->charset.get(), bytes, n);
        }
    };

    decoded_content(parser *p, std::uint64_t serial, bool top, content_form form,
                    line_breaks lines) noexcept
        : p_(p), serial_(serial), top_(top), form_(form), lines_(lines)
    {
    }

    std::optional<cstring_view> next_line() noexcept
    {
        return top_ ? p_->pull_line() : p_->pull_part_line(serial_);
    }

    // The walk still stands on the body being decoded.
    bool on_body() const noexcept
    {
        if (p_ == nullptr || p_->p_ == nullptr)
            return false;
        using stage = parser::stage;
        if (top_)
            return p_->stage_ == stage::headers || p_->stage_ == stage::body;
        return p_->serial_ == serial_ &&
               (p_->stage_ == stage::part_headers || p_->stage_ == stage::part_body);
    }

    // Made once the first line is pulled: by then the headers, which give
    // the encoding and the charset, have been read.
    bool start() noexcept
    {
        const mox_parser *c = p_->p_;
        const std::int32_t encoding = top_ ? mox_message_encoding(c) : c->part->encoding;
        try {
            state_ = std::make_unique<state>();
        } catch (...) {
            return false;
        }
        state *s = state_.get();
        mox_write_fn write = state::append;
        if (form_ == content_form::text) {
            // RFC 2045 section 5.2: text without a charset is US-ASCII (read
            // as the library reads it: 8-bit bytes are taken as UTF-8 where
            // they are valid).
            const char *charset = top_ ? mox_message_charset(c) : mox_part_charset(c);
            s->charset.reset(
                mox_charset_decoder_new(charset ? charset : "us-ascii", state::append, s));
            if (!s->charset)
                return false;
            write = state::convert;
        }
        s->transfer.reset(mox_decoder_new(encoding, static_cast<int>(lines_), write, s));
        return s->transfer != nullptr;
    }

    void feed(std::string_view bytes) noexcept
    {
        if (!bytes.empty() && !mox_decoder_feed(state_->transfer.get(), bytes.data(), bytes.size()))
            cut_ = true;
    }

    // Whether the body's last line break is content.  A part's is not: the
    // break before a boundary line belongs to the boundary, and a last part
    // cut off without its closing line is read as if it had one (as mail
    // readers do).  A message body that is not multipart keeps it.
    bool keeps_last_break() const noexcept { return top_ && !p_->is_multipart(); }

    void finish() noexcept
    {
        if (pending_ != eol::none && keeps_last_break())
            feed(pending_ == eol::crlf ? "\r\n" : "\n");
        if (!mox_decoder_finish(state_->transfer.get()))
            cut_ = true;
        if (state_->charset && !mox_charset_decoder_finish(state_->charset.get()))
            cut_ = true;
        // A read that failed ended the input early.
        if (p_->read_error())
            cut_ = true;
        ended_ = true;
    }

    void pull() noexcept
    {
        if (state_)
            state_->chunk.clear();
        while (!ended_ && !cut_) {
            if (!on_body()) {
                cut_ = true; // something else was pulled from the parser
                break;
            }
            std::optional<cstring_view> line = next_line();
            if (!state_ && !start()) {
                cut_ = true;
                break;
            }
            if (!line) {
                finish();
                break;
            }
            if (pending_ != eol::none)
                feed(pending_ == eol::crlf ? "\r\n" : "\n");
            feed(*line);
            pending_ = p_->line_end();
            if (state_->chunk.size() >= chunk_size)
                break;
        }
        if (state_ && state_->out_of_memory)
            cut_ = true;
        done_ = !state_ || (state_->chunk.empty() && (ended_ || cut_));
    }

    parser *p_ = nullptr;
    std::uint64_t serial_ = 0;
    bool top_ = false;
    content_form form_ = content_form::bytes;
    line_breaks lines_ = line_breaks::as_is;
    std::unique_ptr<state> state_;
    eol pending_ = eol::none; // the break after the last line fed, held back
    bool started_ = false;
    bool ended_ = false; // the body's end was reached and the decoders finished
    bool cut_ = false;   // stopped before the end: memory, or the walk moved on
    bool done_ = false;  // no chunk is left to hand out
};

inline decoded_content part::decoded(content_form form, line_breaks lines) const noexcept
{
    return decoded_content(current() ? p_ : nullptr, serial_, false, form, lines);
}

inline decoded_content parser::decoded(content_form form, line_breaks lines) noexcept
{
    return decoded_content(p_ ? this : nullptr, serial_, true, form, lines);
}

} // namespace mox

#endif /* MOX_DECODING_HPP */
