// mox._mox: the Python binding of the C interface (mox.h).
//
// The library reuses its buffers: a body line lives until the next read from
// its parser, a header record until the next header call, a part record
// until the next part begins, and an archive's parser is restarted for every
// message.  Lines are therefore copied into bytes as they are pulled, and
// every object that refers into a parser (Header, Part, the iterators, an
// archive's Message) carries the generation it was made in and checks it on
// every use: a stale view raises StaleError instead of reading freed memory.
//
// The library never throws; exceptions here stay on the Python side, and the
// read callback that the library calls catches everything and hands the
// error back through the reader's error flag.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "mox.h"

namespace py = pybind11;

namespace {

// Python classes defined by the package (mox/__init__.py) and handed over
// once by _setup(): the enums, Address and AddressList.
struct Classes {
    py::object content_type, encoding, disposition, address, address_list;
};
Classes *g_classes = nullptr;
PyObject *g_stale_error = nullptr;

[[noreturn]] void raise_stale(const char *what)
{
    PyErr_SetString(g_stale_error, what);
    throw py::error_already_set();
}

[[noreturn]] void raise_errno(int error, const std::string &path)
{
    errno = error;
    if (path.empty())
        PyErr_SetFromErrno(PyExc_OSError);
    else
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

// Library strings are bytes in no known charset: UTF-8 where they are UTF-8,
// every other byte kept as a lone surrogate (PEP 383), so that
// s.encode("utf-8", "surrogateescape") gives back the exact bytes.
py::object text(const char *s)
{
    if (!s)
        return py::none();
    PyObject *o =
        PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(std::strlen(s)), "surrogateescape");
    if (!o)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::object bytes_of(const char *s, size_t n)
{
    if (!s)
        return py::none();
    PyObject *o = PyBytes_FromStringAndSize(s, static_cast<Py_ssize_t>(n));
    if (!o)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::object bytes_of(const char *s)
{
    return s ? bytes_of(s, std::strlen(s)) : py::none();
}

// A descriptor of our own for a path, closed on exec.
int open_path(const py::object &path, std::string &name)
{
    py::object fs = py::module_::import("os").attr("fsencode")(path);
    name = fs.cast<std::string>();
    if (name.find('\0') != std::string::npos)
        throw py::value_error("embedded NUL byte in the path");
    int fd;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        raise_errno(errno, name);
    return fd;
}

bool is_path(const py::handle &source)
{
    return py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__");
}

bool is_data(const py::handle &source)
{
    return PyBytes_Check(source.ptr()) || PyByteArray_Check(source.ptr()) ||
           PyMemoryView_Check(source.ptr());
}

// Bytes the library may read in place: a bytes object is immutable and
// always followed by a NUL byte, as mox_block asks; anything else is copied.
py::bytes as_bytes(const py::handle &source)
{
    if (PyBytes_Check(source.ptr()))
        return py::reinterpret_borrow<py::bytes>(source);
    PyObject *o = PyBytes_FromObject(source.ptr());
    if (!o)
        throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(o);
}

// A file object with a usable descriptor: a duplicate of it, positioned
// where the object's own position stands (its buffer may have read ahead);
// -1 when the object has no descriptor or cannot tell its position (a pipe
// behind a buffer), which is then read through its read method instead.
int file_descriptor(const py::object &file)
{
    if (!py::hasattr(file, "fileno"))
        return -1;
    int fd;
    try {
        fd = file.attr("fileno")().cast<int>();
        if (!file.attr("seekable")().cast<bool>())
            return -1;
        const auto position = file.attr("tell")().cast<long long>();
        int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            raise_errno(errno, "");
        if (lseek(copy, static_cast<off_t>(position), SEEK_SET) < 0) {
            int error = errno;
            ::close(copy);
            raise_errno(error, "");
        }
        return copy;
    } catch (py::error_already_set &e) {
        // io.UnsupportedOperation (BytesIO, wrappers) means no descriptor.
        if (e.matches(PyExc_OSError) || e.matches(PyExc_AttributeError) ||
            e.matches(PyExc_ValueError))
            return -1;
        throw;
    }
}

} // namespace

struct Mbox;

// One message: a parser of its own (mox.open) or an archive's parser lent
// for the current message (ArchiveMessage).
struct Message {
    enum class Stage { Headers, Lines, Parts, Done };
    enum class PartStage { Headers, Lines, Done };

    mox_parser *parser = nullptr;
    bool owned = true;
    bool closed = false;
    int fd = -1;      // our descriptor (opened or duplicated); closed by close()
    py::object keep;  // the bytes a memory parser reads in place
    std::string name; // the path opened, for error messages

    // Reading through a file object's read method.
    py::object file;
    std::string chunk;
    size_t chunk_used = 0;
    std::optional<py::error_already_set> pending;
    bool error_reported = false;

    // Set while a library call runs.  The read method of a file object may
    // let another thread run, which must not enter the parser meanwhile nor
    // look at a record the call is replacing.
    bool busy = false;

    Stage stage = Stage::Headers;
    PartStage part_stage = PartStage::Done;
    uint64_t header_gen = 0;
    uint64_t part_gen = 0;

    // Set for an archive's message.
    Mbox *box = nullptr;
    py::object box_owner;
    uint64_t box_gen = 0;

    Message() = default;
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    virtual ~Message() { release(); }

    const mox_line_reader *reader() const
    {
        return parser && parser->unfolder ? parser->unfolder->reader : nullptr;
    }

    // Marks a library call; keeps the errno of a read that failed in it.
    struct Busy {
        Message &m;
        explicit Busy(Message &message) : m(message)
        {
            m.busy = true;
            errno = 0;
        }
        ~Busy()
        {
            m.busy = false;
            const mox_line_reader *r = m.reader();
            if (r && r->error && !m.read_errno)
                m.read_errno = errno ? errno : EIO;
        }
        Busy(const Busy &) = delete;
        Busy &operator=(const Busy &) = delete;
    };
    int read_errno = 0;

    void close()
    {
        if (busy)
            throw py::value_error("the message is being read by another call");
        release();
    }

    void release()
    {
        if (owned && parser)
            mox_end(parser);
        parser = nullptr;
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        closed = true;
        keep = py::object();
        file = py::object();
        ++header_gen;
        ++part_gen;
    }

    void check() const;

    static int64_t read_file(void *context, char *bytes, uint64_t n) noexcept;

    // Raises what the input's end hides: an exception of the file object's
    // read method, or a failed read(2).
    void raise_if_failed()
    {
        if (pending) {
            error_reported = true;
            py::error_already_set e = std::move(*pending);
            pending.reset();
            throw e;
        }
        const mox_line_reader *r = reader();
        if (r && r->error && !error_reported) {
            error_reported = true;
            raise_errno(read_errno ? read_errno : EIO, name);
        }
    }

    mox_header *next_header()
    {
        check();
        if (stage != Stage::Headers)
            return nullptr;
        mox_header *before = parser ? parser->header : nullptr;
        mox_header *h;
        {
            Busy guard(*this);
            h = parser ? mox_next_header(parser) : nullptr;
        }
        // At the end of the block the last record stays as it was.
        if (h || (parser && parser->header != before))
            ++header_gen;
        if (!h) {
            stage = Stage::Lines;
            raise_if_failed();
        }
        return h;
    }

    // The next top-level body line (valid until the next read), or NULL.
    const char *next_line_raw()
    {
        read_headers();
        if (stage != Stage::Lines)
            return nullptr;
        char *line;
        {
            Busy guard(*this);
            line = parser ? mox_next_line(parser) : nullptr;
        }
        if (!line) {
            stage = Stage::Parts;
            raise_if_failed();
        }
        return line;
    }

    py::object next_line()
    {
        const char *line = next_line_raw();
        return line ? bytes_of(line, mox_line_length(parser)) : py::object();
    }

    // The top-level headers, read to their end: the message's fields are
    // then complete.
    void read_headers()
    {
        check();
        while (stage == Stage::Headers)
            next_header();
    }

    mox_header *next_part_header()
    {
        if (part_stage != PartStage::Headers)
            return nullptr;
        mox_header *before = parser->header;
        mox_header *h;
        {
            Busy guard(*this);
            h = mox_part_next_header(parser);
        }
        if (h || parser->header != before)
            ++header_gen;
        if (!h) {
            part_stage = PartStage::Lines;
            raise_if_failed();
        }
        return h;
    }

    const char *next_part_line_raw()
    {
        while (part_stage == PartStage::Headers)
            next_part_header();
        if (part_stage != PartStage::Lines)
            return nullptr;
        char *line;
        {
            Busy guard(*this);
            line = mox_part_next_line(parser);
        }
        if (!line) {
            part_stage = PartStage::Done;
            raise_if_failed();
        }
        return line;
    }

    py::object next_part_line()
    {
        const char *line = next_part_line_raw();
        return line ? bytes_of(line, mox_line_length(parser)) : py::object();
    }

    // Starts the next part, passing over what is left of the message before
    // it; false after the last part.
    bool next_part()
    {
        read_headers();
        while (stage == Stage::Lines)
            next_line();
        if (stage != Stage::Parts)
            return false;
        while (part_stage != PartStage::Done)
            next_part_line();
        check();
        if (!parser || mox_is_eof(parser) || !(parser->content_type & MOX_CT_MULTIPART)) {
            stage = Stage::Done;
            raise_if_failed();
            return false;
        }
        ++part_gen;
        if (!mox_part_begin(parser)) {
            stage = Stage::Done;
            throw std::bad_alloc();
        }
        part_stage = PartStage::Headers;
        return true;
    }
};

struct ArchiveMessage : Message {
    uint64_t offset = 0;
    py::object envelope;
    std::optional<uint64_t> size;
};

struct Mbox {
    mox_mbox *box = nullptr;
    int fd = -1; // ours, closed by close(); a caller's descriptor is not
    py::object keep;
    uint64_t gen = 0;
    bool done = false;
    std::string name;

    Mbox() = default;
    Mbox(const Mbox &) = delete;
    Mbox &operator=(const Mbox &) = delete;
    ~Mbox() { close(); }

    void close()
    {
        mox_mbox_free(box);
        box = nullptr;
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        keep = py::object();
        ++gen;
        done = true;
    }
};

void Message::check() const
{
    if (box) {
        if (!box->box)
            throw py::value_error("the archive of this message is closed");
        if (box->gen != box_gen)
            raise_stale("this message was passed over by a later pull from its archive");
    }
    if (closed)
        throw py::value_error("the message is closed");
    if (busy)
        throw py::value_error("the message is being read by another call");
}

int64_t Message::read_file(void *context, char *bytes, uint64_t n) noexcept
{
    auto *m = static_cast<Message *>(context);
    if (m->pending || !m->file)
        return -1;
    try {
        if (m->chunk_used == m->chunk.size()) {
            py::object got = m->file.attr("read")(64 * 1024);
            if (got.is_none())
                throw py::type_error(
                    "the file object returned None (non-blocking files cannot be read)");
            if (!PyBytes_Check(got.ptr()))
                got = as_bytes(got);
            char *data;
            Py_ssize_t length;
            if (PyBytes_AsStringAndSize(got.ptr(), &data, &length) < 0)
                throw py::error_already_set();
            m->chunk.assign(data, static_cast<size_t>(length));
            m->chunk_used = 0;
            if (length == 0)
                return 0;
        }
        const size_t take = std::min<size_t>(n, m->chunk.size() - m->chunk_used);
        std::memcpy(bytes, m->chunk.data() + m->chunk_used, take);
        m->chunk_used += take;
        return static_cast<int64_t>(take);
    } catch (py::error_already_set &e) {
        m->pending = std::move(e);
    } catch (py::builtin_exception &e) {
        e.set_error();
        m->pending = py::error_already_set();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        m->pending = py::error_already_set();
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "reading the file object failed");
        m->pending = py::error_already_set();
    }
    return -1;
}

// A header record of a message, valid until the next header call on it; or
// a detached record of its own (copy(), parse_header()).
struct Header {
    Message *msg = nullptr;
    py::object owner;
    uint64_t gen = 0;
    const mox_header *record_at = nullptr; // the parser's record when made
    mox_header *own = nullptr;

    Header() = default;
    Header(const Header &) = delete;
    Header &operator=(const Header &) = delete;
    ~Header() { mox_header_free(own); }

    const mox_header *record() const
    {
        if (own)
            return own;
        msg->check();
        if (msg->header_gen != gen || !msg->parser || msg->parser->header != record_at)
            raise_stale("this header was invalidated by a later header call on its message "
                        "(Header.copy() keeps a header)");
        return record_at;
    }
};

struct Part {
    Message *msg = nullptr;
    py::object owner;
    uint64_t gen = 0;

    const mox_part *record() const
    {
        msg->check();
        if (msg->part_gen != gen || !msg->parser || !msg->parser->part)
            raise_stale("this part was passed over by a later part of its message");
        return msg->parser->part;
    }

    // The record once the part's headers, which fill it, are read.
    const mox_part *headed() const
    {
        record();
        while (msg->part_stage == Message::PartStage::Headers)
            msg->next_part_header();
        return record();
    }
};

struct HeaderIter {
    Message *msg = nullptr;
    py::object owner;
    bool in_part = false;
    uint64_t part_gen = 0;
};

namespace {

void check_part(const Message *msg, uint64_t part_gen);

// The body line iterator is a plain CPython type: it runs once per line,
// and a for loop calls its tp_iternext slot directly, without the argument
// handling of a bound method.
struct LineIter {
    PyObject ob_base; // PyObject_HEAD
    PyObject *owner;  // the Message (strong reference)
    Message *msg;
    int in_part;
    uint64_t part_gen;
};
PyTypeObject *g_line_iter_type = nullptr;

PyObject *line_iter_next(PyObject *self)
{
    auto *it = reinterpret_cast<LineIter *>(self);
    if (!it->msg) {
        PyErr_SetString(PyExc_TypeError,
                        "line iterators come from Message.lines() and Part.lines()");
        return nullptr;
    }
    try {
        py::object line;
        if (it->in_part) {
            check_part(it->msg, it->part_gen);
            line = it->msg->next_part_line();
        } else {
            line = it->msg->next_line();
        }
        // NULL without an exception set ends the iteration.
        return line ? line.release().ptr() : nullptr;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

void line_iter_dealloc(PyObject *self)
{
    PyTypeObject *type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<LineIter *>(self)->owner);
    type->tp_free(self);
    Py_DECREF(type);
}

py::object line_iter(Message *msg, const py::object &owner, bool in_part, uint64_t part_gen)
{
    PyObject *o = PyType_GenericAlloc(g_line_iter_type, 0);
    if (!o)
        throw py::error_already_set();
    auto *it = reinterpret_cast<LineIter *>(o);
    it->owner = owner.inc_ref().ptr();
    it->msg = msg;
    it->in_part = in_part;
    it->part_gen = part_gen;
    return py::reinterpret_steal<py::object>(o);
}

void add_line_iter_type(py::module_ &m)
{
    static PyType_Slot slots[] = {
        {Py_tp_doc,
         const_cast<char *>("Body lines (bytes without their line end), read as they are pulled.")},
        {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void *>(line_iter_next)},
        {Py_tp_dealloc, reinterpret_cast<void *>(line_iter_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"mox.LineIterator", sizeof(LineIter), 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject *type = PyType_FromSpec(&spec);
    if (!type)
        throw py::error_already_set();
    g_line_iter_type = reinterpret_cast<PyTypeObject *>(type);
    m.attr("LineIterator") = py::reinterpret_borrow<py::object>(type);
}

} // namespace

struct PartIter {
    Message *msg = nullptr;
    py::object owner;
};

namespace {

void check_part(const Message *msg, uint64_t part_gen)
{
    msg->check();
    if (msg->part_gen != part_gen)
        raise_stale("this part was passed over by a later part of its message");
}

Header *header_view(Message *msg, const py::object &owner, const mox_header *record)
{
    auto *h = new Header();
    h->msg = msg;
    h->owner = owner;
    h->gen = msg->header_gen;
    h->record_at = record;
    return h;
}

std::unique_ptr<Header> detached(const char *line)
{
    auto h = std::make_unique<Header>();
    h->own = mox_header_parse(line);
    if (!h->own)
        throw std::bad_alloc();
    return h;
}

py::object params_of(const mox_header *h)
{
    py::list out;
    if (h->params)
        for (const mox_param *p = h->params->next; p; p = p->next)
            out.append(py::make_tuple(text(p->name), text(p->value)));
    return out;
}

py::object addresses_of(const mox_header *h)
{
    mox_address_list *list = mox_address_list_parse(h->value);
    if (!list)
        throw std::bad_alloc();
    try {
        py::object out = g_classes->address_list();
        for (const mox_address *a = list->head ? list->head->next : nullptr; a; a = a->next)
            out.attr("append")(g_classes->address(text(a->name), text(a->local), text(a->domain)));
        out.attr("group") = text(list->group);
        mox_address_list_free(list);
        return out;
    } catch (...) {
        mox_address_list_free(list);
        throw;
    }
}

// A body transfer-decoded as it is pulled: the iterator of Part.decoded()
// and Message.decoded(), and the reader behind text().  The decoder is one
// allocation of constant size and the chunk it fills is handed out at
// kChunk bytes, so memory stays flat whatever the size of the body.
struct Decoded {
    static constexpr size_t kChunk = 64 * 1024;

    Message *msg = nullptr;
    py::object owner;
    bool in_part = false;
    uint64_t part_gen = 0;
    // A message's own body runs to the end of the input and keeps its last
    // line break; in a multipart (a part, or the preamble) the break before
    // a boundary line is the boundary's (RFC 2046 section 5.1.1), and a
    // part cut short by the end of the input is read the same way.
    bool keep_last_break = false;
    // Every line break as LF (text()): what the message's lines hold, as
    // quoted-printable's hard breaks always are; breaks inside base64 are
    // content and stay.
    bool lf_breaks = false;
    mox_decoder *decoder = nullptr;
    mox_eol pending = MOX_EOL_NONE;
    bool done = false;
    std::string out;

    Decoded() = default;
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;
    ~Decoded() { mox_decoder_free(decoder); }

    static int write(void *context, const char *bytes, size_t n)
    {
        static_cast<Decoded *>(context)->out.append(bytes, n);
        return 1;
    }

    void check() const
    {
        if (in_part)
            check_part(msg, part_gen);
        else
            msg->check();
    }

    void feed_break(mox_eol eol)
    {
        if (eol == MOX_EOL_CRLF && !lf_breaks)
            mox_decoder_feed(decoder, "\r\n", 2);
        else if (eol == MOX_EOL_CRLF)
            mox_decoder_feed(decoder, "\n", 1);
        else if (eol == MOX_EOL_LF)
            mox_decoder_feed(decoder, "\n", 1);
    }

    // Decodes lines until a chunk is full or the body ends; false when
    // nothing is left to hand out.
    bool fill()
    {
        out.clear();
        while (!done && out.size() < kChunk) {
            const char *line = in_part ? msg->next_part_line_raw() : msg->next_line_raw();
            if (!line) {
                if (keep_last_break)
                    feed_break(pending);
                mox_decoder_finish(decoder);
                done = true;
                break;
            }
            feed_break(pending);
            mox_decoder_feed(decoder, line, static_cast<size_t>(mox_line_length(msg->parser)));
            pending = mox_line_eol(msg->parser);
        }
        return !out.empty();
    }
};

std::unique_ptr<Decoded> decoded_body(Message *msg, const py::object &owner, bool in_part,
                                      uint64_t part_gen, int32_t encoding, bool keep_last_break)
{
    auto d = std::make_unique<Decoded>();
    d->msg = msg;
    d->owner = owner;
    d->in_part = in_part;
    d->part_gen = part_gen;
    d->keep_last_break = keep_last_break;
    d->decoder = mox_decoder_new(encoding, MOX_LINES_LF, Decoded::write, d.get());
    if (!d->decoder)
        throw std::bad_alloc();
    return d;
}

// The rest of a body decoded and converted from its charset (NULL: not
// known, see mox_charset_to_utf8) to a str.
py::object body_text(Decoded &d, const char *charset)
{
    std::string utf8;
    auto write = [](void *context, const char *bytes, size_t n) {
        static_cast<std::string *>(context)->append(bytes, n);
        return 1;
    };
    std::unique_ptr<mox_charset_decoder, void (*)(mox_charset_decoder *)> converter(
        mox_charset_decoder_new(charset, write, &utf8), mox_charset_decoder_free);
    if (!converter)
        throw std::bad_alloc();
    d.lf_breaks = true;
    d.check();
    while (d.fill())
        mox_charset_decoder_feed(converter.get(), d.out.data(), d.out.size());
    mox_charset_decoder_finish(converter.get());
    // The converter writes UTF-8 only; "replace" is a second safety net.
    PyObject *o =
        PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
    if (!o)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

std::string copy_of(const char *s)
{
    return s ? std::string(s) : std::string();
}

// mox_record_write over the messages of an archive (mox.records): one JSON
// record each, as mimejson writes them, handed out as dicts.  A byte range
// of a file (start, end) reads from start and stops at the first message
// beginning at or after end; offsets stay those of the whole file.
struct Records {
    mox_mbox *box = nullptr;
    int fd = -1; // ours, closed by close()
    py::object keep;
    std::string name; // the path, for error messages
    std::string file; // source.file
    bool has_file = false;
    mox_record_options options{};
    mox_buffer *out = nullptr;
    uint64_t base = 0;
    std::optional<uint64_t> end;
    bool done = false;
    bool busy = false;
    py::object loads;

    Records() = default;
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;
    ~Records() { close(); }

    // close() of the Python object: not while another thread reads.
    void shut()
    {
        if (busy)
            throw py::value_error("the records are being read by another call");
        close();
    }

    void close()
    {
        mox_mbox_free(box);
        box = nullptr;
        mox_buffer_free(out);
        out = nullptr;
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        keep = py::object();
        done = true;
    }

    // The record writer asks for the size once the walk is over: the
    // archive's count, without the envelope line and the framing.
    static uint64_t message_size(void *box)
    {
        return mox_mbox_message_end(static_cast<mox_mbox *>(box));
    }

    // The next record as JSON text in `out`; false after the last one.
    bool next()
    {
        if (busy)
            throw py::value_error("the records are being read by another call");
        if (!box)
            throw py::value_error("the records are closed");
        if (done)
            return false;
        busy = true;
        bool written = false;
        mox_parser *p;
        uint64_t offset = 0;
        {
            // Nothing below calls back into Python: other threads may run.
            py::gil_scoped_release unlocked;
            errno = 0;
            p = mox_mbox_next(box);
            if (p) {
                offset = base + mox_mbox_offset(box);
                if (!end || offset < *end) {
                    options.offset = static_cast<int64_t>(offset);
                    options.size_context = box;
                    mox_buffer_clear(out);
                    written = mox_record_write(p, &options, out) != 0;
                }
            }
        }
        const int error = errno;
        busy = false;
        if (!p || (end && offset >= *end)) {
            done = true;
            if (!p && mox_mbox_failed(box))
                raise_errno(error ? error : EIO, name);
            return false;
        }
        if (!written)
            throw std::bad_alloc();
        return true;
    }

    py::object next_dict()
    {
        if (!next())
            return py::object();
        return loads(bytes_of(out->data, out->length));
    }
};

mox_mbox *open_archive(const py::object &source, int32_t flags, int &fd, py::object &keep,
                       std::string &name, const char *who);

void open_records(Records &r, const py::object &source, int32_t flags, uint64_t max_body,
                  bool unquote, const py::object &file, uint64_t start, std::optional<uint64_t> end)
{
    r.options.flags = flags;
    r.options.max_body = max_body;
    r.options.size = Records::message_size;
    r.out = mox_buffer_new();
    if (!r.out)
        throw std::bad_alloc();
    r.loads = py::module_::import("json").attr("loads");
    const int32_t mbox_flags = unquote ? MOX_MBOX_UNQUOTE : 0;
    if (start != 0 || end) {
        if (!is_path(source))
            throw py::value_error("start and end take a path only");
        r.fd = open_path(source, r.name);
        // A range that began inside a message would read its tail as a
        // message of its own, which no whole run ever gives.
        if (start != 0) {
            char around[6];
            const ssize_t got = pread(r.fd, around, sizeof around, static_cast<off_t>(start - 1));
            if (got < 0)
                raise_errno(errno, r.name);
            if (got != sizeof around || std::memcmp(around, "\nFrom ", sizeof around) != 0)
                throw py::value_error(
                    "start must be 0 or the offset of a line beginning \"From \"");
        }
        if (lseek(r.fd, static_cast<off_t>(start), SEEK_SET) < 0)
            raise_errno(errno, r.name);
        r.base = start;
        r.end = end;
        r.box = mox_mbox_open_fd(r.fd, mbox_flags);
        if (!r.box)
            throw std::bad_alloc();
    } else {
        r.box = open_archive(source, mbox_flags, r.fd, r.keep, r.name, "mox.records()");
    }
    // The path as given, as mimejson writes it.
    if (file.is_none() && is_path(source)) {
        r.file = r.name;
        r.has_file = true;
    }
    if (!file.is_none()) {
        r.file = PyUnicode_Check(file.ptr())
                     ? file.attr("encode")("utf-8", "surrogateescape").cast<std::string>()
                     : std::string(as_bytes(file));
        r.has_file = true;
    }
    if (r.has_file && r.file.find('\0') != std::string::npos)
        throw py::value_error("embedded NUL byte in the file name");
    r.options.file = r.has_file ? r.file.c_str() : nullptr;
}

// Fills a new parser for mox.open's source.
void begin(Message &m, const py::object &source)
{
    mox_parser *p = nullptr;
    if (is_data(source)) {
        py::bytes data = as_bytes(source);
        mox_block block{PyBytes_AS_STRING(data.ptr()),
                        static_cast<uint64_t>(PyBytes_GET_SIZE(data.ptr()))};
        // An empty message is a parser without a source: every read ends.
        p = block.length ? mox_begin(MOX_SRC_BUFFER, &block) : mox_begin(0, nullptr);
        m.keep = data;
    } else {
        int fd = -1;
        if (is_path(source)) {
            fd = open_path(source, m.name);
        } else if (py::isinstance<py::int_>(source) && !py::isinstance<py::bool_>(source)) {
            // A duplicate, so that the caller's descriptor is never closed;
            // it shares the caller's position.
            const int caller = source.cast<int>();
            if (caller < 0)
                throw py::value_error("negative file descriptor");
            fd = fcntl(caller, F_DUPFD_CLOEXEC, 0);
            if (fd < 0)
                raise_errno(errno, "");
        } else if (py::hasattr(source, "read")) {
            fd = file_descriptor(source);
            if (fd < 0)
                m.file = source;
        } else {
            throw py::type_error("mox.open() takes a path, a descriptor, bytes or a binary file "
                                 "object, not " +
                                 std::string(Py_TYPE(source.ptr())->tp_name));
        }
        m.fd = fd;
        int32_t descriptor = fd >= 0 ? fd : -2;
        p = mox_begin(MOX_SRC_FD, &descriptor);
        if (p && m.file) {
            p->unfolder->reader->read = Message::read_file;
            p->unfolder->reader->read_context = &m;
        }
    }
    if (!p)
        throw std::bad_alloc();
    m.parser = p;
}

// An archive over the source of mox.mbox() or mox.records(): `fd` is set to
// a descriptor of ours (to close), `keep` to bytes read in place, `name` to
// the path opened.
mox_mbox *open_archive(const py::object &source, int32_t flags, int &fd, py::object &keep,
                       std::string &name, const char *who)
{
    mox_mbox *box;
    if (py::isinstance<py::int_>(source) && !py::isinstance<py::bool_>(source)) {
        const int caller = source.cast<int>();
        if (caller < 0)
            throw py::value_error("negative file descriptor");
        box = mox_mbox_open_fd(caller, flags);
    } else if (is_data(source)) {
        py::bytes data = as_bytes(source);
        keep = data;
        box = mox_mbox_open_memory(PyBytes_AS_STRING(data.ptr()),
                                   static_cast<uint64_t>(PyBytes_GET_SIZE(data.ptr())),
                                   flags);
    } else if (is_path(source)) {
        fd = open_path(source, name);
        box = mox_mbox_open_fd(fd, flags);
    } else if (py::hasattr(source, "read")) {
        fd = file_descriptor(source);
        if (fd >= 0) {
            box = mox_mbox_open_fd(fd, flags);
        } else {
            // No descriptor to stream from: the archive is read whole.
            py::bytes data = as_bytes(source.attr("read")());
            keep = data;
            box = mox_mbox_open_memory(PyBytes_AS_STRING(data.ptr()),
                                       static_cast<uint64_t>(PyBytes_GET_SIZE(data.ptr())),
                                       flags);
        }
    } else {
        throw py::type_error(std::string(who) +
                             " takes a path, a descriptor, bytes or a binary file object, not " +
                             std::string(Py_TYPE(source.ptr())->tp_name));
    }
    if (!box)
        throw std::bad_alloc();
    return box;
}

void open_mbox(Mbox &b, const py::object &source, bool unquote)
{
    b.box =
        open_archive(source, unquote ? MOX_MBOX_UNQUOTE : 0, b.fd, b.keep, b.name, "mox.mbox()");
}

} // namespace

PYBIND11_MODULE(_mox, m)
{
    m.doc() = "Binding of libmox's C interface; use the package mox.";

    // Kept for the life of the process, as the module is.
    g_stale_error = PyErr_NewExceptionWithDoc(
        "mox.StaleError",
        "A Header, Part, iterator or archive message used after the pull that\n"
        "invalidated it: the parser has moved on and reuses the memory it referred to.",
        PyExc_RuntimeError,
        nullptr);
    if (!g_stale_error)
        throw py::error_already_set();
    m.attr("StaleError") = py::handle(g_stale_error);

    m.def(
        "_setup",
        [](py::object content_type,
           py::object encoding,
           py::object disposition,
           py::object address,
           py::object address_list) {
            if (!g_classes)
                g_classes = new Classes();
            *g_classes = Classes{content_type, encoding, disposition, address, address_list};
        },
        "Hands the package's Python classes to the binding (done by mox/__init__.py).");

    py::dict codes;
    codes["CT_OTHER"] = MOX_CT_OTHER;
    codes["CT_TEXT"] = MOX_CT_TEXT;
    codes["CT_MULTIPART"] = MOX_CT_MULTIPART;
    codes["ENC_OTHER"] = MOX_ENC_OTHER;
    codes["ENC_UNSET"] = MOX_ENC_UNSET;
    codes["ENC_BASE64"] = MOX_ENC_BASE64;
    codes["ENC_7BIT"] = MOX_ENC_7BIT;
    codes["ENC_8BIT"] = MOX_ENC_8BIT;
    codes["ENC_QP"] = MOX_ENC_QP;
    codes["ENC_BINARY"] = MOX_ENC_BINARY;
    codes["DISP_NONE"] = MOX_DISP_NONE;
    codes["DISP_INLINE"] = MOX_DISP_INLINE;
    codes["DISP_ATTACHMENT"] = MOX_DISP_ATTACHMENT;
    codes["DISP_FORMDATA"] = MOX_DISP_FORMDATA;
    m.attr("CODES") = codes;

    py::class_<Header>(
        m,
        "Header",
        "A parsed header: a view into its message valid until the next header record replaces "
        "it\n(then StaleError), or detached (copy(), parse_header()).  Text fields are UTF-8 "
        "with\nsurrogateescape for other bytes.")
        .def_property_readonly("name", [](const Header &h) { return text(h.record()->name); })
        .def_property_readonly("value", [](const Header &h) { return text(h.record()->value); })
        .def_property_readonly("raw", [](const Header &h) { return text(h.record()->raw); })
        .def_property_readonly("raw_bytes",
                               [](const Header &h) { return bytes_of(h.record()->raw); })
        .def_property_readonly("params", [](const Header &h) { return params_of(h.record()); })
        .def(
            "param",
            [](const Header &h, const std::string &key) {
                return text(mox_param_lookup(h.record(), key.c_str()));
            },
            "The value of the first parameter of that name (ASCII case ignored), or None.")
        .def(
            "addresses",
            [](const Header &h) { return addresses_of(h.record()); },
            "The value read as an address list: an AddressList of Address(name, local, domain),\n"
            "with the group name in .group.")
        .def(
            "copy",
            [](const Header &h) {
                const char *raw = h.record()->raw;
                return detached(raw ? raw : "");
            },
            "A detached header, parsed again from the raw line, that never goes stale.")
        .def_property_readonly("detached", [](const Header &h) { return h.own != nullptr; })
        .def_property_readonly("valid", [](const Header &h) {
            if (h.own)
                return true;
            return !h.msg->closed && h.msg->header_gen == h.gen && h.msg->parser &&
                   h.msg->parser->header == h.record_at &&
                   (!h.msg->box || (h.msg->box->box && h.msg->box->gen == h.msg->box_gen));
        });

    m.def(
        "parse_header",
        [](const py::object &line) {
            std::string bytes =
                PyUnicode_Check(line.ptr())
                    ? line.attr("encode")("utf-8", "surrogateescape").cast<std::string>()
                    : std::string(as_bytes(line));
            if (bytes.find('\0') != std::string::npos)
                throw py::value_error("embedded NUL byte in the header line");
            return detached(bytes.c_str());
        },
        "A detached Header parsed from one unfolded header line (str or bytes).");

    py::class_<HeaderIter>(
        m, "HeaderIterator", "Headers of a message or part, read as they are pulled.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](HeaderIter &it) {
            mox_header *h;
            if (it.in_part) {
                check_part(it.msg, it.part_gen);
                h = it.msg->next_part_header();
            } else {
                h = it.msg->next_header();
            }
            if (!h)
                throw py::stop_iteration();
            return header_view(it.msg, it.owner, h);
        });

    add_line_iter_type(m);

    py::class_<PartIter>(
        m, "PartIterator", "The parts of a multipart message, nested ones as one flat sequence.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](PartIter &it) {
            if (!it.msg->next_part())
                throw py::stop_iteration();
            auto *p = new Part();
            p->msg = it.msg;
            p->owner = it.owner;
            p->gen = it.msg->part_gen;
            return p;
        });

    py::class_<Part>(m,
                     "Part",
                     "The current MIME part, valid until the next part begins (then "
                     "StaleError).\nFields filled from its headers (content_type, encoding, "
                     "disposition, filename, ...)\nread its remaining headers first.")
        .def("headers",
             [](const Part &p) {
                 p.record();
                 auto *it = new HeaderIter();
                 it->msg = p.msg;
                 it->owner = p.owner;
                 it->in_part = true;
                 it->part_gen = p.gen;
                 return it;
             })
        .def("lines",
             [](const Part &p) {
                 p.record();
                 return line_iter(p.msg, p.owner, true, p.gen);
             })
        .def_property_readonly(
            "content_type",
            [](const Part &p) { return g_classes->content_type(p.headed()->content_type); })
        .def_property_readonly("content_type_value",
                               [](const Part &p) { return text(p.headed()->content_type_value); })
        .def_property_readonly(
            "encoding", [](const Part &p) { return g_classes->encoding(p.headed()->encoding); })
        .def_property_readonly(
            "disposition",
            [](const Part &p) { return g_classes->disposition(p.headed()->disposition); })
        .def_property_readonly("filename", [](const Part &p) { return text(p.headed()->filename); })
        .def_property_readonly("boundary",
                               [](const Part &p) { return bytes_of(p.headed()->boundary); })
        .def_property_readonly("boundary_line",
                               [](const Part &p) { return bytes_of(p.headed()->boundary_line); })
        .def_property_readonly("depth", [](const Part &p) { return p.record()->depth; })
        .def_property_readonly(
            "file_name",
            [](const Part &p) {
                p.headed();
                return text(mox_part_file_name(p.msg->parser));
            },
            "The file name decoded (Content-Disposition filename, else Content-Type name;\n"
            "RFC 2231 and RFC 2047), or None.  Only a name: make it safe before using it as a "
            "path.")
        .def_property_readonly(
            "charset",
            [](const Part &p) {
                p.headed();
                return text(mox_part_charset(p.msg->parser));
            },
            "The Content-Type charset parameter as written, or None.")
        .def(
            "decoded",
            [](const Part &p) {
                const mox_part *part = p.headed();
                return decoded_body(p.msg, p.owner, true, p.gen, part->encoding, false);
            },
            "An iterator of bytes chunks: the rest of the body, transfer-decoded as it is read.")
        .def(
            "text",
            [](const Part &p) {
                const mox_part *part = p.headed();
                const std::string charset = copy_of(mox_part_charset(p.msg->parser));
                auto d = decoded_body(p.msg, p.owner, true, p.gen, part->encoding, false);
                return body_text(*d, charset.empty() ? nullptr : charset.c_str());
            },
            "The rest of the body, transfer-decoded and converted to str from its charset.")
        .def_property_readonly("valid", [](const Part &p) {
            const Message *m = p.msg;
            return !m->closed && m->part_gen == p.gen &&
                   (!m->box || (m->box->box && m->box->gen == m->box_gen));
        });

    py::class_<Decoded>(m,
                        "DecodedIterator",
                        "Chunks (bytes) of a body transfer-decoded as it is pulled; stale with "
                        "its part.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](Decoded &d) {
            d.check();
            if (!d.fill())
                throw py::stop_iteration();
            return bytes_of(d.out.data(), d.out.size());
        });

    m.def(
        "decode_words",
        [](const py::object &value) {
            std::string bytes =
                PyUnicode_Check(value.ptr())
                    ? value.attr("encode")("utf-8", "surrogateescape").cast<std::string>()
                    : std::string(as_bytes(value));
            size_t length = 0;
            std::unique_ptr<char, void (*)(void *)> out(
                mox_decode_words(bytes.data(), bytes.size(), &length, nullptr), std::free);
            if (!out)
                throw std::bad_alloc();
            PyObject *o =
                PyUnicode_DecodeUTF8(out.get(), static_cast<Py_ssize_t>(length), "replace");
            if (!o)
                throw py::error_already_set();
            return py::reinterpret_steal<py::object>(o);
        },
        py::arg("value"),
        "A header value with its RFC 2047 encoded words decoded, as str.");

    py::dict record_flags;
    record_flags["HEADERS"] = MOX_RECORD_HEADERS;
    record_flags["BODIES"] = MOX_RECORD_BODIES;
    record_flags["GROUPS"] = MOX_RECORD_GROUPS;
    m.attr("RECORD_FLAGS") = record_flags;

    py::class_<Records>(m, "Records", "Message records of an archive (see mox.records).")
        .def(py::init([](const py::object &source,
                         int32_t flags,
                         uint64_t max_body,
                         bool unquote,
                         const py::object &file,
                         uint64_t start,
                         std::optional<uint64_t>
                             end) {
                 auto r = std::make_unique<Records>();
                 open_records(*r, source, flags, max_body, unquote, file, start, end);
                 return r;
             }),
             py::arg("source"),
             py::arg("flags") = 0,
             py::arg("max_body") = 0,
             py::arg("unquote") = false,
             py::arg("file") = py::none(),
             py::arg("start") = 0,
             py::arg("end") = py::none())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__",
             [](Records &r) {
                 py::object record = r.next_dict();
                 if (!record)
                     throw py::stop_iteration();
                 return record;
             })
        .def(
            "next_json",
            [](Records &r) -> py::object {
                if (!r.next())
                    return py::none();
                return bytes_of(r.out->data, r.out->length);
            },
            "The next record as JSON text (bytes, as mimejson writes it), or None after the last.")
        .def_property_readonly("closed", [](const Records &r) { return r.box == nullptr; })
        .def("close", [](Records &r) { r.shut(); })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Records &r, py::args) {
            r.shut();
            return false;
        });

    py::class_<Message>(
        m,
        "Message",
        "A parser over one message (see mox.open); a context manager.\nRead in order: headers(), "
        "lines(), parts(); a later stage passes over what is\nleft of the earlier ones.")
        .def(py::init([](const py::object &source) {
                 auto msg = std::make_unique<Message>();
                 begin(*msg, source);
                 return msg;
             }),
             py::arg("source"))
        .def("headers",
             [](py::object self) {
                 Message &msg = self.cast<Message &>();
                 msg.check();
                 auto *it = new HeaderIter();
                 it->msg = &msg;
                 it->owner = self;
                 return it;
             })
        .def("lines",
             [](py::object self) {
                 Message &msg = self.cast<Message &>();
                 msg.check();
                 return line_iter(&msg, self, false, 0);
             })
        .def("parts",
             [](py::object self) {
                 Message &msg = self.cast<Message &>();
                 msg.check();
                 auto *it = new PartIter();
                 it->msg = &msg;
                 it->owner = self;
                 return it;
             })
        .def_property_readonly("content_type",
                               [](Message &msg) {
                                   msg.read_headers();
                                   return g_classes->content_type(
                                       msg.parser ? msg.parser->content_type : 0);
                               })
        .def_property_readonly("content_type_value",
                               [](Message &msg) {
                                   msg.read_headers();
                                   return text(msg.parser ? msg.parser->content_type_value
                                                          : nullptr);
                               })
        .def_property_readonly(
            "file_name",
            [](Message &msg) {
                msg.read_headers();
                return text(msg.parser ? mox_message_file_name(msg.parser) : nullptr);
            },
            "The file name of the message's own content, decoded (as Part.file_name), or None.")
        .def_property_readonly(
            "charset",
            [](Message &msg) {
                msg.read_headers();
                return text(msg.parser ? mox_message_charset(msg.parser) : nullptr);
            },
            "The top-level Content-Type charset parameter as written, or None.")
        .def_property_readonly(
            "encoding",
            [](Message &msg) {
                msg.read_headers();
                return g_classes->encoding(msg.parser ? mox_message_encoding(msg.parser)
                                                      : MOX_ENC_UNSET);
            },
            "The top-level Content-Transfer-Encoding (Encoding.UNSET without one).")
        .def(
            "decoded",
            [](py::object self) {
                Message &msg = self.cast<Message &>();
                msg.read_headers();
                const int32_t encoding = msg.parser ? mox_message_encoding(msg.parser) : 0;
                const bool multipart = msg.parser && (msg.parser->content_type & MOX_CT_MULTIPART);
                return decoded_body(&msg, self, false, 0, encoding, !multipart);
            },
            "An iterator of bytes chunks: the rest of the top-level body, transfer-decoded.")
        .def(
            "text",
            [](py::object self) {
                Message &msg = self.cast<Message &>();
                msg.read_headers();
                const int32_t encoding = msg.parser ? mox_message_encoding(msg.parser) : 0;
                const bool multipart = msg.parser && (msg.parser->content_type & MOX_CT_MULTIPART);
                const std::string charset =
                    copy_of(msg.parser ? mox_message_charset(msg.parser) : nullptr);
                auto d = decoded_body(&msg, self, false, 0, encoding, !multipart);
                return body_text(*d, charset.empty() ? nullptr : charset.c_str());
            },
            "The rest of the top-level body, transfer-decoded and converted to str.")
        .def_property_readonly("at_eof",
                               [](const Message &msg) {
                                   msg.check();
                                   return !msg.parser || mox_is_eof(msg.parser) != 0;
                               })
        .def_property_readonly(
            "closed",
            [](const Message &msg) {
                return msg.closed || (msg.box && (!msg.box->box || msg.box->gen != msg.box_gen));
            })
        .def("close",
             [](Message &msg) {
                 if (msg.owned)
                     msg.close();
                 else {
                     msg.closed = true;
                     ++msg.header_gen;
                     ++msg.part_gen;
                 }
             })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Message &msg, py::args) {
            if (msg.owned)
                msg.close();
            else {
                msg.closed = true;
                ++msg.header_gen;
                ++msg.part_gen;
            }
            return false;
        });

    py::class_<ArchiveMessage, Message>(
        m,
        "ArchiveMessage",
        "A message of an archive, valid until the archive moves on (then StaleError);\noffset and "
        "envelope are copied and stay readable.")
        .def_property_readonly("offset", [](const ArchiveMessage &msg) { return msg.offset; })
        .def_property_readonly("envelope", [](const ArchiveMessage &msg) { return msg.envelope; })
        .def(
            "size",
            [](ArchiveMessage &msg) {
                if (msg.size)
                    return *msg.size;
                msg.check();
                msg.size = mox_mbox_message_end(msg.box->box);
                // The message is ended: its parser has nothing more to give.
                msg.stage = Message::Stage::Done;
                msg.part_stage = Message::PartStage::Done;
                return *msg.size;
            },
            "Ends the message (what is unread is passed over) and gives its size in bytes after\n"
            "unquoting, envelope and framing not counted.  Kept: callable again later.");

    py::class_<Mbox>(
        m, "Mbox", "The messages of an mbox archive (see mox.mbox); a context manager.")
        .def(py::init([](const py::object &source, bool unquote) {
                 auto b = std::make_unique<Mbox>();
                 open_mbox(*b, source, unquote);
                 return b;
             }),
             py::arg("source"),
             py::arg("unquote") = false)
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__",
             [](py::object self) -> py::object {
                 Mbox &b = self.cast<Mbox &>();
                 if (!b.box)
                     throw py::value_error("the archive is closed");
                 if (b.done)
                     throw py::stop_iteration();
                 ++b.gen;
                 errno = 0;
                 mox_parser *p = mox_mbox_next(b.box);
                 if (!p) {
                     b.done = true;
                     if (mox_mbox_failed(b.box))
                         raise_errno(errno ? errno : EIO, b.name);
                     throw py::stop_iteration();
                 }
                 auto msg = std::make_unique<ArchiveMessage>();
                 msg->parser = p;
                 msg->owned = false;
                 msg->box = &b;
                 msg->box_owner = self;
                 msg->box_gen = b.gen;
                 msg->offset = mox_mbox_offset(b.box);
                 uint64_t length = 0;
                 const char *envelope = mox_mbox_envelope(b.box, &length);
                 msg->envelope = bytes_of(envelope, length);
                 return py::cast(std::move(msg));
             })
        .def_property_readonly("closed", [](const Mbox &b) { return b.box == nullptr; })
        .def("close", [](Mbox &b) { b.close(); })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Mbox &b, py::args) {
            b.close();
            return false;
        });
}
