// The parts of a multipart message: the Python classes Part and
// PartIterator, over the C++ layer's part view and the walk's fields.
#include "binding.h"

#include <memory>

namespace mox_python {

namespace {

// Holds a copy of the part view along with the message. owner, the Message's Python object, keeps
// msg alive while the Part exists.
struct Part {
    Message *msg = nullptr;
    py::object owner;
    mox::part part;
    // Copied from number() when the part is pulled. defects uses it to find the part's faults
    // after the walk moved on.
    std::size_t index = 0; // the model's, kept for defects after the walk moved on

    // The part, while the walk stands on it.
    const mox::part &current() const
    {
        // Raises StaleError once the walk has passed this part, or if the message is closed.
        check_part(msg, &part);
        return part;
    }

    // The part once its headers, which fill its fields, are read.
    const mox::part &headed() const
    {
        // Reading the headers fills fields such as content_type. Getting current() again after
        // that keeps the check against the state the read left.
        msg->read_part_headers(current());
        return current();
    }
};

// Holds no position of its own: every __next__ pulls from the message's one walk. Two iterators,
// or parts() called twice, therefore share and advance the same sequence.
struct PartIter {
    Message *msg = nullptr;
    py::object owner;
};

// None when the field is absent. The view's c_str() is read up to its terminator.
py::object text_of(const std::optional<mox::cstring_view> &s)
{
    return s ? text(s->c_str()) : py::none();
}

// Calls mox_python::bytes_of qualified: unqualified, lookup would find only this overload in the
// unnamed namespace and stop there.
py::object bytes_of(const std::optional<mox::cstring_view> &s)
{
    return s ? mox_python::bytes_of(s->data(), s->size()) : py::none();
}

} // namespace

// No check here, as Message.parts checks first.
py::object part_iter(Message *msg, const py::object &owner)
{
    auto it = std::make_unique<PartIter>();
    it->msg = msg;
    it->owner = owner;
    return py::cast(std::move(it));
}

void bind_parts(py::module_ &m)
{
    py::class_<PartIter>(m,
                         "PartIterator",
                         "The parts of a multipart message, nested ones as one "
                         "flat sequence in input order\n"
                         "(the text after a nested multipart's closing line, its "
                         "epilogue, is no part).")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](PartIter &it) {
            // Pulling here makes the previous Part stale. A closed message raises from
            // next_part().
            std::optional<mox::part> next = it.msg->next_part();
            if (!next)
                throw py::stop_iteration();
            auto p = std::make_unique<Part>();
            p->msg = it.msg;
            p->owner = it.owner;
            p->part = *next;
            // The index is kept apart from part, since part's accessors raise once stale.
            p->index = next->number();
            return p;
        });

    py::class_<Part>(m,
                     "Part",
                     "The current MIME part, valid until the next part begins (then "
                     "StaleError).\nFields filled from its headers (content_type, encoding, "
                     "disposition, filename, ...)\nread its remaining headers first.")
        .def("headers", [](const Part &p) { return header_iter(p.msg, p.owner, &p.current()); })
        .def("lines", [](const Part &p) { return line_iter(p.msg, p.owner, &p.current()); })
        .def_property_readonly("content_type",
                               [](const Part &p) {
                                   // The code comes from the part's headers and is mapped to the
                                   // Python enum registered by _setup.
                                   return g_classes->content_type(
                                       static_cast<int32_t>(p.headed().content_type()));
                               })
        .def_property_readonly(
            "content_type_value",
            [](const Part &p) { return text_of(p.headed().content_type_value()); })
        .def_property_readonly("encoding",
                               [](const Part &p) {
                                   return g_classes->encoding(
                                       static_cast<int32_t>(p.headed().encoding()));
                               })
        .def_property_readonly("disposition",
                               [](const Part &p) {
                                   return g_classes->disposition(
                                       static_cast<int32_t>(p.headed().disposition()));
                               })
        .def_property_readonly("filename",
                               [](const Part &p) { return text_of(p.headed().filename()); })
        .def_property_readonly("boundary",
                               [](const Part &p) { return bytes_of(p.headed().boundary()); })
        .def_property_readonly("boundary_line",
                               [](const Part &p) { return bytes_of(p.headed().boundary_line()); })
        .def_property_readonly(
            "depth",
            [](const Part &p) { return p.current().depth(); },
            "Nesting depth of the boundary; -1 once the body ended at a closing "
            "line\n"
            "(tree_depth is the part's depth in the tree).")
        .def_property_readonly(
            "file_name",
            [](const Part &p) { return text_of(p.headed().file_name()); },
            "The file name decoded (Content-Disposition filename, else "
            "Content-Type name;\n"
            "RFC 2231 and RFC 2047), or None.  Only a name: make it safe before "
            "using it as a "
            "path.")
        .def_property_readonly(
            "charset",
            [](const Part &p) {
                // mox_part_charset reads the parser's current entity, not p.part. headed() has
                // just confirmed the walk stands on this part.
                p.headed();
                return text(mox_part_charset(p.msg->c_parser()));
            },
            "The Content-Type charset parameter as written, or None.")
        .def_property_readonly(
            "index",
            [](const Part &p) { return p.current().number(); },
            "1 for the first part, 2 for the next, ... in input order, nested "
            "parts included.")
        .def_property_readonly(
            "part_id",
            [](const Part &p) {
                // An attached message's ("3", or "3.1" when it is not
                // multipart) is known once its headers are read.
                const mox::part &part = p.current().is_message() ? p.headed() : p.current();
                // For an attached message, the headers are read first, as the id depends on
                // whether its content is multipart.
                return text_of(part.part_id());
            },
            "The IMAP section number: \"1\", \"2\", \"2.1\", ... (for an attached "
            "message read\nas a part, is_message, its headers are read first).")
        .def_property_readonly(
            "is_message",
            [](const Part &p) { return p.current().is_message(); },
            "True for an attached message read as a part of its own (mox.open(..., "
            "messages=True)):\nthe part after a message/rfc822 or message/global "
            "part (its parent), with the\nenclosed message's headers and model "
            "fields (media_type, file_name,\ndisposition_name, filename, "
            "disposition, content_type_value).")
        .def_property_readonly(
            "within",
            [](const Part &p) -> py::object {
                // An index for a piece of a cut text part; None for any other part.
                const std::optional<std::size_t> text = p.current().within();
                return text ? py::object(py::int_(*text)) : py::object(py::none());
            },
            "For a piece of a text part cut at the files uuencoded in it (mox.open(..., "
            "uuencoded=True)):\nthe text part's index; None for any other part.")
        .def_property_readonly(
            "is_uuencoded",
            [](const Part &p) { return p.current().is_uuencoded(); },
            "True for a file uuencoded inside text (mox.open(..., uuencoded=True)): "
            "application/octet-stream,\nits file_name that of its \"begin\" line.")
        .def_property_readonly(
            "defects",
            [](const Part &p) {
                // Those of the headers are known once they are read; read on
                // after the walk has left the part, as a multipart's own
                // faults are met after its last part began.
                p.msg->check();
                // Unlike the other fields, this works after the walk has left the part. The
                // headers are read only while it is still current, and the stored index finds the
                // faults either way.
                if (p.part.current())
                    p.msg->read_part_headers(p.part);
                py::list out;
                // Defect names recorded so far for this part's index, as strings.
                for (mox::cstring_view name : p.msg->parser->defects_of(p.index))
                    out.append(text(name.c_str()));
                return out;
            },
            "The names of the faults recorded so far for this part (as "
            "Message.defects): those\nof its headers (read first); of its "
            "body (\"damaged-encoding\",\n\"invalid-charset-bytes\") once decoded() "
            "or text() has read it to its end (lines()\ndecodes nothing); of a "
            "multipart (\"boundary-not-closed\", ...) once its last part\nhas "
            "ended.  Unlike the other fields, readable after the next part began, "
            "while\nthe message is open.")
        .def_property_readonly(
            "parent",
            [](const Part &p) { return p.current().parent(); },
            "The index of the enclosing multipart part; 0 for the message "
            "itself.")
        .def_property_readonly(
            "position",
            [](const Part &p) { return p.current().position(); },
            "The place among its siblings, from 1.")
        .def_property_readonly(
            "tree_depth",
            [](const Part &p) { return p.current().tree_depth(); },
            "The depth in the part tree: 1 for the message's parts, 2 for "
            "theirs, ...")
        .def_property_readonly(
            "media_type",
            [](const Part &p) { return text_of(p.headed().media_type()); },
            "\"type/subtype\" of the last Content-Type, lower case; without a "
            "readable one\n"
            "\"text/plain\" (RFC 2045), in a multipart/digest \"message/rfc822\" "
            "(RFC 2046).")
        .def_property_readonly(
            "disposition_name",
            [](const Part &p) { return text_of(p.headed().disposition_name()); },
            "The Content-Disposition token, lower case, comments removed; or "
            "None.")
        .def_property_readonly(
            "content_id",
            [](const Part &p) { return text_of(p.headed().content_id()); },
            "The Content-ID without white space and angle brackets, or None.")
        .def_property_readonly(
            "text_charset",
            [](const Part &p) { return text_of(p.headed().charset()); },
            "The charset text() reads: the Content-Type charset (RFC 2231 "
            "included), lower\n"
            "case; \"us-ascii\" for text without one (RFC 2045); None for other "
            "content\n"
            "without one.")
        .def(
            "decoded",
            [](const Part &p) { return decoded_iter(p.msg, p.owner, &p.current()); },
            "An iterator of bytes chunks: the rest of the body, transfer-decoded "
            "as it is read.")
        .def(
            "text",
            [](const Part &p) { return decoded_text(p.msg, p.owner, &p.current()); },
            "The rest of the body, transfer-decoded and converted to str from "
            "its charset.")
        .def_property_readonly("valid", [](const Part &p) {
            // Never raises: this tests the same conditions as Message.closed, plus whether the
            // walk still stands on this part.
            const Message *m = p.msg;
            return !m->closed && (!m->box || (m->box->open && m->box->gen == m->box_gen)) &&
                   p.part.current();
        });
}

} // namespace mox_python
