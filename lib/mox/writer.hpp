/*
 * Writing messages: the message writer and the streaming encoders of
 * mox.h with ownership and results.  Part of mox.hpp.
 *
 *     auto made = mox::writer::to_fd(1);
 *     mox::writer &w = *made;
 *     w.addresses("From", "Jörg <j@example.org>");
 *     w.text("Subject", "Grüße");
 *     w.multipart_begin("mixed");
 *     w.part_begin();
 *     w.body("Hello\n");
 *     w.part_begin();
 *     w.disposition("attachment", "report.pdf");
 *     w.content_type("application/pdf");
 *     w.body_fd(fd);
 *     if (auto done = w.finish(); !done)
 *         report(describe(done.error()));
 */
#ifndef MOX_WRITER_HPP
#define MOX_WRITER_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "../mox.h"
#include "decoding.hpp"
#include "detail.hpp"
#include "headers.hpp"
#include "text.hpp"

namespace mox {

// The transfer encoding a body is written with; automatic chooses it.
enum class body_encoding : std::int32_t {
    automatic = MOX_ENC_UNSET,
    seven_bit = MOX_ENC_7BIT,
    eight_bit = MOX_ENC_8BIT,
    binary = MOX_ENC_BINARY,
    quoted_printable = MOX_ENC_QP,
    base64 = MOX_ENC_BASE64,
};

// A message writer (mox_writer_new...).  Each call returns an empty result
// or the error that refused it (bad_name, bad_value, too_long, bad_order,
// collision: nothing written, the writer goes on) or ended the writer (io,
// out_of_memory).  Move-only.
class writer {
  public:
    // Output to a descriptor, never closed.
    static result<writer> to_fd(int fd, bool crlf = false) noexcept
    {
        if (fd < 0)
            return error::bad_descriptor;
        return made(mox_writer_new_fd(fd, options(crlf)));
    }
    // Output appended to a buffer, which must outlive the writer.
    static result<writer> to_buffer(buffer &out, bool crlf = false) noexcept
    {
        if (out.get() == nullptr)
            return error::out_of_memory;
        return made(mox_writer_new_buffer(out.get(), options(crlf)));
    }
    // Output to a caller's callable `bool(std::string_view bytes)`, which
    // returns false to stop (the writer then fails with io).  It is held by
    // reference and must outlive the writer.
    template <class Write> static result<writer> to(Write &write, bool crlf = false) noexcept
    {
        return made(mox_writer_new(detail::write_trampoline<Write>, &write, options(crlf)));
    }

    // ---- header fields ----
    result<void> text(cstring_view name, cstring_view value) noexcept
    {
        if (!whole(name, value))
            return refused();
        return check(mox_writer_text(w(), name.c_str(), value.c_str()));
    }
    result<void> raw(cstring_view name, cstring_view value) noexcept
    {
        if (!whole(name, value))
            return refused();
        return check(mox_writer_raw(w(), name.c_str(), value.c_str()));
    }
    result<void> addresses(cstring_view name, cstring_view list) noexcept
    {
        if (!whole(name, list))
            return refused();
        return check(mox_writer_addresses(w(), name.c_str(), list.c_str()));
    }
    result<void> mailbox(cstring_view name, cstring_view display, cstring_view address) noexcept
    {
        if (!whole(name, display, address))
            return refused();
        return check(mox_writer_mailbox(w(), name.c_str(), display.c_str(), address.c_str()));
    }
    result<void> message_ids(cstring_view name, cstring_view ids) noexcept
    {
        if (!whole(name, ids))
            return refused();
        return check(mox_writer_message_ids(w(), name.c_str(), ids.c_str()));
    }
    // seconds since the epoch in a zone minutes east of UTC; by default now,
    // in the system's zone.
    result<void> date(cstring_view name, std::int64_t seconds = MOX_WRITER_NOW,
                      std::int32_t zone_minutes = MOX_WRITER_LOCAL_ZONE) noexcept
    {
        return check(mox_writer_date(w(), name.c_str(), seconds, zone_minutes));
    }
    result<void> content_type(cstring_view type) noexcept
    {
        if (!whole(type))
            return refused();
        return check(mox_writer_content_type(w(), type.c_str()));
    }
    result<void> type_param(cstring_view name, cstring_view value) noexcept
    {
        if (!whole(name, value))
            return refused();
        return check(mox_writer_type_param(w(), name.c_str(), value.c_str()));
    }
    result<void> disposition(cstring_view disposition) noexcept
    {
        return check(mox_writer_disposition(w(), disposition.c_str(), nullptr));
    }
    result<void> disposition(cstring_view disposition, cstring_view filename) noexcept
    {
        if (!whole(disposition, filename))
            return refused();
        return check(mox_writer_disposition(w(), disposition.c_str(), filename.c_str()));
    }

    // ---- bodies ----
    result<void> body(std::string_view bytes,
                      body_encoding encoding = body_encoding::automatic) noexcept
    {
        return check(mox_writer_body(w(), bytes.data(), bytes.size(), code(encoding)));
    }
    result<void> body_fd(int fd, body_encoding encoding = body_encoding::automatic) noexcept
    {
        return check(mox_writer_body_fd(w(), fd, code(encoding)));
    }
    result<void> body_begin(body_encoding encoding = body_encoding::automatic) noexcept
    {
        return check(mox_writer_body_begin(w(), code(encoding)));
    }
    result<void> body_write(std::string_view bytes) noexcept
    {
        return check(mox_writer_body_write(w(), bytes.data(), bytes.size()));
    }
    result<void> body_end() noexcept { return check(mox_writer_body_end(w())); }

    result<void> multipart_begin(cstring_view subtype) noexcept
    {
        return check(mox_writer_multipart_begin(w(), subtype.c_str()));
    }
    result<void> part_begin() noexcept { return check(mox_writer_part_begin(w())); }
    result<void> multipart_end() noexcept { return check(mox_writer_multipart_end(w())); }

    result<void> message_begin() noexcept { return check(mox_writer_message_begin(w())); }
    result<void> message_end() noexcept { return check(mox_writer_message_end(w())); }
    result<void> message(std::string_view bytes) noexcept
    {
        return check(mox_writer_message_bytes(w(), bytes.data(), bytes.size()));
    }
    result<void> message_fd(int fd) noexcept { return check(mox_writer_message_fd(w(), fd)); }

    result<void> finish() noexcept { return check(mox_writer_finish(w())); }

    // Boundaries and Message-ID from the caller's random source.
    void set_random(mox_random_fn random, void *context) noexcept
    {
        mox_writer_set_random(w(), random, context);
    }

    mox_writer *get() const noexcept { return w_.get(); }

  private:
    explicit writer(mox_writer *w) noexcept : w_(w) {}
    static result<writer> made(mox_writer *w) noexcept
    {
        if (w == nullptr)
            return error::out_of_memory;
        return writer(w);
    }
    static int options(bool crlf) noexcept { return crlf ? MOX_WRITER_CRLF : 0; }
    // A NUL would end the C string early: the value is refused whole, as
    // the C calls refuse one.
    template <class... Views> static bool whole(const Views &...views) noexcept
    {
        return ((views.find('\0') == std::string_view::npos) && ...);
    }
    static result<void> refused() noexcept { return error::bad_value; }
    static std::int32_t code(body_encoding e) noexcept { return static_cast<std::int32_t>(e); }
    mox_writer *w() const noexcept { return w_.get(); }
    result<void> check(int done) const noexcept
    {
        if (done)
            return {};
        int e = mox_writer_error(w_.get());
        if (e == MOX_WRITER_NO_MEMORY)
            return error::out_of_memory;
        return static_cast<error>(e + 3);
    }

    std::unique_ptr<mox_writer, detail::c_deleter<mox_writer_free>> w_;
};

// A streaming base64 or quoted-printable encoder (mox_encoder_new) writing
// to a caller's callable `bool(std::string_view bytes)`, held by reference
// as writer::to holds it.  Move-only.
class transfer_encoder {
  public:
    enum class lines : int { lf = MOX_ENCODE_LF, crlf = MOX_ENCODE_CRLF };

    // text: quoted-printable input whose line breaks are hard breaks.
    template <class Write>
    static result<transfer_encoder> create(body_encoding encoding, Write &write,
                                           lines ends = lines::lf, bool text = false) noexcept
    {
        if (encoding != body_encoding::base64 && encoding != body_encoding::quoted_printable)
            return error::bad_value;
        int flags = static_cast<int>(ends) | (text ? MOX_ENCODE_TEXT : 0);
        mox_encoder *e = mox_encoder_new(
            static_cast<std::int32_t>(encoding), flags, detail::write_trampoline<Write>, &write);
        if (e == nullptr)
            return error::out_of_memory;
        return transfer_encoder(e);
    }

    // Input cut anywhere.  false once stopped.
    bool feed(std::string_view bytes) noexcept
    {
        return mox_encoder_feed(e_.get(), bytes.data(), bytes.size());
    }
    // Ends the input; ready for another.  false once stopped.
    bool finish() noexcept { return mox_encoder_finish(e_.get()); }

  private:
    explicit transfer_encoder(mox_encoder *e) noexcept : e_(e) {}
    std::unique_ptr<mox_encoder, detail::c_deleter<mox_encoder_free>> e_;
};

} // namespace mox

#endif
