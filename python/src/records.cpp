// mox.records(): the record writer over the messages of an archive.
#include "binding.h"

#include <cstring>
#include <memory>
#include <unistd.h>

namespace mox_python {

namespace {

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
                    options.envelope = mox_mbox_envelope(box, &options.envelope_length);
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

void open_records(Records &r, const py::object &source, int32_t flags, uint64_t max_body,
                  bool unquote, const py::object &file, uint64_t start, std::optional<uint64_t> end,
                  const py::object &limits)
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
        const ArchiveInput in = archive_input(source, r.fd, r.keep, r.name, "mox.records()");
        r.box = in.fd >= 0 ? mox_mbox_open_fd(in.fd, mbox_flags)
                           : mox_mbox_open_memory(in.data.data(), in.data.size(), mbox_flags);
        if (!r.box)
            throw std::bad_alloc();
    }
    read_limits(limits, [&](std::int32_t code, std::uint64_t value) {
        return mox_mbox_set_limit(r.box, code, value) != 0;
    });
    // The path as given, as mimejson writes it.
    if (file.is_none() && is_path(source)) {
        r.file = r.name;
        r.has_file = true;
    }
    if (!file.is_none()) {
        r.file = bytes_of_text(file);
        r.has_file = true;
    }
    if (r.has_file && r.file.find('\0') != std::string::npos)
        throw py::value_error("embedded NUL byte in the file name");
    r.options.file = r.has_file ? r.file.c_str() : nullptr;
}

} // namespace

void bind_records(py::module_ &m)
{
    py::dict record_flags;
    record_flags["HEADERS"] = MOX_RECORD_HEADERS;
    record_flags["BODIES"] = MOX_RECORD_BODIES;
    record_flags["GROUPS"] = MOX_RECORD_GROUPS;
    record_flags["ATTACHED"] = MOX_RECORD_ATTACHED;
    m.attr("RECORD_FLAGS") = record_flags;

    py::class_<Records>(m, "Records", "Message records of an archive (see mox.records).")
        .def(py::init([](const py::object &source,
                         int32_t flags,
                         uint64_t max_body,
                         bool unquote,
                         const py::object &file,
                         uint64_t start,
                         std::optional<uint64_t>
                             end,
                         const py::object &limits) {
                 auto r = std::make_unique<Records>();
                 open_records(*r, source, flags, max_body, unquote, file, start, end, limits);
                 return r;
             }),
             py::arg("source"),
             py::arg("flags") = 0,
             py::arg("max_body") = 0,
             py::arg("unquote") = false,
             py::arg("file") = py::none(),
             py::arg("start") = 0,
             py::arg("end") = py::none(),
             py::arg("limits") = py::none())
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
            "The next record as JSON text (bytes, as mimejson writes it), or "
            "None after the last.")
        .def_property_readonly("closed", [](const Records &r) { return r.box == nullptr; })
        .def("close", [](Records &r) { r.shut(); })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Records &r, py::args) {
            r.shut();
            return false;
        });
}

} // namespace mox_python
