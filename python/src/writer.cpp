// mox.Writer and mox.encode(): the message writer (mox_writer_*) and the
// streaming encoders (mox_encoder_*).
//
// A writer's sink is a mox_buffer of its own (handed out by getvalue()), a
// caller's descriptor (never closed), or a file object whose write method
// the library's callback calls.  Bodies are written with the GIL released:
// the bytes written are then a copy or an immutable bytes object, a
// callback into a file object takes the GIL back, and the busy flag keeps
// another thread (or the file object's write method itself) out of the
// writer meanwhile.
//
// Errors: each call that returns 0 raises an exception built by the
// package (mox._writer_error): ValueError-derived for a value the writer
// refused (it writes nothing and goes on), OSError-derived for a sink that
// failed and MemoryError-derived when memory ran out (the writer is then
// ended).
#include "binding.h"

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace mox_python {

namespace {

// Set by _setup_writer: mox._writer_error(code, message, errno, cause).
py::object *g_writer_error = nullptr;

// Bodies at least this large are written with the GIL released.
constexpr size_t kUnlocked = 64 * 1024;
// Bytes read from a file object at a time.
constexpr Py_ssize_t kChunk = 64 * 1024;

// Maps a writer code to the English text of the error. Codes not listed get a generic text.
const char *code_message(int code)
{
    switch (code) {
    case MOX_WRITER_BAD_NAME:
        return "the name is refused: printable ASCII without \":\" is needed";
    case MOX_WRITER_BAD_VALUE:
        return "the value is refused";
    case MOX_WRITER_TOO_LONG:
        return "the value has a word too long for a 998-character line";
    case MOX_WRITER_BAD_ORDER:
        return "the call does not fit where the message stands";
    case MOX_WRITER_COLLISION:
        return "the body holds a boundary line of a multipart around it";
    case MOX_WRITER_IO:
        return "writing to the sink failed";
    case MOX_WRITER_NO_MEMORY:
        return "memory ran out";
    default:
        return "the writer failed";
    }
}

// Builds the exception with the package's builder and raises it. The message is the code's text,
// plus the detail in parentheses: BAD_VALUE with the detail "NUL in the value" gives "the value is
// refused (NUL in the value)".
[[noreturn]] void raise_code(int code, const std::string &detail, int error = 0,
                             py::object cause = py::none())
{
    // _setup_writer has never run, so there is no builder to call.
    if (!g_writer_error)
        throw std::runtime_error("mox._mox is not set up (import mox)");
    std::string message = code_message(code);
    if (!detail.empty())
        message += " (" + detail + ")";
    py::object exception = (*g_writer_error)(code, message, error, cause);
    // Raising with the instance's own type keeps the exact object the builder made, with its code,
    // errno and cause, instead of building a new one from a message.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

// The bytes of a value: a str as UTF-8 (surrogateescape gives back the
// bytes of a string the package handed out), or a bytes-like object.
std::string value_bytes(const py::handle &value, const char *what)
{
    // surrogateescape turns lone surrogates back into their original bytes, so text that came from
    // text() round-trips to the same bytes.
    if (PyUnicode_Check(value.ptr()))
        return py::reinterpret_borrow<py::object>(value)
            .attr("encode")("utf-8", "surrogateescape")
            .cast<std::string>();
    if (is_data(value))
        return std::string(as_bytes(value));
    throw py::type_error(std::string(what) + " must be str or bytes, not " +
                         Py_TYPE(value.ptr())->tp_name);
}

// A name or value for a call that takes C strings.  A NUL would end the
// string early, so it is refused as the library refuses one: BAD_VALUE
// (BAD_NAME in a name), nothing written.
std::string c_string(const py::handle &value, const char *what, int code = MOX_WRITER_BAD_VALUE)
{
    std::string bytes = value_bytes(value, what);
    // Checked here because the library receives a C string and would silently stop at the NUL.
    if (bytes.find('\0') != std::string::npos)
        raise_code(code, std::string("NUL in the ") + what);
    return bytes;
}

// A value given whole (str or bytes), or a sequence of items joined by
// `separator`, as a C string.
std::string text_or_joined(const py::handle &value, const char *separator, const char *what,
                           const char *item_what)
{
    // A str or bytes-like value is taken whole. Anything else is iterated, and each item is
    // NUL-checked under its own label. For example, ["a@x", "b@y"] with ", " gives "a@x, b@y", and
    // an empty sequence gives "".
    if (PyUnicode_Check(value.ptr()) || is_data(value))
        return c_string(value, what);
    std::string joined;
    for (const py::handle item : value) {
        if (!joined.empty())
            joined += separator;
        joined += c_string(item, item_what);
    }
    return joined;
}

// None for the writer's choice, a name ("base64", "quoted-printable",
// "7bit", "8bit", "binary"; ASCII case ignored) or an mox.Encoding code.
int32_t encoding_code(const py::handle &encoding)
{
    if (encoding.is_none())
        return MOX_ENC_UNSET;
    // bool is an int subclass in Python, so True would otherwise pass as 1.
    if (py::isinstance<py::int_>(encoding) && !py::isinstance<py::bool_>(encoding)) {
        const long code = encoding.cast<long>();
        // Only the codes the writer can write are accepted. Any other integer raises ValueError.
        if (code == MOX_ENC_UNSET || code == MOX_ENC_7BIT || code == MOX_ENC_8BIT ||
            code == MOX_ENC_BINARY || code == MOX_ENC_QP || code == MOX_ENC_BASE64)
            return static_cast<int32_t>(code);
        throw py::value_error("the writer cannot write the encoding " +
                              std::string(py::repr(encoding)));
    }
    if (!py::isinstance<py::str>(encoding))
        throw py::type_error("an encoding is a str, an mox.Encoding or None");
    std::string name = encoding.cast<std::string>();
    // Only ASCII letters are lowered, so "Base64" matches "base64", and a non-ASCII name stays
    // unmatched.
    for (char &c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (name == "7bit")
        return MOX_ENC_7BIT;
    if (name == "8bit")
        return MOX_ENC_8BIT;
    if (name == "binary")
        return MOX_ENC_BINARY;
    if (name == "quoted-printable")
        return MOX_ENC_QP;
    if (name == "base64")
        return MOX_ENC_BASE64;
    throw py::value_error("unknown encoding " + std::string(py::repr(encoding)) +
                          " (7bit, 8bit, binary, quoted-printable, base64 or None)");
}

bool is_descriptor(const py::handle &source)
{
    // bool is excluded here for the same reason as in encoding_code.
    return py::isinstance<py::int_>(source) && !py::isinstance<py::bool_>(source);
}

int caller_descriptor(const py::handle &source)
{
    // The caller's own number is returned, not a duplicate.
    const int fd = source.cast<int>();
    if (fd < 0)
        throw py::value_error("negative file descriptor");
    return fd;
}

// Writes `bytes` whole to a file object's write method, which may take
// fewer (a raw file) and returns how many, or None (a buffered file that
// took them all).
void write_whole(const py::object &file, const char *bytes, size_t n)
{
    // Each round wraps only the unwritten tail in a memoryview, without copying it. For n = 10, a
    // write that returns 4 makes the next view cover bytes 4 to 9. None means everything was
    // taken. A count of 0 or less raises, since looping on it would never end.
    size_t done = 0;
    while (done < n) {
        py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromMemory(
            const_cast<char *>(bytes + done), static_cast<Py_ssize_t>(n - done), PyBUF_READ));
        if (!view)
            throw py::error_already_set();
        py::object got = file.attr("write")(view);
        // The bytes belong to the caller of the callback, so the view is released before returning
        // rather than left for the file object to keep.
        view.attr("release")();
        if (got.is_none())
            return;
        const long long taken = got.cast<long long>();
        if (taken <= 0)
            throw py::value_error("the file object's write method took no bytes "
                                  "(non-blocking files cannot be written)");
        done += static_cast<size_t>(taken);
    }
}

// One message writer per Python object. Every library call goes through run(), which uses Busy to
// keep concurrent calls out and fail() to turn a 0 result into an exception.
struct Writer {
    mox_writer *writer = nullptr;
    mox_buffer *buffer = nullptr; // the sink when none is given
    py::object file;              // the sink: a file object's write method
    // The exception raised by the file object's write method, held until fail() raises it as the
    // cause of an IO error.
    std::optional<py::error_already_set> pending;
    bool busy = false;
    // Set only after finish succeeds. __exit__ reads it so it does not finish twice.
    bool finished = false;

    Writer() = default;
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    ~Writer()
    {
        // The writer is freed before the buffer it was made over.
        mox_writer_free(writer);
        mox_buffer_free(buffer);
    }

    // The library's callback for a file object: takes the GIL (a body may
    // be written without it) and keeps what the write method raised.
    static int write_file(void *context, const char *bytes, size_t n) noexcept
    {
        auto *w = static_cast<Writer *>(context);
        // The GIL is taken here because large bodies run with it released. gil_scoped_acquire also
        // works when the GIL is already held, on the smaller, locked calls.
        py::gil_scoped_acquire locked;
        // After one failure, later writes are refused at once, so the first exception is the one
        // reported.
        if (w->pending)
            return 0;
        // The callback is noexcept and returns into C code, so every exception is caught and
        // stored in `pending`. A 0 return then makes the library call fail, and fail() raises what
        // was stored.
        try {
            write_whole(w->file, bytes, n);
            return 1;
        } catch (py::error_already_set &e) {
            w->pending = std::move(e);
        } catch (py::builtin_exception &e) {
            e.set_error();
            w->pending = py::error_already_set();
        } catch (const std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            w->pending = py::error_already_set();
        } catch (...) {
            PyErr_SetString(PyExc_RuntimeError, "writing to the file object failed");
            w->pending = py::error_already_set();
        }
        return 0;
    }

    // Marks a library call: no other call may enter the writer meanwhile.
    struct Busy {
        Writer &w;
        explicit Busy(Writer &writer) : w(writer)
        {
            if (w.busy)
                throw py::value_error("the writer is in use by another call");
            w.busy = true;
            errno = 0;
        }
        // Runs on exceptions too, so a raising call never leaves the writer marked busy.
        ~Busy() { w.busy = false; }
        Busy(const Busy &) = delete;
        Busy &operator=(const Busy &) = delete;
    };

    // Raises the writer's error after a call that returned 0.
    void fail(int error)
    {
        // The checks run in order: an exception from the file object first, then a sink failure
        // with errno, then a 0 result with no code recorded, reported as IO "no error given", then
        // the library's own code.
        const int code = mox_writer_error(writer);
        if (pending) {
            py::error_already_set e = std::move(*pending);
            pending.reset();
            // KeyboardInterrupt and the like go on as they are.
            if (!e.matches(PyExc_Exception))
                throw std::move(e);
            int cause_errno = 0;
            // An OSError's errno becomes the writer error's errno, and the original exception
            // becomes its cause.
            if (e.matches(PyExc_OSError)) {
                py::object number = e.value().attr("errno");
                if (!number.is_none())
                    cause_errno = number.cast<int>();
            }
            raise_code(
                MOX_WRITER_IO, "the file object's write method raised", cause_errno, e.value());
        }
        // With errno 0 there is no detail, and EIO is given as the errno.
        if (code == MOX_WRITER_IO)
            raise_code(code, error ? std::strerror(error) : "", error ? error : EIO);
        if (code == MOX_WRITER_OK)
            raise_code(MOX_WRITER_IO, "no error given");
        raise_code(code, "");
    }

    // Runs a library call under Busy; unlocked, without the GIL.
    template <class Call> void run(Call call, bool unlocked = false)
    {
        // Raised before Busy is taken, so no call is made without a writer.
        if (!writer)
            throw py::value_error("the writer is closed");
        int ok;
        int error;
        {
            // Busy ends before fail() runs, so the writer is no longer busy when the exception
            // propagates. errno is read right after the call, before anything else can change it.
            Busy busy(*this);
            if (unlocked) {
                // Only the large inputs chosen by the callers run without the GIL. Callbacks into
                // a file object take it back in write_file.
                py::gil_scoped_release released;
                ok = call();
                error = errno;
            } else {
                ok = call();
                error = errno;
            }
        }
        if (!ok)
            fail(error);
    }
};

// Picks the sink: None gives an owned buffer, an int gives the caller's descriptor, and an object
// with write gives the callback. The callback's context is the heap Writer, whose address does not
// change while pybind11 owns it.
std::unique_ptr<Writer> make_writer(const py::object &sink, bool crlf)
{
    auto w = std::make_unique<Writer>();
    const int options = crlf ? MOX_WRITER_CRLF : 0;
    if (sink.is_none()) {
        w->buffer = mox_buffer_new();
        if (!w->buffer)
            throw std::bad_alloc();
        // getvalue() later reads this same buffer.
        w->writer = mox_writer_new_buffer(w->buffer, options);
    } else if (is_descriptor(sink)) {
        w->writer = mox_writer_new_fd(caller_descriptor(sink), options);
    } else if (py::hasattr(sink, "write")) {
        // Holding the file object keeps it alive as long as the writer.
        w->file = sink;
        w->writer = mox_writer_new(Writer::write_file, w.get(), options);
    } else {
        throw py::type_error("mox.Writer() writes to None (bytes), a descriptor or a binary "
                             "file object, not " +
                             std::string(Py_TYPE(sink.ptr())->tp_name));
    }
    if (!w->writer)
        throw std::bad_alloc();
    return w;
}

// A body or attached message from memory, unlocked when large.
template <class Call> void write_data(Writer &w, const py::handle &data, Call call)
{
    // bytes are immutable and read in place; anything else is copied first.
    py::bytes held;
    // A bytes object is read in place. A str is encoded into a new bytes object, and a bytearray
    // or memoryview is copied by as_bytes. `held` then keeps the data alive and immutable while
    // the GIL is released, so another thread cannot change a bytearray under the writer.
    if (PyUnicode_Check(data.ptr()))
        held = py::bytes(value_bytes(data, "the body"));
    else if (is_data(data))
        held = as_bytes(data);
    else
        throw py::type_error(std::string("the body must be bytes or str, not ") +
                             Py_TYPE(data.ptr())->tp_name);
    const char *bytes = PyBytes_AS_STRING(held.ptr());
    const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(held.ptr()));
    // At 64 KiB or more the call runs without the GIL: a 100000-byte body releases it, a 1000-byte
    // body keeps it.
    w.run([&] { return call(bytes, n); }, n >= kUnlocked);
}

// Seconds since the epoch and the zone for mox_writer_date from None, a
// number or a datetime (an aware one gives its own zone unless
// zone_minutes says another).
void date_of(const py::object &when, const py::object &zone, int64_t &seconds, int32_t &minutes)
{
    // Without a zone the writer's local zone is used, unless an aware datetime gives its own.
    minutes = MOX_WRITER_LOCAL_ZONE;
    if (!zone.is_none()) {
        const long long z = zone.cast<long long>();
        // Far outside the range the writer refuses itself (+-99:59).
        minutes = static_cast<int32_t>(z < -100000 ? -100000 : z > 100000 ? 100000 : z);
    }
    if (when.is_none()) {
        seconds = MOX_WRITER_NOW;
        return;
    }
    // A datetime is recognised by its methods. The timestamp is floored, so 1.7 gives 1 and -0.5
    // gives -1. An offset of +05:30 gives 330 minutes. A naive datetime has no offset and keeps
    // the local zone.
    if (py::hasattr(when, "timestamp") && py::hasattr(when, "utcoffset")) {
        seconds = static_cast<int64_t>(std::floor(when.attr("timestamp")().cast<double>()));
        py::object offset = when.attr("utcoffset")();
        if (zone.is_none() && !offset.is_none())
            minutes = static_cast<int32_t>(
                std::floor(offset.attr("total_seconds")().cast<double>() / 60.0));
        return;
    }
    // Checked before int, since bool is an int subclass.
    if (py::isinstance<py::bool_>(when))
        throw py::type_error("a date is None, a number of seconds or a datetime");
    if (py::isinstance<py::int_>(when)) {
        seconds = when.cast<int64_t>();
        // MOX_WRITER_NOW stands for "now", so an integer equal to it is refused rather than
        // silently read as the current time.
        if (seconds == MOX_WRITER_NOW)
            throw py::value_error("the date is out of range");
        return;
    }
    if (py::isinstance<py::float_>(when)) {
        const double s = std::floor(when.cast<double>());
        // Keeps the conversion to int64 defined. NaN fails both comparisons, so it is refused too.
        if (!(s > -9.2e18 && s < 9.2e18))
            throw py::value_error("the date is out of range");
        seconds = static_cast<int64_t>(s);
        return;
    }
    throw py::type_error("a date is None, a number of seconds or a datetime");
}

// The bytes of a file object read to its end through its read method.
template <class Piece> void read_chunks(const py::object &file, Piece piece)
{
    // Reads until read() returns an empty chunk. Each chunk that is not bytes is converted by
    // as_bytes.
    for (;;) {
        py::object got = file.attr("read")(kChunk);
        if (got.is_none())
            throw py::type_error("the file object returned None (non-blocking files cannot be "
                                 "read)");
        py::bytes chunk = as_bytes(got);
        if (PyBytes_GET_SIZE(chunk.ptr()) == 0)
            return;
        piece(chunk);
    }
}

// mox.encode(): the whole input through one encoder into bytes.
struct Sink {
    // Frees the buffer on every exit from encode, exceptions included.
    mox_buffer *out = nullptr;
    ~Sink() { mox_buffer_free(out); }
};

py::bytes encode(const py::object &data, const py::object &encoding, bool crlf, bool text)
{
    const int32_t code = encoding_code(encoding);
    // The encoding is checked before anything is read or allocated.
    if (code != MOX_ENC_BASE64 && code != MOX_ENC_QP)
        throw py::value_error("mox.encode() writes base64 or quoted-printable");
    if (text && code != MOX_ENC_QP)
        throw py::value_error("text= applies to quoted-printable only");
    // `held` keeps the input alive while the GIL is released below.
    py::bytes held =
        PyUnicode_Check(data.ptr()) ? py::bytes(value_bytes(data, "the data")) : as_bytes(data);
    Sink sink;
    sink.out = mox_buffer_new();
    if (!sink.out)
        throw std::bad_alloc();
    const int flags = (crlf ? MOX_ENCODE_CRLF : MOX_ENCODE_LF) | (text ? MOX_ENCODE_TEXT : 0);
    mox_encoder *encoder = mox_encoder_new(code, flags, mox_write_to_buffer, sink.out);
    if (!encoder)
        throw std::bad_alloc();
    const char *bytes = PyBytes_AS_STRING(held.ptr());
    const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(held.ptr()));
    int ok;
    {
        py::gil_scoped_release released;
        // finish runs only if feed succeeded.
        ok = mox_encoder_feed(encoder, bytes, n) && mox_encoder_finish(encoder);
    }
    // The encoder is freed before the result is checked, so a failure does not leak it.
    mox_encoder_free(encoder);
    if (!ok)
        throw std::bad_alloc(); // the buffer could not grow
    // The result is copied into Python bytes before the Sink frees the buffer.
    return py::bytes(sink.out->data, static_cast<size_t>(sink.out->length));
}

} // namespace

void bind_writer(py::module_ &m)
{
    py::dict codes;
    codes["OK"] = MOX_WRITER_OK;
    codes["BAD_NAME"] = MOX_WRITER_BAD_NAME;
    codes["BAD_VALUE"] = MOX_WRITER_BAD_VALUE;
    codes["TOO_LONG"] = MOX_WRITER_TOO_LONG;
    codes["BAD_ORDER"] = MOX_WRITER_BAD_ORDER;
    codes["COLLISION"] = MOX_WRITER_COLLISION;
    codes["IO"] = MOX_WRITER_IO;
    codes["NO_MEMORY"] = MOX_WRITER_NO_MEMORY;
    m.attr("WRITER_CODES") = codes;

    m.def(
        "_setup_writer",
        [](py::object make_error) {
            // Allocated on the first call. Later calls replace the builder in place.
            if (!g_writer_error)
                g_writer_error = new py::object();
            *g_writer_error = make_error;
        },
        "Hands the package's builder of writer errors to the binding (done by "
        "mox/__init__.py).");

    m.def("encode",
          &encode,
          py::arg("data"),
          py::arg("encoding"),
          py::arg("crlf") = false,
          py::arg("text") = false,
          "See mox.encode.");

    py::class_<Writer>(m, "Writer", "A message writer (see mox.Writer).")
        .def(py::init(&make_writer),
             py::arg("sink") = py::none(),
             py::kw_only(),
             py::arg("crlf") = false)
        .def(
            "text",
            [](Writer &w, const py::object &name, const py::object &value) {
                // A NUL in a name is reported as BAD_NAME, matching what the library would say for
                // a bad name.
                const std::string n = c_string(name, "name", MOX_WRITER_BAD_NAME);
                const std::string v = c_string(value, "value");
                w.run([&] { return mox_writer_text(w.writer, n.c_str(), v.c_str()); });
            },
            py::arg("name"),
            py::arg("value"))
        .def(
            "raw",
            [](Writer &w, const py::object &name, const py::object &value) {
                const std::string n = c_string(name, "name", MOX_WRITER_BAD_NAME);
                const std::string v = c_string(value, "value");
                w.run([&] { return mox_writer_raw(w.writer, n.c_str(), v.c_str()); });
            },
            py::arg("name"),
            py::arg("value"))
        .def(
            "addresses",
            [](Writer &w, const py::object &name, const py::object &list) {
                const std::string n = c_string(name, "name", MOX_WRITER_BAD_NAME);
                // A sequence of addresses is joined as RFC 5322 lists them.
                const std::string v = text_or_joined(list, ", ", "address list", "address");
                w.run([&] { return mox_writer_addresses(w.writer, n.c_str(), v.c_str()); });
            },
            py::arg("name"),
            py::arg("addresses"))
        .def(
            "mailbox",
            [](Writer &w,
               const py::object &name,
               const py::object &display,
               const py::object &address) {
                const std::string n = c_string(name, "name", MOX_WRITER_BAD_NAME);
                // A display name of None reaches the library as a null pointer.
                const std::optional<std::string> d =
                    display.is_none() ? std::nullopt
                                      : std::optional<std::string>(c_string(display, "name"));
                const std::string a = c_string(address, "address");
                w.run([&] {
                    return mox_writer_mailbox(
                        w.writer, n.c_str(), d ? d->c_str() : nullptr, a.c_str());
                });
            },
            py::arg("name"),
            py::arg("display"),
            py::arg("address"))
        .def(
            "message_ids",
            [](Writer &w, const py::object &name, const py::object &ids) {
                const std::string n = c_string(name, "name", MOX_WRITER_BAD_NAME);
                const std::string v = text_or_joined(ids, " ", "message id", "message id");
                w.run([&] { return mox_writer_message_ids(w.writer, n.c_str(), v.c_str()); });
            },
            py::arg("name"),
            py::arg("ids"))
        .def(
            "date",
            [](Writer &w, const py::object &name, const py::object &when, const py::object &zone) {
                const std::string n = c_string(name, "name", MOX_WRITER_BAD_NAME);
                int64_t seconds;
                int32_t minutes;
                try {
                    // A cast_error, such as a number too large for int64 or for long long, is
                    // raised as ValueError instead.
                    date_of(when, zone, seconds, minutes);
                } catch (const py::cast_error &) {
                    throw py::value_error("the date or zone is out of range");
                }
                w.run([&] { return mox_writer_date(w.writer, n.c_str(), seconds, minutes); });
            },
            py::arg("name"),
            py::arg("when") = py::none(),
            py::arg("zone_minutes") = py::none())
        .def(
            "content_type",
            [](Writer &w, const py::object &type) {
                const std::string t = c_string(type, "content type");
                w.run([&] { return mox_writer_content_type(w.writer, t.c_str()); });
            },
            py::arg("type"))
        .def(
            "type_param",
            [](Writer &w, const py::object &name, const py::object &value) {
                const std::string n = c_string(name, "name", MOX_WRITER_BAD_NAME);
                const std::string v = c_string(value, "value");
                w.run([&] { return mox_writer_type_param(w.writer, n.c_str(), v.c_str()); });
            },
            py::arg("name"),
            py::arg("value"))
        .def(
            "disposition",
            [](Writer &w, const py::object &disposition, const py::object &filename) {
                const std::string d = c_string(disposition, "disposition");
                const std::optional<std::string> f =
                    filename.is_none()
                        ? std::nullopt
                        : std::optional<std::string>(c_string(filename, "file name"));
                w.run([&] {
                    return mox_writer_disposition(w.writer, d.c_str(), f ? f->c_str() : nullptr);
                });
            },
            py::arg("disposition"),
            py::arg("filename") = py::none())
        .def(
            "body",
            [](Writer &w, const py::object &data, const py::object &encoding) {
                // The encoding is checked before the body is read, so a bad encoding raises with
                // nothing written.
                const int32_t code = encoding_code(encoding);
                write_data(w, data, [&](const char *bytes, size_t n) {
                    return mox_writer_body(w.writer, bytes, n, code);
                });
            },
            py::arg("data"),
            py::arg("encoding") = py::none())
        .def(
            "body_file",
            [](Writer &w, const py::object &file, const py::object &encoding) {
                const int32_t code = encoding_code(encoding);
                // A caller's descriptor is handed to the writer as is and read without the GIL.
                if (is_descriptor(file)) {
                    const int fd = caller_descriptor(file);
                    w.run([&] { return mox_writer_body_fd(w.writer, fd, code); }, true);
                    return;
                }
                if (!py::hasattr(file, "read"))
                    throw py::type_error("body_file() reads a descriptor or a binary file "
                                         "object");
                // file_descriptor returns a duplicate positioned where the object stands. Closing
                // shuts that duplicate after the call, even if the call raises.
                const int fd = file_descriptor(file);
                if (fd >= 0) {
                    struct Closing {
                        int fd;
                        ~Closing() { ::close(fd); }
                    } closing{fd};
                    w.run([&] { return mox_writer_body_fd(w.writer, fd, code); }, true);
                    return;
                }
                // With no descriptor, the body is streamed chunk by chunk, each chunk its own
                // locked call.
                w.run([&] { return mox_writer_body_begin(w.writer, code); });
                read_chunks(file, [&](const py::bytes &chunk) {
                    const char *bytes = PyBytes_AS_STRING(chunk.ptr());
                    const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(chunk.ptr()));
                    w.run([&] { return mox_writer_body_write(w.writer, bytes, n); });
                });
                w.run([&] { return mox_writer_body_end(w.writer); });
            },
            py::arg("file"),
            py::arg("encoding") = py::none())
        .def(
            "body_begin",
            [](Writer &w, const py::object &encoding) {
                // Opens a body that body_write feeds and body_end closes.
                const int32_t code = encoding_code(encoding);
                w.run([&] { return mox_writer_body_begin(w.writer, code); });
            },
            py::arg("encoding") = py::none())
        .def(
            "body_write",
            [](Writer &w, const py::object &data) {
                write_data(w, data, [&](const char *bytes, size_t n) {
                    return mox_writer_body_write(w.writer, bytes, n);
                });
            },
            py::arg("data"))
        .def("body_end", [](Writer &w) { w.run([&] { return mox_writer_body_end(w.writer); }); })
        .def(
            "multipart_begin",
            [](Writer &w, const py::object &subtype) {
                // The subtype defaults to "mixed".
                const std::string s = c_string(subtype, "subtype");
                w.run([&] { return mox_writer_multipart_begin(w.writer, s.c_str()); });
            },
            py::arg("subtype") = "mixed")
        .def("part_begin",
             [](Writer &w) { w.run([&] { return mox_writer_part_begin(w.writer); }); })
        .def("multipart_end",
             [](Writer &w) { w.run([&] { return mox_writer_multipart_end(w.writer); }); })
        .def("message_begin",
             [](Writer &w) { w.run([&] { return mox_writer_message_begin(w.writer); }); })
        .def("message_end",
             [](Writer &w) { w.run([&] { return mox_writer_message_end(w.writer); }); })
        .def(
            "message_bytes",
            [](Writer &w, const py::object &data) {
                write_data(w, data, [&](const char *bytes, size_t n) {
                    return mox_writer_message_bytes(w.writer, bytes, n);
                });
            },
            py::arg("data"))
        .def(
            "message_file",
            [](Writer &w, const py::object &file) {
                // The writer reads a descriptor twice (to check the message,
                // then to write it): a pipe is read whole into memory first.
                if (is_descriptor(file)) {
                    const int fd = caller_descriptor(file);
                    // ESPIPE from the probe marks a pipe or socket, which cannot be read twice.
                    // Any other result, seekable or a different error, hands the descriptor to the
                    // writer.
                    if (lseek(fd, 0, SEEK_CUR) >= 0 || errno != ESPIPE) {
                        w.run([&] { return mox_writer_message_fd(w.writer, fd); }, true);
                        return;
                    }
                    std::string whole;
                    char block[65536];
                    for (;;) {
                        ssize_t got;
                        {
                            // The read blocks without the GIL, so other threads can run while it
                            // waits.
                            py::gil_scoped_release released;
                            got = ::read(fd, block, sizeof block);
                        }
                        if (got < 0 && errno == EINTR) {
                            // Running Python's signal handlers here lets Ctrl-C raise
                            // KeyboardInterrupt instead of looping on EINTR forever.
                            if (PyErr_CheckSignals() != 0)
                                throw py::error_already_set();
                            continue;
                        }
                        if (got < 0)
                            raise_code(MOX_WRITER_IO, std::strerror(errno), errno);
                        if (got == 0)
                            break;
                        // The whole message collects in memory, because the writer needs it twice.
                        whole.append(block, static_cast<size_t>(got));
                    }
                    w.run(
                        [&] {
                            return mox_writer_message_bytes(w.writer, whole.data(), whole.size());
                        },
                        whole.size() >= kUnlocked);
                    return;
                }
                if (!py::hasattr(file, "read"))
                    throw py::type_error("message_file() reads a descriptor or a binary file "
                                         "object");
                // Same path as body_file: a positioned duplicate, closed after the call.
                const int fd = file_descriptor(file);
                if (fd >= 0) {
                    struct Closing {
                        int fd;
                        ~Closing() { ::close(fd); }
                    } closing{fd};
                    w.run([&] { return mox_writer_message_fd(w.writer, fd); }, true);
                    return;
                }
                // No descriptor: the message is read whole first.
                std::string whole;
                // Without a descriptor the message is read whole, for the same reason as a pipe.
                read_chunks(file, [&](const py::bytes &chunk) {
                    whole.append(PyBytes_AS_STRING(chunk.ptr()),
                                 static_cast<size_t>(PyBytes_GET_SIZE(chunk.ptr())));
                });
                w.run(
                    [&] { return mox_writer_message_bytes(w.writer, whole.data(), whole.size()); },
                    whole.size() >= kUnlocked);
            },
            py::arg("file"))
        .def("finish",
             [](Writer &w) {
                 // run() raises if finish fails, so `finished` is set only on success.
                 w.run([&] { return mox_writer_finish(w.writer); });
                 w.finished = true;
             })
        .def_property_readonly("finished", [](const Writer &w) { return w.finished; })
        .def("getvalue",
             [](const Writer &w) {
                 // Only a writer made without a sink has a buffer to return.
                 if (!w.buffer)
                     throw py::value_error("getvalue() is for a writer without a sink");
                 // Refused while busy, since another thread may be writing into the buffer with
                 // the GIL released. Otherwise it returns what has been written so far, finished
                 // or not.
                 if (w.busy)
                     throw py::value_error("the writer is in use by another call");
                 return py::bytes(w.buffer->data, static_cast<size_t>(w.buffer->length));
             })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [](Writer &w, const py::object &type, const py::object &, const py::object &) {
                 // The writer is finished only on a clean exit when it is not finished already.
                 // After an exception it is left as it stands, and returning False lets the
                 // exception propagate.
                 if (type.is_none() && !w.finished) {
                     w.run([&] { return mox_writer_finish(w.writer); });
                     w.finished = true;
                 }
                 return false;
             });
}

} // namespace mox_python
