#include "mimeextract/extract.h"

#include <errno.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/output.h"
#include "common/parser.h"
#include "mimeextract/decode.h"
#include "mimeextract/naming.h"
#include "mimeextract/support.h"
#include "mox.h"

namespace mimeextract {

namespace {

// A listing field: one word, without control characters.
std::string field(const char *text)
{
    if (text == nullptr || *text == '\0')
        return "-";
    std::string s = text;
    for (char &c : s)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            c = '?';
    return s;
}

// What saving and listing a part take from its entity, kept: the walk's
// strings last only until it moves on.
struct Part {
    std::string type;        // "type/subtype", defaulted as the model does
    std::string encoding;    // listing field of the transfer encoding
    std::string disposition; // listing field of the disposition
    std::string given;       // the file name the message gives, decoded
    bool has_name = false;

    Part(mox_walk *walk, const mox_entity *entity)
        : type(entity->media_type != nullptr ? entity->media_type : "text/plain"),
          encoding(field(entity->encoding_name)), disposition(field(entity->disposition_name))
    {
        const char *name = mox_walk_file_name(walk);
        has_name = name != nullptr;
        if (has_name)
            given = name;
    }
};

// The body of a multipart is held before it is known whether a part begins
// in it: in memory up to this many bytes, then in an unnamed file in DIR.
constexpr size_t held_in_memory = 1 << 18;

class Extractor {
  public:
    Extractor(int dirfd, bool list)
        : dirfd_(list ? -1 : dirfd), namer_(dirfd, !list), list_(list), body_(dirfd_),
          held_(held_in_memory, true)
    {
    }

    ~Extractor() { mox_walk_free(walk_); }

    int run(int fd)
    {
        int32_t source = fd;
        programs::Output errors(2);
        parser_ = programs::begin(MOX_SRC_FD, &source, errors, "mimeextract: out of memory\n");
        if (parser_ == nullptr)
            return 1;
        walk_ = mox_walk_new(parser_);
        if (walk_ == nullptr || !body_.ready()) {
            out_of_memory();
        } else {
            walk();
            if (mox_walk_failed(walk_))
                out_of_memory();
        }
        // The walk reads from the parser: it goes first.
        mox_walk_free(walk_);
        walk_ = nullptr;
        if (programs::read_failed(parser_)) {
            warn("read error");
            status_ = 1;
        }
        mox_end(parser_);
        return status_;
    }

  private:
    void out_of_memory()
    {
        if (!reported_memory_)
            warn("out of memory");
        reported_memory_ = true;
        status_ = 1;
    }

    // The message, then each part: leaves are saved; a multipart only when
    // no part begins in it.
    void walk()
    {
        const mox_entity *entity = mox_walk_next(walk_);
        while (entity != nullptr) {
            while (mox_walk_next_field(walk_, nullptr, nullptr) != nullptr) {
            }
            if (entity->multipart) {
                entity = container(entity);
            } else {
                leaf(entity);
                entity = mox_walk_next(walk_);
            }
        }
    }

    // Reads a multipart's body (its preamble, when parts follow) and the
    // entity after it, which is handed back.  A multipart in which no part
    // begins (its boundary never comes, or closes first, or is not given)
    // is kept as one part, its body as it stands, rather than lost.
    const mox_entity *container(const mox_entity *entity)
    {
        int32_t index = entity->index;
        Part part(walk_, entity);
        held_.start(dirfd_);
        // All of it, up to the line that ends it, its last break included,
        // as Python's email package keeps such a body.
        body_.begin_as_is(&held_, true);
        read_lines();
        (void)body_.finish();
        const mox_entity *next = mox_walk_next(walk_);
        if (!mox_walk_failed(walk_) && (next == nullptr || next->parent != index))
            raw_part(part);
        return next;
    }

    void read_lines()
    {
        uint64_t length = 0;
        mox_eol eol = MOX_EOL_NONE;
        while (const char *line = mox_walk_next_line(walk_, &length, &eol))
            body_.line(line, static_cast<size_t>(length), eol);
    }

    // Opens the part's file (or, with -l, only chooses its name).
    bool open_part(const Part &part)
    {
        std::string name =
            safe_name(part.has_name ? part.given.c_str() : nullptr, index_, part.type);
        int fd = namer_.claim(name, chosen_);
        if (fd == -1) {
            warn("part " + std::to_string(index_) + ": cannot create " + name + ": " +
                 std::strerror(errno));
            status_ = 1;
            return false;
        }
        sink_.open(fd >= 0 ? fd : -1);
        return true;
    }

    // Saves (or lists) one leaf, its body decoded as it is read.
    void leaf(const mox_entity *entity)
    {
        ++index_;
        Part part(walk_, entity);
        bool open = open_part(part);
        Sink discard;
        discard.open(-1);
        if (!body_.begin(walk_, entity, open ? &sink_ : &discard)) {
            out_of_memory();
            finish_part(part, open);
            return;
        }
        read_lines();
        BodyWriter::Result result = body_.finish();
        if (result == BodyWriter::Result::no_memory)
            out_of_memory();
        else if (result != BodyWriter::Result::decoded)
            keep_undecoded(result, open);
        finish_part(part, open);
    }

    void keep_undecoded(BodyWriter::Result result, bool open)
    {
        status_ = 1;
        std::string what = "part " + std::to_string(index_) + " (" + chosen_ + "): does not decode";
        if (result == BodyWriter::Result::undecodable_kept || !open) {
            warn(what + "; kept what decoded");
            return;
        }
        sink_.restart();
        bool copied = body_.raw().copy_to(sink_);
        warn(what + (copied ? "; saved undecoded" : "; kept what decoded"));
    }

    void finish_part(const Part &part, bool open)
    {
        if (!open)
            return;
        if (!sink_.close()) {
            warn("part " + std::to_string(index_) + ": cannot write " + chosen_ + ": " +
                 std::strerror(sink_.error()));
            status_ = 1;
        }
        if (!list_)
            return;
        std::string row = std::to_string(index_) + " " + field(part.type.c_str()) + " " +
                          part.encoding + " " + part.disposition + " " +
                          std::to_string(sink_.count()) + " " + chosen_ + "\n";
        if (!programs::write_all(1, row.data(), row.size()))
            status_ = 1;
    }

    // A multipart in which no part begins: its body, held in held_, is
    // saved as one part.
    void raw_part(const Part &part)
    {
        ++index_;
        bool open = open_part(part);
        if (open && !held_.copy_to(sink_)) {
            warn("part " + std::to_string(index_) + " (" + chosen_ + "): read error");
            status_ = 1;
        }
        finish_part(part, open);
    }

    int dirfd_; // DIR, or -1 with -l: nothing is written
    mox_parser *parser_ = nullptr;
    mox_walk *walk_ = nullptr;
    Namer namer_;
    bool list_;
    BodyWriter body_;
    Held held_;
    Sink sink_;
    std::string chosen_;
    unsigned index_ = 0;
    int status_ = 0;
    bool reported_memory_ = false;
};

} // namespace

int extract(int fd, int dirfd, bool list)
{
    // Large (a part's buffer among its members): on the heap.
    auto extractor = std::make_unique<Extractor>(dirfd, list);
    return extractor->run(fd);
}

} // namespace mimeextract
