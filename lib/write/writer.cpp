// The message writer: its creation, header fields, multipart structure,
// attached messages written by calls, and its end.
#include <cstdio>
#include <new>

#include "write/writer_internal.h"

namespace {

// Builds the writer in space from mox_alloc with placement new and pushes its bottom frame. A null
// callback, a failed allocation or a failed push returns null.
mox_writer *make_writer(mox_write_fn write, void *context, int options)
{
    if (write == nullptr)
        return nullptr;
    void *space = mox_alloc(sizeof(mox_writer));
    if (space == nullptr)
        return nullptr;
    auto *w = new (space) mox_writer(write, context, options);
    // The bottom frame has message set, so end_header adds MIME-Version, Date and Message-ID to
    // it, and close_top marks it done instead of popping it. A failed push tears the writer down
    // the way mox_writer_free does.
    if (!w->frames.push(Frame{.message = true})) {
        w->~mox_writer();
        std::free(space);
        return nullptr;
    }
    return w;
}

// The lambda that builds the field runs only after begin_field has checked the header state and
// the name. end_field then either writes the field or empties it and records the code.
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
    // make_writer built out with a null context. It is destroyed and rebuilt in place so that
    // write_fd receives &w->fd, an address inside the allocated writer.
    w->out.~StagedOut();
    new (&w->out) StagedOut(write_fd, &w->fd);
    return w;
}

mox_writer *mox_writer_new_buffer(mox_buffer *buffer, int options)
{
    if (buffer == nullptr)
        return nullptr;
    mox_writer *w = make_writer(mox_write_to_buffer, buffer, options);
    // With to_buffer set, ok() reports a failing sink as MOX_WRITER_NO_MEMORY instead of
    // MOX_WRITER_IO.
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
    // ok() resets error on each success and fail() sets it, so this is the outcome of the last
    // call that reached either.
    return writer->error;
}

int mox_writer_text(mox_writer *w, const char *name, const char *value)
{
    // This check comes before field_call, so a dead writer returns 0 and keeps its earlier error.
    // MOX_WRITER_BAD_VALUE does not itself make the writer dead.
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
    // The field is rendered here only to test the value; end_header writes the kept copy. A second
    // call leaves the earlier copy in strings until forget_header.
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
    // Each parameter is tried alone in a text/plain field, so only its own length is checked here,
    // not all parameters together.
    code = w->try_field("Content-Type", "text/plain", &tried);
    if (code != MOX_WRITER_OK)
        return w->fail(code);
    PendingParam p{};
    // Parameters are kept in call order and never merged, so the same name given twice is kept
    // twice.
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

int mox_writer_multipart_begin(mox_writer *w, const char *subtype)
{
    if (!w->header_open())
        return 0;
    if (subtype == nullptr)
        return w->fail(MOX_WRITER_BAD_VALUE);
    char type[128];
    int written = std::snprintf(type, sizeof type, "multipart/%s", subtype);
    // "multipart/" takes 10 of the 128 bytes, so a subtype of up to 117 characters fits. At 118
    // characters snprintf returns 128 and the call is refused.
    if (written < 0 || static_cast<size_t>(written) >= sizeof type)
        return w->fail(MOX_WRITER_BAD_VALUE);
    int code = field_content_type_check(type);
    if (code != MOX_WRITER_OK)
        return w->fail(code);
    char boundary[kBoundaryLength + 1];
    Boundaries taken = w->boundaries();
    if (taken.count == SIZE_MAX)
        return w->fail(MOX_WRITER_NO_MEMORY);
    // The boundaries of the multiparts already open around this entity are passed to
    // make_boundary. Its failure counts as MOX_WRITER_IO, which marks the writer dead.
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
    // Closes whatever is still open above the innermost multipart, such as a previous part; a part
    // still in its header gets an empty 7bit body. With no multipart open, the call fails with
    // MOX_WRITER_BAD_ORDER.
    if (!w->close_to(State::multipart, false, at))
        return 0;
    Frame &m = w->frames[at];
    w->put_delimiter(m, false);
    // Set after the delimiter is written, so only the first delimiter goes out without a leading
    // line break.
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
    // RFC 2046 section 5.1.1: a multipart holds at least one part.
    if (!m.any_part)
        return w->fail(MOX_WRITER_BAD_ORDER);
    w->put_delimiter(m, true);
    // The frame stays on the stack as done; a later close_top, from finish or from an outer
    // close_to, pops it.
    m.state = State::done;
    return w->ok();
}

int mox_writer_message_begin(mox_writer *w)
{
    if (!w->header_open())
        return 0;
    // The enclosing header ends as message/rfc822 with no Content-Transfer-Encoding. The pushed
    // frame has message set, so it gets its own generated fields.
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
    // Finds the innermost attached message (never the bottom frame) and closes what lies above it.
    // close_top then pops it and marks the holding entity done.
    if (!w->close_to(State::header, true, at))
        return 0;
    return w->close_top();
}

int mox_writer_finish(mox_writer *w)
{
    if (w->dead)
        return 0;
    // Each close_top pops one frame. The bottom frame is closed only if it is not done, so
    // finishing right after some header fields writes the generated fields and an empty 7bit body.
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
    // The writer was built with placement new in mox_alloc space, so it is destroyed explicitly
    // and its space freed with std::free. A null pointer is ignored.
    w->~mox_writer();
    std::free(w);
}

} // extern "C"
