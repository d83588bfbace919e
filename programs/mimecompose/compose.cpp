/*
 * Turns a Message into MIME through a mox_writer. open_sources opens every body and attachment,
 * checks that text and HTML bodies are UTF-8, and copies a body that is not a regular file into an
 * unnamed temporary file. write_message then makes the writer's calls in the order the structure
 * needs: fields, body parts, finish. close_sources closes what was opened. Each step stops at its
 * first failure and reports it as one line on standard error through warn; with rehearse set,
 * every body is written empty.
 */
#include "mimecompose/compose.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/input.h"
#include "common/output.h"

namespace mimecompose {

void warn(const std::string &text)
{
    // Values quoted in a diagnostic may hold the very controls they were
    // refused for: shown escaped, never as line breaks.
    std::string line = "mimecompose: ";
    // Every control byte below 0x20 other than CR and LF, and DEL too, becomes a hex escape: byte
    // 0x07 is shown as \x07.
    for (unsigned char c : text) {
        if (c == '\r')
            line += "\\r";
        else if (c == '\n')
            line += "\\n";
        else if (c < 0x20 || c == 0x7F) {
            // The longest escape, "\x7F", is four characters and a NUL, so eight bytes are enough.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            line += escape;
        } else
            line += static_cast<char>(c);
    }
    line += "\n";
    // Nothing more can be done about a failing standard error.
    (void)programs::write_all(2, line.data(), line.size());
}

namespace {

// One row of the lookup table. guess_type compares each row in turn against the lower-cased
// extension.
struct Extension {
    const char *extension;
    const char *type;
};

// The types mail programs most often send, by the extension in lower case.
const Extension extensions[] = {
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"ics", "text/calendar"},
    {"vcf", "text/vcard"},
    {"md", "text/markdown"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
};

} // namespace

// Trailing slashes are stripped before the last component is taken: "dir/report.pdf/" gives
// "report.pdf", and a path without a slash is returned whole.
std::string base_name(const std::string &path)
{
    std::string name = path;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string guess_type(const std::string &path)
{
    std::string name = base_name(path);
    size_t dot = name.rfind('.');
    // A name whose only dot comes first, such as ".profile", counts as having no extension. For
    // "a.tar.gz" only "gz" is looked up.
    if (dot == std::string::npos || dot == 0)
        return "application/octet-stream";
    std::string extension = name.substr(dot + 1);
    // Only ASCII letters are lowered, so "PHOTO.JPG" matches "jpg". A name that ends in "." leaves
    // an empty extension that matches no row.
    for (char &c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const Extension &e : extensions)
        if (extension == e.extension)
            return e.type;
    return "application/octet-stream";
}

// Validates UTF-8 one piece at a time. need_, low_ and high_ carry a character that was cut at the
// end of the previous piece. ok_, once false, stays false, and every later call returns without
// looking.
void Utf8Check::feed(const unsigned char *bytes, size_t n)
{
    size_t i = 0;
    // The rest of a character cut at the end of the piece before.
    for (; need_ > 0 && i < n && ok_; i++) {
        if (bytes[i] < low_ || bytes[i] > high_)
            ok_ = false;
        --need_;
        low_ = 0x80;
        high_ = 0xBF;
    }
    while (ok_ && i < n) {
        // ASCII, most of a text, eight bytes at a time.
        while (i + 8 <= n) {
            // memcpy reads eight bytes without an unaligned load. The mask finds any byte with its
            // high bit set, and then the bytes are walked one at a time.
            uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            if (word & 0x8080808080808080ull)
                break;
            i += 8;
        }
        while (i < n && bytes[i] < 0x80)
            ++i;
        if (i == n)
            return;
        // RFC 3629 section 4: the second byte's range depends on the first.
        const unsigned char c = bytes[i];
        unsigned char low = 0x80, high = 0xBF;
        int more;
        // Any lead byte outside these ranges fails: a continuation byte (80 to BF), C0 and C1
        // (which could only begin overlong forms), and F5 to FF.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0)
                low = 0xA0; // overlong
            else if (c == 0xED)
                high = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0)
                low = 0x90; // overlong
            else if (c == 0xF4)
                high = 0x8F; // past U+10FFFF
        } else {
            ok_ = false;
            return;
        }
        ++i;
        for (; more > 0; --more, ++i) {
            // The bounds saved here are the ones for the next expected byte, because low and high
            // are reset to 80 and BF only after a byte has been checked.
            if (i == n) {
                // Cut here: the next piece goes on.
                need_ = more;
                low_ = low;
                high_ = high;
                return;
            }
            if (bytes[i] < low || bytes[i] > high) {
                ok_ = false;
                return;
            }
            low = 0x80;
            high = 0xBF;
        }
    }
}

namespace {

// An unnamed file in TMPDIR (or /tmp), gone when closed.
int temporary_file()
{
    // An empty TMPDIR is treated like an unset one.
    const char *dir = getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0')
        dir = "/tmp";
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // The fallback is taken only for the errors that mean O_TMPFILE is not supported. Any other
    // failure is returned as -1, with errno set by open.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    std::string name = std::string(dir) + "/mimecompose.XXXXXX";
    // Unlinking right away leaves a file with no name. It lasts only as long as the descriptor is
    // open.
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        unlink(name.c_str());
    return fd;
}

// Opens a text or HTML body and checks that it is UTF-8.  A regular file is
// read once for the check and rewound; anything else is copied to an
// unnamed file on the way, since the writer reads a regular file twice
// (first to choose the transfer encoding).
bool open_body(Body &body, const char *what)
{
    // A body given as a value has no file to open or check.
    if (body.value)
        return true;
    // "-" means standard input. Descriptor 0 is never closed on any path below.
    const bool standard_input = body.path == "-";
    const std::string shown = standard_input ? std::string("standard input") : body.path;
    int fd = standard_input ? 0 : open(body.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        warn(shown + ": " + std::strerror(errno));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        warn(shown + ": " + std::strerror(EISDIR));
        if (!standard_input)
            close(fd);
        return false;
    }
    int spool = -1;
    // A pipe or terminal can be read only once, so its bytes are copied into the spool as they are
    // checked. The writer then reads the spool instead.
    if (!S_ISREG(st.st_mode)) {
        spool = temporary_file();
        if (spool < 0) {
            warn(std::string("a temporary file for ") + shown + ": " + std::strerror(errno));
            if (!standard_input)
                close(fd);
            return false;
        }
    }
    Utf8Check check;
    // The 64 KiB block is static, which keeps it off the stack. Every call to open_body shares it.
    static char block[1 << 16];
    bool read_failed = false, spool_failed = false;
    for (;;) {
        ssize_t got = programs::read_full(fd, block, sizeof block);
        if (got < 0) {
            read_failed = true;
            break;
        }
        if (got == 0)
            break;
        check.feed(reinterpret_cast<const unsigned char *>(block), static_cast<size_t>(got));
        // Spooled input is read to its end even after a UTF-8 fault, so the fault is reported only
        // after all of the input has been consumed.
        if (spool >= 0 && !programs::write_all(spool, block, static_cast<size_t>(got))) {
            spool_failed = true;
            break;
        }
        // A regular file is only checked: stop at the first fault.
        if (spool < 0 && !check.ok())
            break;
    }
    // errno is saved now, before the diagnostic's string building and writing can change it.
    int error = errno;
    bool ok = false;
    if (read_failed)
        warn(shown + ": " + std::strerror(error));
    else if (spool_failed)
        warn(std::string("a temporary file for ") + shown + ": " + std::strerror(error));
    else if (!check.finish())
        // The body goes out labelled charset=utf-8: bytes in another
        // charset would be shown garbled, so they are not sent as text.
        warn(shown + ": the " + what +
             " is not UTF-8 (convert it, e.g. with iconv, or send it with --attach)");
    else if (lseek(spool >= 0 ? spool : fd, 0, SEEK_SET) != 0)
        warn(shown + ": " + std::strerror(errno));
    else
        ok = true;
    // After spooling, the original descriptor is no longer needed, and the spool takes its place
    // as the body's descriptor.
    if (spool >= 0) {
        if (!standard_input)
            close(fd);
        fd = spool;
    }
    if (!ok) {
        if (fd != 0)
            close(fd);
        return false;
    }
    body.fd = fd;
    return true;
}

// Opens an attachment and rejects a directory. Any other kind of file is accepted as it is,
// without reading it.
bool open_attachment(Attachment &attachment)
{
    int fd = open(attachment.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        warn(attachment.path + ": " + std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        warn(attachment.path + ": " + std::strerror(EISDIR));
        close(fd);
        return false;
    }
    attachment.fd = fd;
    return true;
}

} // namespace

// Bodies are opened before attachments, and the first failure stops everything. Descriptors opened
// before it stay in message, and close_sources closes them.
bool open_sources(Message &message)
{
    if (message.text && !open_body(*message.text, "text"))
        return false;
    if (message.html && !open_body(*message.html, "HTML"))
        return false;
    for (Attachment &attachment : message.attachments)
        if (!open_attachment(attachment))
            return false;
    return true;
}

void close_sources(Message &message)
{
    // Testing fd > 0 leaves standard input open. Setting -1 makes a second close_sources do
    // nothing.
    auto close_fd = [](int &fd) {
        if (fd > 0)
            close(fd);
        fd = -1;
    };
    if (message.text)
        close_fd(message.text->fd);
    if (message.html)
        close_fd(message.html->fd);
    for (Attachment &attachment : message.attachments)
        close_fd(attachment.fd);
}

// Turns a writer error code into the words shown after "what:" in a diagnostic. A code not listed
// here gives "unknown error".
const char *writer_error_text(int error)
{
    switch (error) {
    case MOX_WRITER_BAD_NAME:
        return "not a field or parameter name (printable ASCII without \":\")";
    case MOX_WRITER_BAD_VALUE:
        return "a value with CR, LF or NUL, text that is not UTF-8, or an address, "
               "message id or content type that does not parse";
    case MOX_WRITER_TOO_LONG:
        return "a word too long for a 998-character line";
    case MOX_WRITER_BAD_ORDER:
        return "a call out of order";
    case MOX_WRITER_COLLISION:
        return "a body holds a boundary line";
    case MOX_WRITER_IO:
        return "writing failed";
    case MOX_WRITER_NO_MEMORY:
        return "memory exhausted";
    default:
        return "unknown error";
    }
}

namespace {

// Wraps a writer so that each failing call gives exactly one diagnostic and returns false, which
// lets write_message chain the calls with && and ||.
class Writing {
  public:
    Writing(mox_writer *writer, bool rehearse) : writer_(writer), rehearse_(rehearse) {}

    // The diagnostic for a call that failed on `what`.
    bool fail(const std::string &what)
    {
        int error = mox_writer_error(writer_);
        std::string text = what + ": " + writer_error_text(error);
        // errno is shown only for I/O errors. It can be trusted because content and write_message
        // set it to 0 before the calls that can fail that way.
        if (error == MOX_WRITER_IO && errno != 0)
            text += std::string(" (") + std::strerror(errno) + ")";
        warn(text);
        return false;
    }

    bool field(const Field &f)
    {
        int ok = 0;
        switch (f.kind) {
        case Field::addresses:
            ok = mox_writer_addresses(writer_, f.name.c_str(), f.value.c_str());
            break;
        case Field::text:
            ok = mox_writer_text(writer_, f.name.c_str(), f.value.c_str());
            break;
        case Field::raw:
            ok = mox_writer_raw(writer_, f.name.c_str(), f.value.c_str());
            break;
        case Field::message_ids:
            ok = mox_writer_message_ids(writer_, f.name.c_str(), f.value.c_str());
            break;
        case Field::date:
            ok = mox_writer_date(writer_, f.name.c_str(), f.seconds, f.zone);
            break;
        }
        // The raw fallback applies only to address and message-id fields that allow it, and only
        // when the writer refused the value itself. Only a rehearsal warns; the real pass falls
        // back without a word.
        if (!ok && f.raw_fallback && mox_writer_error(writer_) == MOX_WRITER_BAD_VALUE &&
            (f.kind == Field::addresses || f.kind == Field::message_ids)) {
            if (rehearse_)
                warn(f.given_as + ": \"" + f.value + "\" does not parse; written as it stands");
            ok = mox_writer_raw(writer_, f.name.c_str(), f.value.c_str());
        }
        return ok ? true : fail(f.given_as);
    }

    bool text(const Body &body, const char *type)
    {
        // Diagnostics name a body given as a value by its type, and a body read from a file by its
        // path.
        const std::string what = body.value ? std::string(type) + " body" : body.path;
        if (!mox_writer_content_type(writer_, type) ||
            !mox_writer_type_param(writer_, "charset", "utf-8"))
            return fail(what);
        // A value is passed as a pointer to its string. A null pointer makes content read body.fd
        // instead.
        return content(body.fd, body.value ? &*body.value : nullptr, what);
    }

    bool empty_text()
    {
        if (!mox_writer_content_type(writer_, "text/plain") ||
            !mox_writer_type_param(writer_, "charset", "utf-8"))
            return fail("the empty text body");
        // No descriptor and no value: content writes an empty body.
        return content(-1, nullptr, "the empty text body");
    }

    bool attachment(const Attachment &a)
    {
        // With no --type given, the type comes from the path's extension. With no name given, the
        // name is the path's last component.
        const std::string type = a.type.empty() ? guess_type(a.path) : a.type;
        const std::string name = a.name.empty() ? base_name(a.path) : a.name;
        if (!mox_writer_part_begin(writer_))
            return fail(a.given_as);
        if (!mox_writer_content_type(writer_, type.c_str()))
            return fail(a.given_as + ": the type \"" + type + "\"");
        if (!a.charset.empty() && !mox_writer_type_param(writer_, "charset", a.charset.c_str()))
            return fail(a.given_as + ": the charset \"" + a.charset + "\"");
        // A nameless attachment gets its disposition with no file name.
        if (!mox_writer_disposition(
                writer_, a.disposition.c_str(), a.nameless ? nullptr : name.c_str()))
            return fail(a.given_as + ": the name \"" + name + "\"");
        if (!a.content_id.empty()) {
            const std::string id = "<" + a.content_id + ">";
            // Raw: "<part1>" without "@" is common in real mail.
            if (!mox_writer_raw(writer_, "Content-ID", id.c_str()))
                return fail(a.given_as + ": the content id \"" + a.content_id + "\"");
        }
        // A file that is not text (nor a message, which RFC 2046 section
        // 5.2.1 keeps in 7bit, 8bit or binary) goes out in base64 at once:
        // the library would choose it for such bytes anyway, after reading
        // the whole file once more to find that out.  Text lets the library
        // choose (7bit or quoted-printable keep it readable).
        const bool bytes = type.rfind("text/", 0) != 0 && type.rfind("message/", 0) != 0 &&
                           type.rfind("multipart/", 0) != 0;
        return content(a.fd, nullptr, a.given_as, bytes ? MOX_ENC_BASE64 : MOX_ENC_UNSET);
    }

    bool content(int fd, const std::string *value, const std::string &what,
                 int32_t encoding = MOX_ENC_UNSET)
    {
        int ok;
        // errno is cleared so that fail() reports only an errno set during this call.
        errno = 0;
        // A rehearsal writes every body empty. Every header and structure call is checked without
        // reading any file, so the files stay at offset 0 for the real pass.
        if (rehearse_ || (fd < 0 && value == nullptr))
            ok = mox_writer_body(writer_, "", 0, MOX_ENC_UNSET);
        else if (value != nullptr)
            ok = mox_writer_body(writer_, value->data(), value->size(), MOX_ENC_UNSET);
        else
            ok = mox_writer_body_fd(writer_, fd, encoding);
        return ok ? true : fail(what);
    }

    bool begin(const char *subtype)
    {
        return mox_writer_multipart_begin(writer_, subtype)
                   ? true
                   : fail(std::string("multipart/") + subtype);
    }
    bool part() { return mox_writer_part_begin(writer_) ? true : fail("a part"); }
    bool end() { return mox_writer_multipart_end(writer_) ? true : fail("a multipart"); }

  private:
    mox_writer *writer_;
    bool rehearse_;
};

} // namespace

// Makes every writer call for the message, each in the order the writer needs. When it returns
// false, the diagnostic has already been given.
bool write_message(mox_writer *writer, const Message &message, bool rehearse)
{
    Writing w(writer, rehearse);
    for (const Field &field : message.fields)
        if (!w.field(field))
            return false;

    // text/plain, text/html, or both as multipart/alternative (RFC 2046
    // section 5.1.4: the plainest first); with attachments all of it in a
    // multipart/mixed, the text first, even when there is no text at all.
    const bool mixed = !message.attachments.empty();
    if (mixed && !w.begin("mixed"))
        return false;
    // Without attachments a body is always written, and it is an empty text/plain when neither
    // text nor HTML was given.
    if (message.text || message.html || !mixed) {
        if (mixed && !w.part())
            return false;
        if (message.text && message.html) {
            // The alternative is closed before any attachment part begins, so its two parts stay
            // inside it.
            if (!w.begin("alternative") || !w.part() || !w.text(*message.text, "text/plain") ||
                !w.part() || !w.text(*message.html, "text/html") || !w.end())
                return false;
        } else if (message.html) {
            if (!w.text(*message.html, "text/html"))
                return false;
        } else if (message.text) {
            if (!w.text(*message.text, "text/plain"))
                return false;
        } else if (!w.empty_text()) {
            return false;
        }
    }
    for (const Attachment &attachment : message.attachments)
        if (!w.attachment(attachment))
            return false;
    if (mixed && !w.end())
        return false;
    // errno is cleared so that an I/O failure in finish can name its own cause.
    errno = 0;
    // A failure while the writer is finishing is reported against "the message".
    if (!mox_writer_finish(writer))
        return w.fail("the message");
    return true;
}

} // namespace mimecompose
