// The message: its parser (mox::parser) and the pulls from it, the body
// line iterator, and the Python class Message.
#include "binding.h"

#include <new>
#include <unistd.h>

namespace mox_python {

namespace {

// The next item of a range of the C++ layer (each range goes on where the
// last one stopped), or nothing at its end.
template <class Range>
auto pull_one(Range range) -> std::optional<std::iter_value_t<decltype(range.begin())>>
{
    // The range is taken by value and only its first item is read. A stage that has nothing left
    // compares equal to the sentinel at once, which gives nullopt.
    auto it = range.begin();
    if (it == std::default_sentinel)
        return std::nullopt;
    return *it;
}

} // namespace

// Refuses while a Message::Busy guard is held, as it is during pull() and Decoded::fill().
// release() would otherwise destroy the parser in the middle of that read.
void Message::close()
{
    if (busy)
        throw py::value_error("the message is being read by another call");
    release();
}

// Resetting own to a default parser comes first: the parser and its walk still read the descriptor
// and the kept bytes, so those must outlive it.
void Message::release()
{
    // The parser (and its walk) first: it reads the descriptor and the bytes.
    own = mox::parser();
    // A null parser makes check() raise "the message is closed" from here on, whatever closed
    // says.
    parser = nullptr;
    // The descriptor is closed once. Setting it to -1 lets a second release(), through close()
    // called again, skip ::close.
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    closed = true;
    // Drops the Python references to the source, so its buffer or file object can be freed.
    keep = py::object();
    file = py::object();
    ++pulls;
}

// For a message the binding does not own (owned false): it only marks the message closed and bumps
// pulls, leaving the parser and descriptor to their owner.
void Message::detach()
{
    closed = true;
    ++pulls;
}

// The archive is tested first, so a closed archive or a later pull from it is reported before the
// message's own state. box_gen is compared against the archive's current gen.
void Message::check() const
{
    if (box) {
        if (!box->open)
            throw py::value_error("the archive of this message is closed");
        if (box->gen != box_gen)
            raise_stale("this message was passed over by a later pull from its archive");
    }
    // Busy is tested last, so a closed message reports being closed even while a read is running.
    if (closed || !parser)
        throw py::value_error("the message is closed");
    if (busy)
        throw py::value_error("the message is being read by another call");
}

// Reports, in this order, a stored Python error, a read error, then an allocation failure. Each
// flag makes its error raise at most once, so later pulls after a failure just end.
void Message::raise_if_failed()
{
    if (pending) {
        error_reported = true;
        // The error is moved out and the optional cleared before throwing, so it cannot be thrown
        // twice. error_reported also stops the read-error branch from raising on top of it.
        py::error_already_set e = std::move(*pending);
        pending.reset();
        throw e;
    }
    if (parser && parser->read_error() && !error_reported) {
        error_reported = true;
        // EIO stands in when the read failed without a recorded errno (read_errno 0).
        raise_errno(read_errno ? read_errno : EIO, name);
    }
    // pybind11 turns std::bad_alloc into MemoryError.
    if (parser && parser->failed() && !memory_reported) {
        memory_reported = true;
        throw std::bad_alloc();
    }
}

namespace {

// One pull: the range made by make() once the message (and the part, when
// given) is checked, its next item, and what ended it early raised.
template <class Make> auto pull(Message &m, const mox::part *part, Make make)
{
    // Checking comes before the ended test, so a closed or stale message raises even after its
    // end. An ended message then returns an empty item without touching the parser.
    check_part(&m, part);
    // make() appears only in an unevaluated decltype here, so no range is built just to name the
    // item type.
    decltype(pull_one(make())) item;
    if (m.ended)
        return item;
    {
        // While the guard lives, check() and close() raise "being read by another call", so a
        // callback during the read cannot reenter or free the parser.
        Message::Busy guard(m);
        item = pull_one(make());
    }
    // Failures are looked at only when no item came. A stage that ended early through a read
    // error, a Python error or memory then raises instead of just stopping.
    if (!item)
        m.raise_if_failed();
    return item;
}

} // namespace

// Each call builds a fresh range over the parser's stage, and pull_one() takes its next item. So
// alternating calls share one position.
std::optional<mox::header> Message::next_header()
{
    return pull(*this, nullptr, [this] { return parser->headers(); });
}

std::optional<mox::cstring_view> Message::next_line()
{
    return pull(*this, nullptr, [this] { return parser->lines(); });
}

std::optional<mox::part> Message::next_part()
{
    return pull(*this, nullptr, [this] { return parser->parts(); });
}

// check_part() in pull() raises StaleError when this part is no longer the walk's current one.
std::optional<mox::header> Message::next_part_header(const mox::part &part)
{
    return pull(*this, &part, [&part] { return part.headers(); });
}

std::optional<mox::cstring_view> Message::next_part_line(const mox::part &part)
{
    return pull(*this, &part, [&part] { return part.lines(); });
}

// Drains the remaining top-level headers, for fields that the headers fill.
void Message::read_headers()
{
    while (next_header())
        ;
}

void Message::read_part_headers(const mox::part &part)
{
    while (next_part_header(part))
        ;
}

// The message is checked before the part, so a closed message reports that rather than a stale
// part. part may be null for the message's own body.
void check_part(const Message *msg, const mox::part *part)
{
    msg->check();
    if (part && !part->current())
        raise_stale("this part was passed over by a later part of its message");
}

namespace {

// The body line iterator is a plain CPython type: it runs once per line,
// and a for loop calls its tp_iternext slot directly, without the argument
// handling of a bound method.
struct LineIter {
    // Must stay the first member, so a PyObject* can be cast to LineIter*.
    PyObject ob_base; // PyObject_HEAD
    // Keeps the Message's Python object alive for as long as msg is used; dealloc releases it.
    PyObject *owner;  // the Message (strong reference)
    // Null when the object was not filled in by line_iter(); line_iter_next() then raises
    // TypeError.
    Message *msg;
    // Nonzero: lines come from part, through next_part_line(); zero: from the message's body.
    int in_part;
    mox::part part; // constructed in place by line_iter()
};
PyTypeObject *g_line_iter_type = nullptr;

// C++ exceptions must not cross this C slot. Each kind is turned into a set Python error, and
// nullptr is returned with it.
PyObject *line_iter_next(PyObject *self)
{
    auto *it = reinterpret_cast<LineIter *>(self);
    if (!it->msg) {
        PyErr_SetString(PyExc_TypeError,
                        "line iterators come from Message.lines() and Part.lines()");
        return nullptr;
    }
    try {
        std::optional<mox::cstring_view> line =
            it->in_part ? it->msg->next_part_line(it->part) : it->msg->next_line();
        // NULL without an exception set ends the iteration.
        return line ? bytes_of(line->data(), line->size()).release().ptr() : nullptr;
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

// Instances of a type made by PyType_FromSpec hold a reference to that type, so it is released
// after the memory. owner may still be null here, hence XDECREF. part needs no destructor (see the
// static_assert).
void line_iter_dealloc(PyObject *self)
{
    PyTypeObject *type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<LineIter *>(self)->owner);
    type->tp_free(self);
    Py_DECREF(type);
}

} // namespace

// The check comes before allocation, so a closed message or stale part raises without creating an
// iterator.
py::object line_iter(Message *msg, const py::object &owner, const mox::part *part)
{
    check_part(msg, part);
    // PyType_GenericAlloc zero-fills, so msg and owner are null until set below.
    PyObject *o = PyType_GenericAlloc(g_line_iter_type, 0);
    if (!o)
        throw py::error_already_set();
    auto *it = reinterpret_cast<LineIter *>(o);
    it->owner = owner.inc_ref().ptr();
    it->msg = msg;
    it->in_part = part != nullptr;
    // The memory is raw, so part is constructed in place. A message-level iterator stores a
    // default part it never reads.
    new (&it->part) mox::part(part ? *part : mox::part());
    return py::reinterpret_steal<py::object>(o);
}

void bind_line_iter(py::module_ &m)
{
    // The dealloc slot frees LineIter without running mox::part's destructor, which holds only
    // because it is trivial.
    static_assert(std::is_trivially_destructible_v<mox::part>);
    // Static because the type keeps pointing at slot data such as the doc string.
    static PyType_Slot slots[] = {
        {Py_tp_doc,
         const_cast<char *>("Body lines (bytes without their line "
                            "end), read as they are pulled.")},
        {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void *>(line_iter_next)},
        {Py_tp_dealloc, reinterpret_cast<void *>(line_iter_dealloc)},
        {0, nullptr},
    };
    // basicsize is the whole LineIter and itemsize is 0.
    static PyType_Spec spec = {"mox.LineIterator", sizeof(LineIter), 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject *type = PyType_FromSpec(&spec);
    if (!type)
        throw py::error_already_set();
    // Keeps the new reference from PyType_FromSpec for the life of the process. The module
    // attribute takes one more through reinterpret_borrow.
    g_line_iter_type = reinterpret_cast<PyTypeObject *>(type);
    m.attr("LineIterator") = py::reinterpret_borrow<py::object>(type);
}

void bind_message(py::module_ &m)
{
    py::class_<Message>(m,
                        "Message",
                        "A parser over one message (see mox.open); a context "
                        "manager.\nRead in order: headers(), "
                        "lines(), parts(); a later stage passes over what "
                        "is\nleft of the earlier ones.")
        .def(py::init([](const py::object &source,
                         bool messages,
                         bool uuencoded,
                         const py::object &limits) {
                 // Walk options and limits are set before any pull, as the first pull starts
                 // parsing.
                 auto msg = std::make_unique<Message>();
                 begin(*msg, source);
                 msg->parser->descend_messages(messages);
                 msg->parser->read_uuencoded(uuencoded);
                 // Each (code, value) from limits goes to set_limit, and its result is handed back
                 // to read_limits.
                 read_limits(limits, [&](std::int32_t code, std::uint64_t value) {
                     return msg->parser->set_limit(static_cast<mox::limit>(code), value);
                 });
                 return msg;
             }),
             py::arg("source"),
             py::arg("messages") = false,
             py::arg("uuencoded") = false,
             py::arg("limits") = py::none())
        .def("headers",
             [](py::object self) {
                 Message &msg = self.cast<Message &>();
                 // lines() skips this check, because line_iter() does it through check_part().
                 msg.check();
                 return header_iter(&msg, self, nullptr);
             })
        .def("lines",
             [](py::object self) {
                 Message &msg = self.cast<Message &>();
                 return line_iter(&msg, self, nullptr);
             })
        .def("parts",
             [](py::object self) {
                 Message &msg = self.cast<Message &>();
                 msg.check();
                 return part_iter(&msg, self);
             })
        .def_property_readonly(
            "defects",
            [](const Message &msg) {
                // An archive's parser holds the next message once the archive
                // moved on, and is gone once it is closed.
                msg.check();
                py::list out;
                // Each defect becomes (entity index, name). Entity 0 is the message, and parts
                // count from 1.
                for (const mox_defect &d : msg.parser->defects())
                    out.append(py::make_tuple(d.entity, mox_defect_name(d.kind)));
                return out;
            },
            "The faults read past so far (all of them once the message was read), "
            "as\n(entity index, name) pairs: 0 is the message, 1, 2, ... its parts "
            "in input\norder (Part.index); the names are those of mimejson(1)'s "
            "\"defects\".\nThose of a body are known once decoded() or text() "
            "has read it to its end\n(Part.defects).")
        .def_property_readonly("content_type",
                               [](Message &msg) {
                                   // Reading the rest of the headers first makes content_type
                                   // final. Through next_header(), it also raises if the message
                                   // is closed.
                                   msg.read_headers();
                                   return g_classes->content_type(
                                       static_cast<int32_t>(msg.parser->content_type()));
                               })
        .def_property_readonly("content_type_value",
                               [](Message &msg) {
                                   msg.read_headers();
                                   return text(msg.c_parser()->content_type_value);
                               })
        .def_property_readonly(
            "file_name",
            [](Message &msg) {
                msg.read_headers();
                return text(mox_message_file_name(msg.c_parser()));
            },
            "The file name of the message's own content, decoded (as "
            "Part.file_name), or None.")
        .def_property_readonly(
            "charset",
            [](Message &msg) {
                msg.read_headers();
                return text(mox_message_charset(msg.c_parser()));
            },
            "The top-level Content-Type charset parameter as written, or None.")
        .def_property_readonly(
            "encoding",
            [](Message &msg) {
                msg.read_headers();
                return g_classes->encoding(static_cast<int32_t>(msg.parser->encoding()));
            },
            "The top-level Content-Transfer-Encoding (Encoding.UNSET without "
            "one).")
        .def(
            "decoded",
            [](py::object self) {
                Message &msg = self.cast<Message &>();
                // Reads the remaining headers first, so the body range begins after them.
                msg.read_headers();
                return decoded_iter(&msg, self, nullptr);
            },
            "An iterator of bytes chunks: the rest of the top-level body, "
            "transfer-decoded.")
        .def(
            "text",
            [](py::object self) {
                Message &msg = self.cast<Message &>();
                msg.read_headers();
                return decoded_text(&msg, self, nullptr);
            },
            "The rest of the top-level body, transfer-decoded and converted to "
            "str.")
        .def_property_readonly("at_eof",
                               [](const Message &msg) {
                                   msg.check();
                                   return msg.parser->at_eof();
                               })
        .def_property_readonly(
            "closed",
            [](const Message &msg) {
                // Unlike check(), this never raises. It also counts a message passed over by its
                // archive, or from a closed archive, as closed.
                return msg.closed || (msg.box && (!msg.box->open || msg.box->gen != msg.box_gen));
            })
        .def("close",
             [](Message &msg) {
                 // An owned message frees its parser and descriptor; any other is only marked
                 // closed.
                 if (msg.owned)
                     msg.close();
                 else
                     msg.detach();
             })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Message &msg, py::args) {
            if (msg.owned)
                msg.close();
            else
                msg.detach();
            // False lets an exception from the with block propagate.
            return false;
        });
}

} // namespace mox_python
