// mbox archives: mox.mbox(), its messages (ArchiveMessage) and the archive
// sources that mox.records() shares.
#include "binding.h"

#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace mox_python {

// The parser is dropped first, then the descriptor is closed only if archive_input opened or
// duplicated it. Bumping gen makes every message handed out so far stale, and done stops any
// further iteration.
void Mbox::close()
{
    // The archive's parser dies with it: every message and view checks
    // `open` before it looks at the parser.
    box.reset();
    open = false;
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    keep = py::object();
    ++gen;
    done = true;
}

// Source kinds are tried in order: an int is the caller's descriptor and is not owned; bytes-like
// data is kept alive in keep and read in place; a path is opened into own_fd. A file object gives
// a duplicated descriptor, or is read whole into memory when it has none. Anything else raises
// TypeError naming the caller and the type.
ArchiveInput archive_input(const py::object &source, int &own_fd, py::object &keep,
                           std::string &name, const char *who)
{
    ArchiveInput in;
    auto memory = [&](py::bytes data) {
        keep = data;
        in.data = std::string_view(PyBytes_AS_STRING(data.ptr()),
                                   static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
    };
    // Python's bool is a subclass of int, so True and False are rejected here and fall through to
    // the other source kinds.
    if (py::isinstance<py::int_>(source) && !py::isinstance<py::bool_>(source)) {
        in.fd = source.cast<int>();
        if (in.fd < 0)
            throw py::value_error("negative file descriptor");
    } else if (is_data(source)) {
        memory(as_bytes(source));
    } else if (is_path(source)) {
        in.fd = own_fd = open_path(source, name);
    } else if (py::hasattr(source, "read")) {
        in.fd = own_fd = file_descriptor(source);
        // No descriptor to stream from: the archive is read whole.
        if (in.fd < 0)
            memory(as_bytes(source.attr("read")()));
    } else {
        throw py::type_error(std::string(who) +
                             " takes a path, a descriptor, bytes or a binary file object, not " +
                             std::string(Py_TYPE(source.ptr())->tp_name));
    }
    return in;
}

namespace {

void open_mbox(Mbox &b, const py::object &source, bool unquote, bool messages, bool uuencoded,
               const py::object &limits)
{
    const ArchiveInput in = archive_input(source, b.fd, b.keep, b.name, "mox.mbox()");
    mox::result<mox::mbox> box =
        in.fd >= 0 ? mox::mbox::from_fd(in.fd, unquote) : mox::mbox::from_memory(in.data, unquote);
    // A failed open is reported as out of memory; pybind11 turns std::bad_alloc into MemoryError.
    if (!box)
        throw std::bad_alloc();
    b.box.emplace(std::move(*box));
    b.box->descend_messages(messages);
    b.box->read_uuencoded(uuencoded);
    read_limits(limits, [&](std::int32_t code, std::uint64_t value) {
        return b.box->set_limit(static_cast<mox::limit>(code), value);
    });
    // open is set last, so if read_limits throws, the Mbox is never usable, yet its destructor
    // still closes any descriptor that was opened.
    b.open = true;
}

} // namespace

void bind_archives(py::module_ &m)
{
    py::class_<ArchiveMessage, Message>(
        m,
        "ArchiveMessage",
        "A message of an archive, valid until the archive moves on (then "
        "StaleError);\noffset and "
        "envelope are copied and stay readable.")
        .def_property_readonly("offset", [](const ArchiveMessage &msg) { return msg.offset; })
        .def_property_readonly("envelope", [](const ArchiveMessage &msg) { return msg.envelope; })
        .def(
            "size",
            [](ArchiveMessage &msg) {
                // Once the size is cached, later calls return it without checking whether the
                // archive has moved on.
                if (msg.size)
                    return *msg.size;
                msg.check();
                // The message is ended: its parser has nothing more to give.
                Message::Busy guard(msg);
                // message_end skips whatever is unread; ended then keeps further pulls off the
                // parser.
                msg.size = msg.box->box->message_end();
                msg.ended = true;
                return *msg.size;
            },
            "Ends the message (what is unread is passed over) and gives its size "
            "in bytes after\n"
            "unquoting, envelope and framing not counted.  Kept: callable again "
            "later.");

    py::class_<Mbox>(
        m, "Mbox", "The messages of an mbox archive (see mox.mbox); a context manager.")
        .def(py::init([](const py::object &source,
                         bool unquote,
                         bool messages,
                         bool uuencoded,
                         const py::object &limits) {
                 auto b = std::make_unique<Mbox>();
                 open_mbox(*b, source, unquote, messages, uuencoded, limits);
                 return b;
             }),
             py::arg("source"),
             py::arg("unquote") = false,
             py::arg("messages") = false,
             py::arg("uuencoded") = false,
             py::arg("limits") = py::none())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__",
             [](py::object self) -> py::object {
                 Mbox &b = self.cast<Mbox &>();
                 if (!b.open)
                     throw py::value_error("the archive is closed");
                 if (b.done)
                     throw py::stop_iteration();
                 // The generation is bumped before the parser restarts, so any earlier
                 // ArchiveMessage has an old box_gen and is stale.
                 ++b.gen;
                 // errno is cleared so a failure reports this read's error, with EIO used when the
                 // library left none.
                 errno = 0;
                 mox::parser *p = b.box->next();
                 if (!p) {
                     b.done = true;
                     if (b.box->failed())
                         raise_errno(errno ? errno : EIO, b.name);
                     throw py::stop_iteration();
                 }
                 auto msg = std::make_unique<ArchiveMessage>();
                 msg->parser = p;
                 // The parser belongs to the archive, and box_owner keeps the Mbox's Python object
                 // alive as long as the message exists.
                 msg->owned = false;
                 msg->box = &b;
                 msg->box_owner = self;
                 msg->box_gen = b.gen;
                 // Offset and envelope are copied now because the next call restarts the parser.
                 msg->offset = b.box->offset();
                 std::optional<std::string_view> envelope = b.box->envelope();
                 msg->envelope =
                     envelope ? bytes_of(envelope->data(), envelope->size()) : py::none();
                 return py::cast(std::move(msg));
             })
        .def_property_readonly("closed", [](const Mbox &b) { return !b.open; })
        .def("close", [](Mbox &b) { b.close(); })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Mbox &b, py::args) {
            b.close();
            // Returning false lets any exception from the with block propagate.
            return false;
        });
}

} // namespace mox_python
