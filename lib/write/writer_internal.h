// The message writer's state, shared by its calls (writer.cpp: the
// writer, its header fields and its structure; writer_bodies.cpp: bodies
// and attached messages given whole): a stack of the entities being
// written (the message, its parts, attached messages), each going from its
// header to its body, over one staging area in front of the caller's sink.
#ifndef MOX_WRITE_WRITER_INTERNAL_H
#define MOX_WRITE_WRITER_INTERNAL_H

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/alloc.h"
#include "base/output.h"
#include "codec/encoder_internal.h"
#include "mox.h"
#include "write/body_content.h"
#include "write/field_text.h"
#include "write/identifiers.h"

namespace mox_internal {

constexpr size_t kReadBlock = 65536;

// How an entity stands.
enum class State : uint8_t {
    header,    // taking header fields
    body,      // a body streamed by the caller is open
    multipart, // its parts are being written
    message,   // the attached message inside it is being written
    done,      // its body is complete
};

struct Frame {
    bool message = false; // the message itself or an attached one
    State state = State::header;
    bool has_date = false;
    bool has_message_id = false;
    bool has_mime_version = false;
    bool any_part = false; // multipart: a part was begun
    char boundary[kBoundaryLength + 1] = {};
};

// The content fields of the header being written, kept until it ends.
struct PendingParam {
    size_t name;
    size_t value;
};

enum class Streamed : uint8_t { none, encoded, plain };

inline int64_t read_some(int fd, uchar *block, size_t n)
{
    for (;;) {
        ssize_t got = ::read(fd, block, n);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

// Reads a file from `start` to its end a block at a time (pread, so that
// it can be read again), handing each block to each(bytes, n), which
// returns false to stop.  -1 when a read failed, 0 when `each` stopped, 1
// at the end.
template <class Each> int read_blocks(int fd, off_t start, uchar *block, size_t size, Each each)
{
    for (off_t at = start;;) {
        ssize_t got = ::pread(fd, block, size, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            return 1;
        if (!each(static_cast<const uchar *>(block), static_cast<size_t>(got)))
            return 0;
        at += got;
    }
}

inline int write_fd(void *context, const char *bytes, size_t n)
{
    int fd = *static_cast<int *>(context);
    while (n != 0) {
        ssize_t put = ::write(fd, bytes, n);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        bytes += put;
        n -= static_cast<size_t>(put);
    }
    return 1;
}

inline bool same_name(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

inline const char *encoding_name(int32_t encoding)
{
    switch (encoding) {
    case MOX_ENC_BASE64:
        return "base64";
    case MOX_ENC_QP:
        return "quoted-printable";
    case MOX_ENC_8BIT:
        return "8bit";
    case MOX_ENC_BINARY:
        return "binary";
    default:
        return "7bit";
    }
}

inline bool is_plain(int32_t encoding)
{
    return encoding == MOX_ENC_7BIT || encoding == MOX_ENC_8BIT || encoding == MOX_ENC_BINARY;
}

inline bool known_encoding(int32_t encoding)
{
    return encoding == MOX_ENC_UNSET || encoding == MOX_ENC_QP || encoding == MOX_ENC_BASE64 ||
           is_plain(encoding);
}

} // namespace mox_internal

using namespace mox_internal;

struct mox_writer {
    mox_writer(mox_write_fn write, void *context, int options)
        : out(write, context), crlf((options & MOX_WRITER_CRLF) != 0)
    {
    }

    StagedOut out;
    bool crlf;
    int fd = -1; // the descriptor sink's, kept for its callback
    bool to_buffer = false;
    int error = MOX_WRITER_OK;
    bool dead = false; // the sink failed or memory ran out: nothing more is written
    mox_random_fn random = system_random;
    void *random_context = nullptr;

    Array<Frame> frames;
    // The header being written: its content type, disposition and
    // parameters, as offsets into `strings`.
    Array<char> strings;
    Array<PendingParam> params;
    size_t type = SIZE_MAX;
    size_t disposition = SIZE_MAX;
    size_t filename = SIZE_MAX;
    Array<char> field; // one field's text, lines ended by "\n"

    // The body streamed by the caller.
    Streamed streamed = Streamed::none;
    TransferEncoder encoder;
    PlainBody *plain = nullptr;
    ContentScanner *scanner = nullptr;
    TextBreaks *text_breaks = nullptr;
    alignas(PlainBody) unsigned char plain_space[sizeof(PlainBody)];
    alignas(TextBreaks) unsigned char text_breaks_space[sizeof(TextBreaks)];
    alignas(ContentScanner) unsigned char scanner_space[sizeof(ContentScanner)];
    Array<char> active; // boundaries around the body, one after the other

    uchar block[kReadBlock];

    // ---- outcome of a call ----
    int fail(int code)
    {
        error = code;
        if (code == MOX_WRITER_IO || code == MOX_WRITER_NO_MEMORY)
            dead = true;
        return 0;
    }
    int ok()
    {
        if (!out.ok())
            return fail(to_buffer ? MOX_WRITER_NO_MEMORY : MOX_WRITER_IO);
        error = MOX_WRITER_OK;
        return 1;
    }

    Frame &top() { return frames[frames.size() - 1]; }

    // ---- output ----
    void put_break()
    {
        if (crlf)
            out.put("\r\n", 2);
        else
            out.put(static_cast<uchar>('\n'));
    }
    // Text whose lines end in "\n", with the writer's line ends.
    void put_lines(const char *text, size_t n)
    {
        if (!crlf) {
            out.put(text, n);
            return;
        }
        const char *end = text + n;
        while (text != end) {
            auto lf =
                static_cast<const char *>(std::memchr(text, '\n', static_cast<size_t>(end - text)));
            if (lf == nullptr) {
                out.put(text, static_cast<size_t>(end - text));
                return;
            }
            out.put(text, static_cast<size_t>(lf - text));
            put_break();
            text = lf + 1;
        }
    }
    // A multipart's delimiter line, or with `last` its close delimiter.
    // RFC 2046 section 5.1.1: the line break before a delimiter belongs to
    // it; the first follows the blank line that ends the header.
    void put_delimiter(const Frame &multipart, bool last)
    {
        if (multipart.any_part)
            put_break();
        out.put("--", 2);
        out.put(multipart.boundary, kBoundaryLength);
        if (last)
            out.put("--", 2);
        put_break();
    }
    // The field in `field`, then emptied.
    void put_field()
    {
        put_lines(field.data(), field.size());
        field.shrink(0);
    }

    // ---- header fields ----
    // 1 while the entity on top takes header fields (and its body has not
    // begun), or 0 with the error.
    int header_open()
    {
        if (dead)
            return 0;
        if (top().state != State::header)
            return fail(MOX_WRITER_BAD_ORDER);
        return 1;
    }
    int begin_field(const char *name)
    {
        if (!header_open())
            return 0;
        if (name == nullptr)
            return fail(MOX_WRITER_BAD_NAME);
        int code = field_name_check(name);
        if (code != MOX_WRITER_OK)
            return fail(code);
        // The content fields are the writer's own: they must agree with the
        // body it writes.
        if (same_name(name, "Content-Type") || same_name(name, "Content-Transfer-Encoding") ||
            same_name(name, "Content-Disposition"))
            return fail(MOX_WRITER_BAD_NAME);
        return 1;
    }
    // Writes the field made by `code`'s call, and notes the fields the
    // writer would otherwise add.
    int end_field(const char *name, int code)
    {
        if (code != MOX_WRITER_OK) {
            field.shrink(0);
            return fail(code);
        }
        Frame &f = top();
        if (same_name(name, "Date"))
            f.has_date = true;
        else if (same_name(name, "Message-ID"))
            f.has_message_id = true;
        else if (same_name(name, "MIME-Version"))
            f.has_mime_version = true;
        put_field();
        return ok();
    }

    // Content fields are written when the header ends: what they are given
    // is tried on its own now, so that a value too long for its line is
    // refused by the call that gives it, not by the body that follows.
    int try_field(const char *name, const char *value, const FieldParam *param)
    {
        int code = field_with_params(field, name, value, param, param != nullptr ? 1 : 0);
        field.shrink(0);
        return code;
    }

    // A copy of a string among the header's pending ones.
    bool keep(const char *text, size_t &at)
    {
        at = strings.size();
        return strings.append(text, std::strlen(text) + 1);
    }
    const char *kept(size_t at) const { return at == SIZE_MAX ? nullptr : strings.data() + at; }
    void forget_header()
    {
        strings.shrink(0);
        params.shrink(0);
        type = disposition = filename = SIZE_MAX;
    }

    // ---- the end of a header ----
    bool has_charset() const
    {
        for (size_t i = 0; i < params.size(); ++i)
            if (same_name(strings.data() + params[i].name, "charset"))
                return true;
        return false;
    }
    const char *content_type() const
    {
        const char *t = kept(type);
        return t != nullptr ? t : "text/plain";
    }
    BodyForm form() const
    {
        // Text is text/... without a file name: a file keeps its bytes.
        return BodyForm{strncasecmp(content_type(), "text/", 5) == 0 && filename == SIZE_MAX, crlf};
    }

    // Writes the fields the header still lacks and ends it.  type_value
    // overrides the content type (multipart/..., message/rfc822); boundary
    // is the multipart's; encoding is the body's (MOX_ENC_UNSET: none
    // written).
    int end_header(const char *type_value, const char *boundary, int32_t encoding)
    {
        Frame &f = top();
        int code = MOX_WRITER_OK;
        if (f.message && !f.has_mime_version)
            code = field_raw(field, "MIME-Version", "1.0");
        if (code == MOX_WRITER_OK && f.message && !f.has_date)
            code = field_date(field, "Date", MOX_WRITER_NOW, MOX_WRITER_LOCAL_ZONE);
        if (code == MOX_WRITER_OK && f.message && !f.has_message_id) {
            char id[300];
            if (!make_message_id(random, random_context, id, sizeof id))
                return fail(MOX_WRITER_IO);
            code = field_message_ids(field, "Message-ID", id);
        }
        // Content-Type with the boundary first, the caller's parameters,
        // the file name and, for a text body, its charset: the writer's
        // text is UTF-8 unless the caller named another.  A file's charset
        // is the caller's to know.
        Array<FieldParam> list;
        const char *value = type_value != nullptr ? type_value : content_type();
        bool listed = true;
        if (boundary != nullptr)
            listed = list.push(FieldParam{"boundary", boundary});
        for (size_t i = 0; listed && i < params.size(); ++i)
            listed = list.push(
                FieldParam{strings.data() + params[i].name, strings.data() + params[i].value});
        if (listed && filename != SIZE_MAX)
            listed = list.push(FieldParam{"name", kept(filename)});
        if (listed && type_value == nullptr && form().text && !has_charset())
            listed = list.push(FieldParam{"charset", "utf-8"});
        if (!listed)
            code = MOX_WRITER_NO_MEMORY;
        if (code == MOX_WRITER_OK)
            code = field_with_params(field, "Content-Type", value, list.data(), list.size());
        if (code == MOX_WRITER_OK && encoding != MOX_ENC_UNSET)
            code = field_raw(field, "Content-Transfer-Encoding", encoding_name(encoding));
        if (code == MOX_WRITER_OK && disposition != SIZE_MAX) {
            FieldParam name{"filename", kept(filename)};
            code = field_with_params(field,
                                     "Content-Disposition",
                                     kept(disposition),
                                     &name,
                                     filename != SIZE_MAX ? 1 : 0);
        }
        if (code != MOX_WRITER_OK) {
            field.shrink(0);
            return fail(code);
        }
        put_field();
        put_break();
        forget_header();
        return 1;
    }

    // ---- boundaries ----
    // The boundaries of the multiparts around the entity on top.
    Boundaries boundaries()
    {
        active.shrink(0);
        for (size_t i = 0; i < frames.size(); ++i)
            if (frames[i].state == State::multipart)
                if (!active.append(frames[i].boundary, kBoundaryLength))
                    return Boundaries{nullptr, SIZE_MAX};
        return Boundaries{active.data(), active.size() / kBoundaryLength};
    }
    // ---- bodies ----
    static int encode_to(void *context, const char *bytes, size_t n)
    {
        auto *w = static_cast<mox_writer *>(context);
        w->out.put_direct(bytes, n);
        return w->out.ok() ? 1 : 0;
    }
    // Starts the body on top, whose header is still open, as `encoding`
    // (chosen already); without `text_qp`, quoted-printable keeps every
    // byte (CR and LF encoded).
    int start_body(int32_t encoding, BodyForm f, bool text_qp)
    {
        if (!end_header(nullptr, nullptr, encoding))
            return 0;
        if (encoding == MOX_ENC_QP || encoding == MOX_ENC_BASE64) {
            int flags = (crlf ? MOX_ENCODE_CRLF : MOX_ENCODE_LF) | (text_qp ? MOX_ENCODE_TEXT : 0);
            if (!encoder.start(encoding, flags, encode_to, this))
                return fail(MOX_WRITER_NO_MEMORY);
            streamed = Streamed::encoded;
            // Text in base64 gets the writer's line breaks before it is
            // encoded, as it would in any other encoding.
            if (encoding == MOX_ENC_BASE64 && f.text)
                text_breaks = new (text_breaks_space) TextBreaks(crlf);
        } else {
            plain = new (plain_space) PlainBody(out, f);
            streamed = Streamed::plain;
        }
        top().state = State::body;
        return 1;
    }
    // Feeds the open body; a streamed plain body is checked first.
    int feed_body(const uchar *p, size_t n, int32_t encoding)
    {
        if (streamed == Streamed::encoded) {
            if (text_breaks != nullptr)
                text_breaks->feed(p, n, [this](const uchar *b, size_t k) { encoder.feed(b, k); });
            else
                encoder.feed(p, n);
            return encoder.ok() ? 1 : ok();
        }
        if (scanner != nullptr) {
            scanner->feed(p, n);
            int code = check_plain(scanner->stats(), BodyForm{form_text, crlf}, encoding);
            // A CR at the end of this piece may yet be followed by LF.
            if (code != MOX_WRITER_OK)
                return fail_body(code);
        }
        plain->feed(p, n);
        return 1;
    }
    // A body streamed as 7bit, 8bit or binary broke its form: the message
    // cannot be completed.
    int fail_body(int code)
    {
        fail(code);
        dead = true;
        return 0;
    }
    int end_body()
    {
        if (streamed == Streamed::encoded) {
            if (text_breaks != nullptr)
                text_breaks->finish([this](const uchar *b, size_t k) { encoder.feed(b, k); });
            text_breaks = nullptr;
            encoder.finish();
        } else if (streamed == Streamed::plain) {
            if (scanner != nullptr) {
                scanner->finish();
                int code = check_plain(scanner->stats(), BodyForm{form_text, crlf}, plain_encoding);
                scanner = nullptr;
                if (code != MOX_WRITER_OK)
                    return fail_body(code);
            }
            plain->finish();
        }
        streamed = Streamed::none;
        plain = nullptr;
        scanner = nullptr;
        top().state = State::done;
        return ok();
    }
    bool form_text = false;
    int32_t plain_encoding = MOX_ENC_7BIT;

    // Opens a body of unknown content: text as quoted-printable, the rest
    // as base64, or as forced, a plain body then checked as it goes.
    int open_streamed(int32_t encoding)
    {
        BodyForm f = form();
        if (encoding == MOX_ENC_UNSET)
            encoding = f.text ? MOX_ENC_QP : MOX_ENC_BASE64;
        if (is_plain(encoding)) {
            Boundaries around = boundaries();
            if (around.count == SIZE_MAX)
                return fail(MOX_WRITER_NO_MEMORY);
            scanner = new (scanner_space) ContentScanner(around);
            form_text = f.text;
            plain_encoding = encoding;
        }
        if (!start_body(encoding, f, f.text)) {
            scanner = nullptr;
            return 0;
        }
        return 1;
    }

    // The encoding of a whole body, from its scan, or the code refusing it.
    int settle(const ContentStats &stats, BodyForm f, int32_t &encoding, bool &text_qp)
    {
        text_qp = f.text || breaks_fit(stats, f);
        if (encoding == MOX_ENC_UNSET) {
            encoding = choose_encoding(stats, f);
            return MOX_WRITER_OK;
        }
        if (encoding == MOX_ENC_QP && !f.text)
            text_qp = false;
        return is_plain(encoding) ? check_plain(stats, f, encoding) : MOX_WRITER_OK;
    }

    // ---- closing ----
    // Ends the entity on top and takes it off the stack (the message itself
    // stays, done).
    int close_top()
    {
        Frame &f = top();
        switch (f.state) {
        case State::header:
            // No body was given: an empty one.
            if (!end_header(nullptr, nullptr, MOX_ENC_7BIT))
                return 0;
            break;
        case State::body:
            if (!end_body())
                return 0;
            break;
        case State::multipart:
            // RFC 2046 section 5.1.1: a multipart holds at least one part.
            if (!f.any_part)
                return fail(MOX_WRITER_BAD_ORDER);
            put_delimiter(f, true);
            break;
        case State::message:
        case State::done:
            break;
        }
        if (frames.size() > 1) {
            frames.shrink(frames.size() - 1);
            // The entity below held it: an attached message's part is done.
            if (top().state == State::message)
                top().state = State::done;
        } else {
            top().state = State::done;
        }
        return ok();
    }
    // Closes entities above the innermost one in `state` (found from the
    // top; the bottom frame counts only when `bottom`); false when there is
    // none.
    int close_to(State state, bool message_frame, size_t &at)
    {
        size_t i = frames.size();
        while (i != 0) {
            --i;
            Frame &f = frames[i];
            bool hit = message_frame ? f.message && i != 0 : f.state == state;
            if (hit)
                break;
            if (i == 0)
                return fail(MOX_WRITER_BAD_ORDER);
        }
        at = i;
        while (frames.size() - 1 > at)
            if (!close_top())
                return 0;
        return 1;
    }
};

#endif
