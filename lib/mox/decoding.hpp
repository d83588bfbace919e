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

// A header value with its encoded words decoded and the raw 8-bit text
// outside them read one way (mox_decode_header_text): as UTF-8 when all of
// it is, else all of it in `charset`, which is best the charset of the
// message's first text part naming one (part::charset() other than
// us-ascii); an empty charset reads as windows-1252, a guess.
inline result<decoded_text> decode_words(std::string_view value, cstring_view charset) noexcept
{
    std::size_t n = 0;
    int flags = 0;
    char *text = mox_decode_header_text(
        value.data(), value.size(), charset.empty() ? nullptr : charset.c_str(), &n, &flags);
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

// A body decoded as it is read (part::decoded, parser::decoded) by the
// library's body reader (mox_body_reader): an input range of byte chunks,
// each a view alive until the next one is asked for.  It pulls the body's
// lines through the parser's walk, so it must not outlive the parser, and
// pulling anything else from the parser meanwhile cuts it short.  Memory
// stays bounded by a chunk (16 KiB plus one decoded line) whatever the
// body's size.  Move-only.
//
//     for (const mox::part &part : p.parts())
//         for (std::string_view chunk : part.decoded())
//             out.write(chunk.data(), chunk.size());
//
// CR LF stays as it stands in 7bit, 8bit, binary and unknown encodings.
// The line break before a boundary line belongs to the boundary (RFC 2046
// section 5.1.1), so it is not part of a part's content, nor of a last part
// cut off without its closing line (read as if it had one, as mail readers
// do); the body of a message that is not multipart keeps its last break.
// Once the body has been read to its end, what its decoding met (damaged
// encoding, bytes invalid in the charset) is recorded among the walk's
// defects, as mox_walk_read_body records it (part::defects()).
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
        return {state_ && state_->reader ? mox_body_reader_flags(state_->reader.get()) : 0};
    }
    // Bytes of content so far, decoded, before any conversion to UTF-8.
    std::uint64_t size() const noexcept
    {
        return state_ && state_->reader ? mox_body_reader_size(state_->reader.get()) : 0;
    }
    // After the range has ended: the whole body was decoded.  false when
    // memory ran out, a read failed or the walk moved on before the body's
    // end.
    bool complete() const noexcept { return done_ && !cut_; }

  private:
    friend class part;
    friend class parser;

    static constexpr std::size_t chunk_size = 16384;

    // On the heap, so that the reader's context survives a move.
    struct state {
        std::unique_ptr<mox_body_reader, detail::c_deleter<mox_body_reader_free>> reader;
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
    };

    decoded_content(parser *p, std::uint64_t serial, bool top, content_form form,
                    line_breaks lines) noexcept
        : p_(p), serial_(serial), top_(top), form_(form), lines_(lines)
    {
    }

    // A body line, or a piece of a long line that goes on (`more`).
    std::optional<std::string_view> next_text(bool &more) noexcept
    {
        return top_ ? p_->pull_piece(more) : p_->pull_part_piece(serial_, more);
    }

    // The walk still stands on the body being decoded.
    bool on_body() noexcept
    {
        if (p_ == nullptr || p_->walk_ == nullptr)
            return false;
        if (top_)
            return p_->message() != nullptr;
        return p_->serial_ == serial_ && mox_walk_entity(p_->walk_) != nullptr;
    }

    // Made before the first line is pulled: mox_walk_begin_body reads the
    // headers not read yet, which give the encoding and the charset.
    bool start() noexcept
    {
        try {
            state_ = std::make_unique<state>();
        } catch (...) {
            return false;
        }
        state_->reader.reset(mox_body_reader_new(state::append, state_.get()));
        return state_->reader && mox_walk_begin_body(p_->walk_,
                                                     state_->reader.get(),
                                                     static_cast<int>(form_),
                                                     static_cast<int>(lines_));
    }

    void finish() noexcept
    {
        if (!mox_body_reader_end(state_->reader.get()))
            cut_ = true;
        // The walk still stands on the body: what the decoding met is the
        // entity's (part::defects()), as mox_walk_read_body records it.
        mox_walk_note_body(p_->walk_, state_->reader.get());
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
            if (!state_ && !start()) {
                cut_ = true;
                break;
            }
            // A long line comes in pieces: no line decides the memory.
            bool more = false;
            std::optional<std::string_view> text = next_text(more);
            if (!text) {
                finish();
                break;
            }
            mox_body_reader *reader = state_->reader.get();
            if (!(more ? mox_body_reader_piece(reader, text->data(), text->size())
                       : mox_body_reader_line(reader,
                                              text->data(),
                                              text->size(),
                                              static_cast<mox_eol>(p_->line_end()))))
                cut_ = true;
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
    bool started_ = false;
    bool ended_ = false; // the body's end was reached and the reader ended it
    bool cut_ = false;   // stopped before the end: memory, or the walk moved on
    bool done_ = false;  // no chunk is left to hand out
};

inline decoded_content part::decoded(content_form form, line_breaks lines) const noexcept
{
    return decoded_content(current() ? p_ : nullptr, serial_, false, form, lines);
}

inline decoded_content parser::decoded(content_form form, line_breaks lines) noexcept
{
    return decoded_content(walk_ ? this : nullptr, serial_, true, form, lines);
}

// The headers come before the parts that tell the charset of the text, so
// raw 8-bit text that is not all UTF-8 is read as windows-1252 here (see
// decode_words with a charset, for a caller who knows it).
inline result<decoded_text> header::decoded_value() const noexcept
{
    std::optional<cstring_view> v = value();
    if (walk_ != nullptr && v) {
        v = unfolded_value();
        if (!v)
            return error::out_of_memory;
    }
    return decode_words(v.value_or(cstring_view()), cstring_view());
}

template <class Self>
result<std::optional<decoded_text>>
detail::entity_fields<Self>::param(cstring_view header, cstring_view name) const noexcept
{
    if (e() == nullptr)
        return std::optional<decoded_text>();
    std::size_t n = 0;
    int flags = 0;
    char *text = mox_walk_param(self().walk(), header.c_str(), name.c_str(), &n, &flags);
    if (text != nullptr)
        return std::optional<decoded_text>(decoded_text(text, n, flags));
    if (flags & MOX_DECODE_NO_MEMORY)
        return error::out_of_memory;
    return std::optional<decoded_text>();
}

} // namespace mox

#endif /* MOX_DECODING_HPP */
