// mox._mox: the Python binding of libmox's C++ layer (mox.hpp); what its
// source files share.
//
// A message is read through mox::parser, whose walk (mox_walk) gives the
// message and its parts in order.  The library reuses its buffers: a body
// line lives until the next pull, a header record until the next header
// pull, a part's fields until the walk moves on, and an archive's parser is
// restarted for every message.  Lines are therefore copied into bytes as
// they are pulled, and every object that refers into a parser (Header,
// Part, the iterators, an archive's Message) checks on every use that what
// it refers to is still there: a stale view raises StaleError instead of
// reading freed memory.
//
// The library never throws; exceptions here stay on the Python side, and the
// read callback that the library calls catches everything and hands the
// error back through the reader's error flag.
//
// The files: sources.cpp (paths, bytes, descriptors, file objects),
// message.cpp (the message and its pulls), parts.cpp (parts), views.cpp
// (headers, parameters, addresses), decoded.cpp (decoded bodies and text),
// records.cpp (mox.records), archives.cpp (mbox), writer.cpp (mox.Writer,
// mox.encode), module.cpp (the table).
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mox.h"
#include "mox.hpp"

namespace py = pybind11;

namespace mox_python {

// Python classes defined by the package (mox/__init__.py) and handed over
// once by _setup(): the enums, Address and AddressList.
struct Classes {
    py::object content_type, encoding, disposition, address, address_list;
};
extern Classes *g_classes;
extern PyObject *g_stale_error;

// sources.cpp

[[noreturn]] void raise_stale(const char *what);
[[noreturn]] void raise_errno(int error, const std::string &path);

// Library strings are bytes in no known charset: UTF-8 where they are UTF-8,
// every other byte kept as a lone surrogate (PEP 383), so that
// s.encode("utf-8", "surrogateescape") gives back the exact bytes.
py::object text(const char *s);
py::object bytes_of(const char *s, size_t n);
py::object bytes_of(const char *s);
std::string copy_of(const char *s);
// The bytes of a str (UTF-8, surrogateescape) or of a bytes-like object.
std::string bytes_of_text(const py::object &value);

// A descriptor of our own for a path, closed on exec.
int open_path(const py::object &path, std::string &name);
bool is_path(const py::handle &source);
bool is_data(const py::handle &source);
// Bytes the library may read in place: a bytes object is immutable and
// always followed by a NUL byte, as mox_block asks; anything else is copied.
py::bytes as_bytes(const py::handle &source);
// A file object with a usable descriptor: a duplicate of it, positioned
// where the object's own position stands; -1 when it has none.
int file_descriptor(const py::object &file);

struct Mbox;

// One message read through the C++ layer's parser (mox.hpp): one of its own
// (mox.open) or an archive's, lent for the current message
// (ArchiveMessage).  message.cpp.
struct Message {
    mox::parser own;               // mox.open's parser
    mox::parser *parser = nullptr; // &own, or the archive's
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
    bool memory_reported = false;

    // Set while a library call runs.  The read method of a file object may
    // let another thread run, which must not enter the parser meanwhile nor
    // look at a record the call is replacing.
    bool busy = false;

    // Counts every pull from the parser, and close(): what dies at the next
    // pull of any kind (a header's unfolded value) carries the count it was
    // made at.
    uint64_t pulls = 0;
    // An archive's message ended by size(): nothing more is pulled.
    bool ended = false;

    // Set for an archive's message.
    Mbox *box = nullptr;
    py::object box_owner;
    uint64_t box_gen = 0;

    Message() = default;
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    virtual ~Message() { release(); }

    mox_parser *c_parser() const { return parser ? parser->c_parser() : nullptr; }
    mox_walk *c_walk() const { return parser ? const_cast<mox_walk *>(parser->c_walk()) : nullptr; }

    // Marks a library call; keeps the errno of a read that failed in it.
    struct Busy {
        Message &m;
        explicit Busy(Message &message) : m(message)
        {
            m.busy = true;
            ++m.pulls;
            errno = 0;
        }
        ~Busy()
        {
            m.busy = false;
            if (m.parser && m.parser->read_error() && !m.read_errno)
                m.read_errno = errno ? errno : EIO;
        }
        Busy(const Busy &) = delete;
        Busy &operator=(const Busy &) = delete;
    };
    int read_errno = 0;

    void close();
    void release();
    // Closes the view of an archive's message (the archive keeps its parser).
    void detach();
    void check() const;

    // The read callback over `file` (sources.cpp).
    static int64_t read_file(void *context, char *bytes, uint64_t n) noexcept;

    // Raises what an early end hides: an exception of the file object's
    // read method, a failed read(2), memory running out in the walk.
    void raise_if_failed();

    // The pulls: each returns nothing at the end of its range (then raising
    // what ended it early).  Lines are valid until the next pull.
    std::optional<mox::header> next_header();
    std::optional<mox::cstring_view> next_line();
    std::optional<mox::part> next_part();
    std::optional<mox::header> next_part_header(const mox::part &part);
    std::optional<mox::cstring_view> next_part_line(const mox::part &part);
    // The top-level headers, read to their end: the message's fields are
    // then complete.
    void read_headers();
    // The part's headers, read to their end: its fields are then final.
    void read_part_headers(const mox::part &part);
};

struct ArchiveMessage : Message {
    uint64_t offset = 0;
    py::object envelope;
    std::optional<uint64_t> size;
};

// archives.cpp
// Calls set(limit, value) for each item of a limits= dict ({"fields": 100,
// "line_bytes": 65536, ...}; names as mox_limit_name gives them, with "_"
// for "-"); None sets nothing.  ValueError for an unknown name or a value
// the library refuses, TypeError for a value that is no int.
template <class Set> void read_limits(const py::object &limits, Set set)
{
    if (limits.is_none())
        return;
    for (const auto &item : limits.cast<py::dict>()) {
        std::string name = py::str(item.first);
        for (char &c : name)
            if (c == '_')
                c = '-';
        const std::int32_t code = mox_limit_code(name.c_str());
        if (code == 0)
            throw py::value_error("unknown limit " + std::string(py::repr(item.first)) +
                                  " (header_bytes, fields, field_bytes, parts, depth, line_bytes)");
        if (!py::isinstance<py::int_>(item.second) || py::isinstance<py::bool_>(item.second))
            throw py::type_error("the limit " + std::string(py::str(item.first)) + " needs an int");
        const py::int_ value = item.second.cast<py::int_>();
        if (value < py::int_(0) || !set(code, value.cast<std::uint64_t>()))
            throw py::value_error("the limit " + std::string(py::str(item.first)) + " cannot be " +
                                  std::string(py::str(item.second)));
    }
}

struct Mbox {
    std::optional<mox::mbox> box;
    bool open = false; // box holds an archive
    int fd = -1;       // ours, closed by close(); a caller's descriptor is not
    py::object keep;
    uint64_t gen = 0;
    bool done = false;
    std::string name;

    Mbox() = default;
    Mbox(const Mbox &) = delete;
    Mbox &operator=(const Mbox &) = delete;
    ~Mbox() { close(); }

    void close();
};

// Fills a new parser for mox.open's source (sources.cpp).
void begin(Message &m, const py::object &source);

// What an archive (mox.mbox(), mox.records()) reads: a descriptor (fd >= 0)
// or bytes in memory.  `own_fd` is set to a descriptor of ours (to close),
// `keep` to the bytes read in place, `name` to the path opened.
// archives.cpp.
struct ArchiveInput {
    int fd = -1;
    std::string_view data;
};
ArchiveInput archive_input(const py::object &source, int &own_fd, py::object &keep,
                           std::string &name, const char *who);

// Raises StaleError when the walk has left the part (nullptr: the
// message's own body, which needs only the message).
void check_part(const Message *msg, const mox::part *part);

// Body lines of a message or of a part (nullptr: the message's) (message.cpp).
py::object line_iter(Message *msg, const py::object &owner, const mox::part *part);

// parts.cpp: a PartIterator over a message.
py::object part_iter(Message *msg, const py::object &owner);

// decoded.cpp: the iterator of Part.decoded() and Message.decoded(), and the
// text of text(); charset NULL when not known.
py::object decoded_iter(Message *msg, const py::object &owner, const mox::part *part);
py::object decoded_text(Message *msg, const py::object &owner, const mox::part *part);

// A header value for people to read, as str (decoded.cpp,
// mox_decode_header_text): RFC 2047 words decoded, raw 8-bit text as UTF-8
// when all of it is, else all of it in `charset` (windows-1252 without one).
py::object decoded_words(const std::string &value, const char *charset = nullptr);

// views.cpp: a HeaderIterator over a message or its current part.
py::object header_iter(Message *msg, const py::object &owner, const mox::part *part);

// The Python classes and functions, registered in this order by module.cpp.
void bind_views(py::module_ &m);
void bind_line_iter(py::module_ &m);
void bind_parts(py::module_ &m);
void bind_decoded(py::module_ &m);
void bind_records(py::module_ &m);
void bind_message(py::module_ &m);
void bind_archives(py::module_ &m);
void bind_writer(py::module_ &m);

} // namespace mox_python
