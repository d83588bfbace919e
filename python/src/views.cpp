// Views of header records: Header (its parameters and addresses),
// parse_header() and HeaderIterator.
#include "binding.h"

#include <memory>

namespace mox_python {

namespace {

// A header record of a message, valid while the walk stands on the entity
// it came from and has pulled no header since; or a detached record of its
// own (copy(), parse_header()).
struct Header {
    // The message whose walk this view reads. detached() never sets it, so a detached view keeps
    // it null, and record() returns `own` before anything reads through it.
    Message *msg = nullptr;
    // A Python reference to the owner passed in, held as long as the view lives.
    py::object owner;
    const mox_header *record_at = nullptr; // the parser's record when made
    int32_t index = 0;                     // the entity it belongs to
    uint64_t count = 0;                    // the entity's headers read then
    uint64_t pulls = 0;                    // the message's pulls then
    // The record this view owns, from mox_header_parse, freed by the destructor. When it is set,
    // record() returns it and the walk fields above go unused.
    mox_header *own = nullptr;
    // A copy's value unfolded as RFC 5322 says, when it could still be read.
    std::optional<std::string> unfolded;

    Header() = default;
    Header(const Header &) = delete;
    Header &operator=(const Header &) = delete;
    ~Header() { mox_header_free(own); }

    // The walk still holds the record (no exception).
    bool current() const
    {
        // Each test is a way the walk can have moved on: the message is closed or has no parser,
        // its archive is closed or its generation changed, or the walk stands elsewhere. For
        // example, a view made when the entity had read 3 headers goes stale once a fourth is
        // read, because header_count becomes 4, even if the parser's record pointer still equals
        // record_at.
        const Message *m = msg;
        if (m->closed || !m->parser || (m->box && (!m->box->open || m->box->gen != m->box_gen)))
            return false;
        const mox_entity *e = mox_walk_entity(m->c_walk());
        return e && e->index == index && e->header_count == count &&
               m->c_parser()->header == record_at;
    }

    // Every property reaches the record through here, so a stale view raises StaleError on every
    // access rather than only on the first one.
    const mox_header *record() const
    {
        if (own)
            return own;
        msg->check();
        if (!current())
            raise_stale("this header was invalidated by a later header call on its message "
                        "(Header.copy() keeps a header)");
        return record_at;
    }

    // The value unfolded as RFC 5322 section 2.2.3 says, which the walk
    // gives until its next pull of any kind; nullopt for a line that is no
    // header.
    std::optional<std::string> unfolded_value() const
    {
        // record() has already raised for a stale view, so past here the record is either owned or
        // still the walk's current one.
        const mox_header *h = record();
        // For a detached header, the unfolded value that copy() captured comes first. Otherwise
        // the parsed value is used, or nullopt when there is none.
        if (own)
            return unfolded ? unfolded
                            : (h->value ? std::optional<std::string>(h->value) : std::nullopt);
        if (!h->name)
            return std::nullopt;
        // The pull count was snapshotted when the view was made. Any pull since then, of any kind,
        // means the unfolded text is gone, even though the record itself may still be current.
        if (msg->pulls != pulls)
            raise_stale("the decoded value is read from the header as it was "
                        "unfolded, which the "
                        "next pull from its message drops (read it first, or copy() "
                        "the header)");
        std::optional<mox::cstring_view> v = mox::header(h, msg->c_walk()).unfolded_value();
        // An empty result here is taken to mean memory ran out.
        if (!v)
            throw std::bad_alloc();
        return std::string(*v);
    }
};

// Absent `part` means the headers of the message itself; present means that part's headers, pulled
// through next_part_header.
struct HeaderIter {
    Message *msg = nullptr;
    py::object owner;
    std::optional<mox::part> part;
};

// Snapshots the entity index, its header count and the message's pull count at this moment.
// current() and unfolded_value() later compare against these. Without an entity the index is -1
// and the count is 0.
std::unique_ptr<Header> header_view(Message *msg, const py::object &owner, const mox::header &h)
{
    auto view = std::make_unique<Header>();
    view->msg = msg;
    view->owner = owner;
    view->record_at = h.c_header();
    const mox_entity *e = mox_walk_entity(msg->c_walk());
    view->index = e ? e->index : -1;
    view->count = e ? e->header_count : 0;
    view->pulls = msg->pulls;
    return view;
}

// A view that owns its record and has no message, so it never goes stale.
std::unique_ptr<Header> detached(const char *line)
{
    auto h = std::make_unique<Header>();
    h->own = mox_header_parse(line);
    if (!h->own)
        throw std::bad_alloc();
    return h;
}

// The walk starts at params->next, so the first node of the chain is never reported. Each
// remaining node becomes a (name, value) tuple.
py::object params_of(const mox_header *h)
{
    py::list out;
    if (h->params)
        for (const mox_param *p = h->params->next; p; p = p->next)
            out.append(py::make_tuple(text(p->name), text(p->value)));
    return out;
}

// The Python calls in the loop can raise, so the list is freed on both the normal and the
// exception path. As with parameters, the first node after `list->head` is the first address
// reported.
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

} // namespace

py::object header_iter(Message *msg, const py::object &owner, const mox::part *part)
{
    // The part is checked when the iterator is made, not on each pull.
    check_part(msg, part);
    auto it = std::make_unique<HeaderIter>();
    it->msg = msg;
    it->owner = owner;
    if (part)
        it->part = *part;
    return py::cast(std::move(it));
}

void bind_views(py::module_ &m)
{
    py::class_<Header>(m,
                       "Header",
                       "A parsed header: a view into its message valid until the "
                       "next header record replaces "
                       "it\n(then StaleError), or detached (copy(), "
                       "parse_header()).  Text fields are UTF-8 "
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
            "The value of the first parameter of that name (ASCII case ignored), "
            "or None.")
        .def(
            "addresses",
            [](const Header &h) { return addresses_of(h.record()); },
            "The value read as an address list: an AddressList of Address(name, "
            "local, domain),\n"
            "with the group name in .group.")
        .def_property_readonly(
            "decoded_value",
            [](const Header &h) -> py::object {
                // nullopt here means a line that is no header, which is returned as None.
                std::optional<std::string> v = h.unfolded_value();
                return v ? decoded_words(*v) : py::none();
            },
            "The value for people to read: unfolded as RFC 5322 says (only the "
            "line breaks of\n"
            "its folds removed, comments kept) and its RFC 2047 words decoded, raw "
            "8-bit text\n"
            "as UTF-8 when all of it is, else as windows-1252 (the parts that tell "
            "the text's\n"
            "charset come later: mox.decode_words(value, charset) takes one); "
            "None for a\n"
            "line that is no header.  Read it before the next pull from the "
            "message (a\n"
            "copy() keeps it).")
        .def(
            "decode",
            [](const Header &h, const std::optional<std::string> &charset) -> py::object {
                // A None charset reaches decoded_words as a null pointer.
                std::optional<std::string> v = h.unfolded_value();
                return v ? decoded_words(*v, charset ? charset->c_str() : nullptr) : py::none();
            },
            py::arg("charset") = py::none(),
            "decoded_value with raw 8-bit text that is not all UTF-8 read in charset: best "
            "the\n"
            "charset of the message's first text part naming one other than us-ascii, "
            "which the\n"
            "parts after the headers tell (a copy() of the header keeps its value till "
            "then).")
        .def(
            "copy",
            [](const Header &h) {
                const mox_header *record = h.record();
                // The copy is parsed again from the raw line, or from an empty string when there
                // is no raw line.
                auto copy = detached(record->raw ? record->raw : "");
                // The unfolded value is captured only while it can still be read: the view is
                // attached, the record has a name and no pull has happened since. A detached
                // source passes its own captured value on. In any other case the copy falls back
                // to its parsed value.
                if (!h.own && record->name && h.msg->pulls == h.pulls)
                    copy->unfolded = h.unfolded_value();
                else if (h.own)
                    copy->unfolded = h.unfolded;
                return copy;
            },
            "A detached header, parsed again from the raw line, that never goes "
            "stale.")
        .def_property_readonly("detached", [](const Header &h) { return h.own != nullptr; })
        .def_property_readonly("valid", [](const Header &h) { return h.own || h.current(); });

    m.def(
        "parse_header",
        [](const py::object &line) {
            // A str is taken as UTF-8 with surrogateescape, so a string the package handed out
            // gives back its exact bytes. A NUL is refused because the C string would stop at it.
            const std::string bytes = bytes_of_text(line);
            if (bytes.find('\0') != std::string::npos)
                throw py::value_error("embedded NUL byte in the header line");
            return detached(bytes.c_str());
        },
        "A detached Header parsed from one unfolded header line (str or bytes).");

    py::class_<HeaderIter>(
        m, "HeaderIterator", "Headers of a message or part, read as they are pulled.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](HeaderIter &it) {
            // Each __next__ pulls one header and makes a fresh view, snapshotting the walk and the
            // pull count as they are at that moment.
            std::optional<mox::header> h =
                it.part ? it.msg->next_part_header(*it.part) : it.msg->next_header();
            if (!h)
                throw py::stop_iteration();
            return header_view(it.msg, it.owner, *h);
        });
}

} // namespace mox_python
