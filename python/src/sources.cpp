// Sources of a message: paths, descriptors, bytes and file objects, and the
// strings handed back to Python.
#include "binding.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace mox_python {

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

std::string copy_of(const char *s)
{
    return s ? std::string(s) : std::string();
}

std::string bytes_of_text(const py::object &value)
{
    return PyUnicode_Check(value.ptr())
               ? value.attr("encode")("utf-8", "surrogateescape").cast<std::string>()
               : std::string(as_bytes(value));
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
                throw py::type_error("the file object returned None (non-blocking "
                                     "files cannot be read)");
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

// Fills a new parser for mox.open's source.
void begin(Message &m, const py::object &source)
{
    mox::result<mox::parser> made = mox::error::out_of_memory;
    if (is_data(source)) {
        py::bytes data = as_bytes(source);
        // A bytes object is followed by a NUL byte: read in place.
        made = mox::parser::from_memory(mox::cstring_view::unchecked(
            PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()))));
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
        made = fd >= 0 ? mox::parser::from_fd(fd) : mox::parser::from_read(Message::read_file, &m);
    }
    if (!made)
        throw std::bad_alloc();
    m.own = std::move(*made);
    m.parser = &m.own;
}

} // namespace mox_python
