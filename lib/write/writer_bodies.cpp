// The message writer's bodies: from memory, from a descriptor or in
// pieces, their transfer encoding chosen from a scan of their content or
// checked against the one forced; and attached messages given whole.
#include <sys/stat.h>

#include "write/writer_internal.h"

extern "C" {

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
    int read = read_blocks(fd, start, w->block, sizeof w->block, [&](const uchar *p, size_t n) {
        scan.feed(p, n);
        // Once escapes are past a sixth of the whole, quoted-printable is
        // out and base64 certain: the rest need not be read to choose.  A
        // first block that is plainly binary (a NUL, or a third of it to
        // escape) settles it as well, as file(1) would.
        const ContentStats &s = scan.stats();
        uint64_t escapes = s.high + s.control + s.equals;
        return encoding != MOX_ENC_UNSET ||
               (escapes * 6 < size && (s.bytes != n || (s.nul == 0 && escapes * 3 <= s.bytes)));
    });
    if (read < 0)
        return w->fail(MOX_WRITER_IO);
    scan.finish();
    bool text_qp = f.text;
    int code = w->settle(scan.stats(), f, encoding, text_qp);
    if (code != MOX_WRITER_OK)
        return w->fail(code);
    if (!w->start_body(encoding, f, text_qp))
        return 0;
    read = read_blocks(fd, start, w->block, sizeof w->block, [&](const uchar *p, size_t n) {
        return w->feed_body(p, n, encoding) != 0;
    });
    if (read < 0)
        return w->fail_body(MOX_WRITER_IO);
    if (read == 0)
        return 0;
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
        return read_blocks(fd, start, w->block, sizeof w->block, [&](const uchar *p, size_t n) {
                   sink(p, n);
                   return true;
               }) > 0;
    });
}

} // extern "C"
