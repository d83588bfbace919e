// Bodies decoded as they are pulled (Message.decoded(), Part.decoded()),
// their text (text()) and decode_words(), through the C++ layer's decoded
// range (the library's body reader).
#include "binding.h"

#include <cstdlib>
#include <memory>

namespace mox_python {

namespace {

// The range over a message's own body or a part's, handed out in chunks of
// about kChunk bytes: memory stays flat whatever the size of the body.
struct Decoded {
    static constexpr size_t kChunk = 64 * 1024;

    Message *msg = nullptr;
    py::object owner;
    std::optional<mox::part> part; // none: the message's own body
    std::optional<mox::decoded_content> range;
    mox::decoded_content::iterator at;
    bool started = false;
    bool ended = false;
    std::string out;

    Decoded() = default;
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;

    void check() const { check_part(msg, part ? &*part : nullptr); }

    // The walk has left the message's own body (parts() moved on): the
    // range ends there, as a stage once left is empty.
    bool left_top() const
    {
        const mox_entity *e = mox_walk_entity(msg->c_walk());
        return !part && started && (e == nullptr || e->index != 0);
    }

    // Chunks until about kChunk bytes are gathered or the body ends; false
    // when nothing is left to hand out.
    bool fill()
    {
        out.clear();
        if (ended)
            return false;
        check();
        if (msg->ended) {
            ended = true;
            return false;
        }
        {
            Message::Busy guard(*msg);
            while (out.size() < kChunk) {
                if (!started) {
                    started = true;
                    at = range->begin();
                } else {
                    ++at;
                }
                if (at == std::default_sentinel) {
                    ended = true;
                    break;
                }
                out.append(*at);
            }
        }
        if (ended) {
            msg->raise_if_failed();
            if (!range->complete() && !left_top() && out.empty())
                throw std::bad_alloc();
        }
        return !out.empty();
    }
};

std::unique_ptr<Decoded> decoded_body(Message *msg, const py::object &owner, const mox::part *part,
                                      mox::content_form form)
{
    check_part(msg, part);
    auto d = std::make_unique<Decoded>();
    d->msg = msg;
    d->owner = owner;
    // Quoted-printable's hard line breaks as LF, as the message's lines are.
    if (part) {
        d->part = *part;
        d->range.emplace(d->part->decoded(form, mox::line_breaks::lf));
    } else {
        d->range.emplace(msg->parser->decoded(form, mox::line_breaks::lf));
    }
    return d;
}

} // namespace

py::object decoded_words(const std::string &value, const char *charset)
{
    size_t length = 0;
    std::unique_ptr<char, void (*)(void *)> out(
        mox_decode_header_text(value.data(), value.size(), charset, &length, nullptr), std::free);
    if (!out)
        throw std::bad_alloc();
    PyObject *o = PyUnicode_DecodeUTF8(out.get(), static_cast<Py_ssize_t>(length), "replace");
    if (!o)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::object decoded_iter(Message *msg, const py::object &owner, const mox::part *part)
{
    return py::cast(decoded_body(msg, owner, part, mox::content_form::bytes));
}

// The rest of a body decoded and converted from its charset (the walk's:
// an unknown or missing one reads as UTF-8 where valid, windows-1252
// elsewhere) to a str, every line break as "\n".
py::object decoded_text(Message *msg, const py::object &owner, const mox::part *part)
{
    auto d = decoded_body(msg, owner, part, mox::content_form::text);
    std::string utf8;
    while (d->fill())
        utf8 += d->out;
    // The body reader keeps CR LF as it stands in 7bit, 8bit, binary and
    // unknown encodings; a reader sees LF.  In those a CR LF is always a
    // line break (the line reader splits there).  Quoted-printable's hard
    // breaks are LF already, and base64's breaks are content.
    const mox::encoding encoding = d->part       ? d->part->encoding()
                                   : msg->parser ? msg->parser->encoding()
                                                 : mox::encoding::unset;
    if (encoding != mox::encoding::base64 && encoding != mox::encoding::quoted_printable) {
        size_t kept = 0;
        for (size_t i = 0; i < utf8.size(); ++i)
            if (!(utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n'))
                utf8[kept++] = utf8[i];
        utf8.resize(kept);
    }
    // The converter writes UTF-8 only; "replace" is a second safety net.
    PyObject *o =
        PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
    if (!o)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

void bind_decoded(py::module_ &m)
{
    py::class_<Decoded>(m,
                        "DecodedIterator",
                        "Chunks (bytes) of a body transfer-decoded as it is pulled; stale with "
                        "its part.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](Decoded &d) {
            if (!d.fill())
                throw py::stop_iteration();
            return bytes_of(d.out.data(), d.out.size());
        });

    m.def(
        "decode_words",
        [](const py::object &value, const std::optional<std::string> &charset) {
            return decoded_words(bytes_of_text(value), charset ? charset->c_str() : nullptr);
        },
        py::arg("value"),
        py::arg("charset") = py::none(),
        "A header value with its RFC 2047 encoded words decoded, as str.  Raw 8-bit\n"
        "text outside them is read as UTF-8 when all of it is, else all of it in\n"
        "`charset` (best the charset of the message's first text part naming one\n"
        "other than us-ascii; windows-1252 when None).");
}

} // namespace mox_python
