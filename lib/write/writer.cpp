// The message writer: a stack of the entities being written (the message,
// its parts, attached messages), each going from its header to its body,
// over one staging area in front of the caller's sink.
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

using namespace mox_internal;

namespace {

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

int64_t read_some(int fd, uchar *block, size_t n)
{
    for (;;) {
        ssize_t got = ::read(fd, block, n);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

int64_t pread_some(int fd, uchar *block, size_t n, off_t at)
{
    for (;;) {
        ssize_t got = ::pread(fd, block, n, at);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

int write_fd(void *context, const char *bytes, size_t n)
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

bool same_name(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

const char *encoding_name(int32_t encoding)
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

bool is_plain(int32_t encoding)
{
    return encoding == MOX_ENC_7BIT || encoding == MOX_ENC_8BIT || encoding == MOX_ENC_BINARY;
}

bool known_encoding(int32_t encoding)
{
    return encoding == MOX_ENC_UNSET || encoding == MOX_ENC_QP || encoding == MOX_ENC_BASE64 ||
           is_plain(encoding);
}

} // namespace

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
        // the file name and, for text, its charset: the writer's text is
        // UTF-8 unless the caller named another.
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
        if (listed && type_value == nullptr && strncasecmp(value, "text/", 5) == 0 &&
            !has_charset())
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
            put_break();
            out.put("--", 2);
            out.put(f.boundary, kBoundaryLength);
            out.put("--", 2);
            put_break();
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

namespace {

mox_writer *make_writer(mox_write_fn write, void *context, int options)
{
    if (write == nullptr)
        return nullptr;
    void *space = mox_alloc(sizeof(mox_writer));
    if (space == nullptr)
        return nullptr;
    auto *w = new (space) mox_writer(write, context, options);
    if (!w->frames.push(Frame{.message = true})) {
        w->~mox_writer();
        std::free(space);
        return nullptr;
    }
    return w;
}

template <class Call> int field_call(mox_writer *w, const char *name, Call call)
{
    if (!w->begin_field(name))
        return 0;
    return w->end_field(name, call());
}

bool null_value(const char *value)
{
    return value == nullptr;
}

} // namespace

extern "C" {

mox_writer *mox_writer_new(mox_write_fn write, void *context, int options)
{
    return make_writer(write, context, options);
}

mox_writer *mox_writer_new_fd(int fd, int options)
{
    // The descriptor is kept in the writer, which the callback reaches.
    mox_writer *w = make_writer(write_fd, nullptr, options);
    if (w == nullptr)
        return nullptr;
    w->fd = fd;
    w->out.~StagedOut();
    new (&w->out) StagedOut(write_fd, &w->fd);
    return w;
}

mox_writer *mox_writer_new_buffer(mox_buffer *buffer, int options)
{
    if (buffer == nullptr)
        return nullptr;
    mox_writer *w = make_writer(mox_write_to_buffer, buffer, options);
    if (w != nullptr)
        w->to_buffer = true;
    return w;
}

void mox_writer_set_random(mox_writer *writer, mox_random_fn random, void *context)
{
    writer->random = random != nullptr ? random : system_random;
    writer->random_context = random != nullptr ? context : nullptr;
}

int mox_writer_error(const mox_writer *writer)
{
    return writer->error;
}

int mox_writer_text(mox_writer *w, const char *name, const char *value)
{
    if (null_value(value))
        return w->dead ? 0 : w->fail(MOX_WRITER_BAD_VALUE);
    return field_call(w, name, [&] { return field_text(w->field, name, value); });
}

int mox_writer_raw(mox_writer *w, const char *name, const char *value)
{
    if (null_value(value))
        return w->dead ? 0 : w->fail(MOX_WRITER_BAD_VALUE);
    return field_call(w, name, [&] { return field_raw(w->field, name, value); });
}

int mox_writer_addresses(mox_writer *w, const char *name, const char *list)
{
    if (null_value(list))
        return w->dead ? 0 : w->fail(MOX_WRITER_BAD_VALUE);
    return field_call(w, name, [&] { return field_addresses(w->field, name, list); });
}

int mox_writer_mailbox(mox_writer *w, const char *name, const char *display, const char *address)
{
    if (null_value(address))
        return w->dead ? 0 : w->fail(MOX_WRITER_BAD_VALUE);
    return field_call(w, name, [&] { return field_mailbox(w->field, name, display, address); });
}

int mox_writer_message_ids(mox_writer *w, const char *name, const char *ids)
{
    if (null_value(ids))
        return w->dead ? 0 : w->fail(MOX_WRITER_BAD_VALUE);
    return field_call(w, name, [&] { return field_message_ids(w->field, name, ids); });
}

int mox_writer_date(mox_writer *w, const char *name, int64_t seconds, int32_t zone_minutes)
{
    return field_call(w, name, [&] { return field_date(w->field, name, seconds, zone_minutes); });
}

int mox_writer_content_type(mox_writer *w, const char *type)
{
    if (!w->header_open())
        return 0;
    if (type == nullptr)
        return w->fail(MOX_WRITER_BAD_VALUE);
    int code = field_content_type_check(type);
    if (code != MOX_WRITER_OK)
        return w->fail(code);
    // multipart and message types come with their body calls.
    if (strncasecmp(type, "multipart/", 10) == 0)
        return w->fail(MOX_WRITER_BAD_VALUE);
    code = w->try_field("Content-Type", type, nullptr);
    if (code != MOX_WRITER_OK)
        return w->fail(code);
    if (!w->keep(type, w->type))
        return w->fail(MOX_WRITER_NO_MEMORY);
    return w->ok();
}

int mox_writer_type_param(mox_writer *w, const char *name, const char *value)
{
    if (!w->header_open())
        return 0;
    if (name == nullptr || value == nullptr)
        return w->fail(name == nullptr ? MOX_WRITER_BAD_NAME : MOX_WRITER_BAD_VALUE);
    int code = field_param_check(name, value);
    if (code != MOX_WRITER_OK)
        return w->fail(code);
    // The boundary and the file name are the writer's to write.
    if (same_name(name, "boundary") || same_name(name, "name"))
        return w->fail(MOX_WRITER_BAD_NAME);
    FieldParam tried{name, value};
    code = w->try_field("Content-Type", "text/plain", &tried);
    if (code != MOX_WRITER_OK)
        return w->fail(code);
    PendingParam p{};
    if (!w->keep(name, p.name) || !w->keep(value, p.value) || !w->params.push(p))
        return w->fail(MOX_WRITER_NO_MEMORY);
    return w->ok();
}

int mox_writer_disposition(mox_writer *w, const char *disposition, const char *filename)
{
    if (!w->header_open())
        return 0;
    if (disposition == nullptr)
        return w->fail(MOX_WRITER_BAD_VALUE);
    // A disposition is a token (RFC 2183), checked as a parameter name is.
    int code = field_param_check(disposition, "");
    if (code == MOX_WRITER_OK && filename != nullptr)
        code = field_param_check("filename", filename);
    FieldParam tried{"filename", filename};
    if (code == MOX_WRITER_OK)
        code = w->try_field(
            "Content-Disposition", disposition, filename != nullptr ? &tried : nullptr);
    if (code != MOX_WRITER_OK)
        return w->fail(code == MOX_WRITER_BAD_NAME ? MOX_WRITER_BAD_VALUE : code);
    if (!w->keep(disposition, w->disposition) ||
        (filename != nullptr && !w->keep(filename, w->filename)))
        return w->fail(MOX_WRITER_NO_MEMORY);
    return w->ok();
}

int mox_writer_body(mox_writer *w, const void *bytes, size_t n, int32_t encoding)
{
    if (!w->header_open())
        return 0;
    if ((bytes == nullptr && n != 0) || !known_encoding(encoding))
        return w->fail(MOX_WRITER_BAD_VALUE);
    auto p = static_cast<const uchar *>(bytes);
    BodyForm f = w->form();
    bool text_qp = f.text;
    if (encoding == MOX_ENC_UNSET || is_plain(encoding)) {
        Boundaries around = w->boundaries();
        if (around.count == SIZE_MAX)
            return w->fail(MOX_WRITER_NO_MEMORY);
        ContentScanner scan(around);
        scan.feed(p, n);
        scan.finish();
        int code = w->settle(scan.stats(), f, encoding, text_qp);
        if (code != MOX_WRITER_OK)
            return w->fail(code);
    } else if (encoding == MOX_ENC_QP && !f.text) {
        text_qp = false;
    }
    if (!w->start_body(encoding, f, text_qp))
        return 0;
    if (!w->feed_body(p, n, encoding))
        return 0;
    return w->end_body();
}

int mox_writer_body_fd(mox_writer *w, int fd, int32_t encoding)
{
    if (!w->header_open())
        return 0;
    if (!known_encoding(encoding))
        return w->fail(MOX_WRITER_BAD_VALUE);
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return w->fail(MOX_WRITER_IO);
    if (!S_ISREG(st.st_mode) || !(encoding == MOX_ENC_UNSET || is_plain(encoding))) {
        // Read once, as it comes.
        if (!w->open_streamed(encoding))
            return 0;
        for (;;) {
            int64_t got = read_some(fd, w->block, sizeof w->block);
            if (got < 0)
                return w->fail_body(MOX_WRITER_IO);
            if (got == 0)
                break;
            if (!w->feed_body(w->block, static_cast<size_t>(got), encoding))
                return 0;
        }
        return w->end_body();
    }
    // A file is read twice: its scan chooses, then it is written.
    off_t start = lseek(fd, 0, SEEK_CUR);
    if (start < 0)
        return w->fail(MOX_WRITER_IO);
    BodyForm f = w->form();
    Boundaries around = w->boundaries();
    if (around.count == SIZE_MAX)
        return w->fail(MOX_WRITER_NO_MEMORY);
    ContentScanner scan(around);
    uint64_t size = st.st_size > start ? static_cast<uint64_t>(st.st_size - start) : 0;
    for (off_t at = start;;) {
        int64_t got = pread_some(fd, w->block, sizeof w->block, at);
        if (got < 0)
            return w->fail(MOX_WRITER_IO);
        if (got == 0)
            break;
        scan.feed(w->block, static_cast<size_t>(got));
        at += got;
        // Once escapes are past a sixth of the whole, quoted-printable is
        // out and base64 certain: the rest need not be read to choose.  A
        // first block that is plainly binary (a NUL, or a third of it to
        // escape) settles it as well, as file(1) would.
        const ContentStats &s = scan.stats();
        uint64_t escapes = s.high + s.control + s.equals;
        if (encoding == MOX_ENC_UNSET &&
            (escapes * 6 >= size ||
             (s.bytes == static_cast<uint64_t>(got) && (s.nul != 0 || escapes * 3 > s.bytes))))
            break;
    }
    scan.finish();
    bool text_qp = f.text;
    int code = w->settle(scan.stats(), f, encoding, text_qp);
    if (code != MOX_WRITER_OK)
        return w->fail(code);
    if (!w->start_body(encoding, f, text_qp))
        return 0;
    for (off_t at = start;;) {
        int64_t got = pread_some(fd, w->block, sizeof w->block, at);
        if (got < 0)
            return w->fail_body(MOX_WRITER_IO);
        if (got == 0)
            break;
        if (!w->feed_body(w->block, static_cast<size_t>(got), encoding))
            return 0;
        at += got;
    }
    // Read to its end, as for any other descriptor.
    lseek(fd, 0, SEEK_END);
    return w->end_body();
}

int mox_writer_body_begin(mox_writer *w, int32_t encoding)
{
    if (!w->header_open())
        return 0;
    if (!known_encoding(encoding))
        return w->fail(MOX_WRITER_BAD_VALUE);
    return w->open_streamed(encoding);
}

int mox_writer_body_write(mox_writer *w, const void *bytes, size_t n)
{
    if (w->dead)
        return 0;
    if (w->top().state != State::body)
        return w->fail(MOX_WRITER_BAD_ORDER);
    if (bytes == nullptr && n != 0)
        return w->fail(MOX_WRITER_BAD_VALUE);
    if (!w->feed_body(static_cast<const uchar *>(bytes), n, w->plain_encoding))
        return 0;
    return w->ok();
}

int mox_writer_body_end(mox_writer *w)
{
    if (w->dead)
        return 0;
    if (w->top().state != State::body)
        return w->fail(MOX_WRITER_BAD_ORDER);
    return w->end_body();
}

int mox_writer_multipart_begin(mox_writer *w, const char *subtype)
{
    if (!w->header_open())
        return 0;
    if (subtype == nullptr)
        return w->fail(MOX_WRITER_BAD_VALUE);
    char type[128];
    int written = std::snprintf(type, sizeof type, "multipart/%s", subtype);
    if (written < 0 || static_cast<size_t>(written) >= sizeof type)
        return w->fail(MOX_WRITER_BAD_VALUE);
    int code = field_content_type_check(type);
    if (code != MOX_WRITER_OK)
        return w->fail(code);
    char boundary[kBoundaryLength + 1];
    Boundaries taken = w->boundaries();
    if (taken.count == SIZE_MAX)
        return w->fail(MOX_WRITER_NO_MEMORY);
    if (!make_boundary(w->random, w->random_context, taken, boundary))
        return w->fail(MOX_WRITER_IO);
    // A multipart's own file name and disposition would be read as those
    // of a part; the caller's parameters stay.
    if (!w->end_header(type, boundary, MOX_ENC_UNSET))
        return 0;
    Frame &f = w->top();
    std::memcpy(f.boundary, boundary, sizeof boundary);
    f.state = State::multipart;
    return w->ok();
}

int mox_writer_part_begin(mox_writer *w)
{
    if (w->dead)
        return 0;
    size_t at = 0;
    if (!w->close_to(State::multipart, false, at))
        return 0;
    Frame &m = w->frames[at];
    // RFC 2046 section 5.1.1: the line break before a delimiter belongs to
    // it; the first follows the blank line that ends the header.
    if (m.any_part)
        w->put_break();
    w->out.put("--", 2);
    w->out.put(m.boundary, kBoundaryLength);
    w->put_break();
    m.any_part = true;
    if (!w->frames.push(Frame{}))
        return w->fail(MOX_WRITER_NO_MEMORY);
    w->forget_header();
    return w->ok();
}

int mox_writer_multipart_end(mox_writer *w)
{
    if (w->dead)
        return 0;
    size_t at = 0;
    if (!w->close_to(State::multipart, false, at))
        return 0;
    Frame &m = w->frames[at];
    if (!m.any_part)
        return w->fail(MOX_WRITER_BAD_ORDER);
    w->put_break();
    w->out.put("--", 2);
    w->out.put(m.boundary, kBoundaryLength);
    w->out.put("--", 2);
    w->put_break();
    m.state = State::done;
    return w->ok();
}

int mox_writer_message_begin(mox_writer *w)
{
    if (!w->header_open())
        return 0;
    if (!w->end_header("message/rfc822", nullptr, MOX_ENC_UNSET))
        return 0;
    w->top().state = State::message;
    if (!w->frames.push(Frame{.message = true}))
        return w->fail(MOX_WRITER_NO_MEMORY);
    return w->ok();
}

int mox_writer_message_end(mox_writer *w)
{
    if (w->dead)
        return 0;
    size_t at = 0;
    if (!w->close_to(State::header, true, at))
        return 0;
    return w->close_top();
}

} // extern "C"

namespace {

// An attached message given whole: its line breaks made the writer's, sent
// as 7bit, 8bit or binary (RFC 2046 section 5.2.1).
template <class Feed> int attached_message(mox_writer *w, Feed feed_all)
{
    if (!w->header_open())
        return 0;
    Boundaries around = w->boundaries();
    if (around.count == SIZE_MAX)
        return w->fail(MOX_WRITER_NO_MEMORY);
    ContentScanner scan(around);
    if (!feed_all([&](const uchar *p, size_t n) { scan.feed(p, n); }))
        return w->fail(MOX_WRITER_IO);
    scan.finish();
    const ContentStats &s = scan.stats();
    int32_t encoding = s.nul != 0 ? MOX_ENC_BINARY : s.high != 0 ? MOX_ENC_8BIT : MOX_ENC_7BIT;
    BodyForm text{true, w->crlf};
    int code = check_plain(s, text, encoding);
    if (code != MOX_WRITER_OK)
        return w->fail(code);
    if (!w->end_header("message/rfc822", nullptr, encoding))
        return 0;
    PlainBody body(w->out, text);
    if (!feed_all([&](const uchar *p, size_t n) { body.feed(p, n); }))
        return w->fail_body(MOX_WRITER_IO);
    body.finish();
    w->top().state = State::done;
    return w->ok();
}

} // namespace

extern "C" {

int mox_writer_message_bytes(mox_writer *w, const void *bytes, size_t n)
{
    if (!w->dead && bytes == nullptr && n != 0)
        return w->fail(MOX_WRITER_BAD_VALUE);
    auto p = static_cast<const uchar *>(bytes);
    return attached_message(w, [&](auto sink) {
        sink(p, n);
        return true;
    });
}

int mox_writer_message_fd(mox_writer *w, int fd)
{
    if (w->dead)
        return 0;
    off_t start = lseek(fd, 0, SEEK_CUR);
    if (start < 0)
        return w->fail(MOX_WRITER_BAD_VALUE); // a pipe cannot be read twice
    return attached_message(w, [&](auto sink) {
        for (off_t at = start;;) {
            int64_t got = pread_some(fd, w->block, sizeof w->block, at);
            if (got < 0)
                return false;
            if (got == 0)
                return true;
            sink(w->block, static_cast<size_t>(got));
            at += got;
        }
    });
}

int mox_writer_finish(mox_writer *w)
{
    if (w->dead)
        return 0;
    while (w->frames.size() > 1)
        if (!w->close_top())
            return 0;
    if (w->top().state != State::done && !w->close_top())
        return 0;
    w->out.flush();
    return w->ok();
}

void mox_writer_free(mox_writer *w)
{
    if (w == nullptr)
        return;
    w->~mox_writer();
    std::free(w);
}

} // extern "C"
