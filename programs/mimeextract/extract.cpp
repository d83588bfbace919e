#include "mimeextract/extract.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/output.h"
#include "mimeextract/decode.h"
#include "mimeextract/naming.h"
#include "mimeextract/support.h"
#include "mox.h"

namespace mimeextract {

namespace {

// A listing field: one word, its blanks and ASCII control characters
// shown as "?" (other bytes pass as they are).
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

} // namespace

namespace {

// Attached messages inside attached messages whose files are saved.
constexpr int kMessageLevels = 8;

// The folder of an attached message's files, its warnings led by the part.
class Nested final : public Destination {
  public:
    Nested(int dirfd, std::string where) : dirfd_(dirfd), where_(std::move(where)) {}
    int directory() override { return dirfd_; }
    std::string where() const override { return where_; }

  private:
    int dirfd_;
    std::string where_;
};

} // namespace

class Extractor::Walk {
  public:
    Walk(int spill, bool list)
        : spill_(list ? -1 : spill), list_(list), body_(spill_), held_(held_in_memory, true)
    {
    }

    ~Walk() { mox_walk_free(walk_); }

    int run(mox_parser *parser, Destination &destination)
    {
        destination_ = &destination;
        namer_.reset();
        index_ = 0;
        status_ = 0;
        reported_memory_ = false;
        given_up_ = false;
        rows_.clear();
        limits_.apply(parser);
        walk_ = mox_walk_new(parser);
        if (walk_ == nullptr || !body_.ready()) {
            out_of_memory();
        } else {
            // Files uuencoded in text are saved as files of their own.
            mox_walk_set_flags(walk_, MOX_WALK_UUENCODED);
            walk();
            list_rows();
            if (mox_walk_failed(walk_))
                out_of_memory();
            report_defects();
        }
        // The walk reads from the parser: it goes first.
        mox_walk_free(walk_);
        walk_ = nullptr;
        return status_;
    }

    void save_messages(int levels) { levels_ = levels; }
    void set_limits(const programs::Limits &limits) { limits_ = limits; }

  private:
    void warn_about(const std::string &text) { warn(destination_->where() + text); }

    // One line for each fault the walk read past; the files are written
    // all the same.  A damaged encoding is told where the part is saved.
    void report_defects()
    {
        size_t count = 0;
        const mox_defect *defects = mox_walk_defects(walk_, &count);
        for (size_t i = 0; i < count; ++i) {
            if (defects[i].kind == MOX_DEFECT_DAMAGED_ENCODING)
                continue;
            const auto at = static_cast<size_t>(defects[i].entity);
            const bool part = at != 0 && at < part_ids_.size() && !part_ids_[at].empty();
            warn_about((part ? "part " + part_ids_[at] : std::string("message")) + ": " +
                       mox_defect_name(defects[i].kind));
        }
    }

    // The files of the message saved as `file`, into a folder named after
    // it: read again from the file, as a message of its own.
    void save_inside(const std::string &file)
    {
        const int dirfd = destination_->directory();
        const int fd = openat(dirfd, file.c_str(), O_RDONLY | O_CLOEXEC);
        const size_t dot = file.rfind('.');
        std::string folder;
        const int inside =
            fd < 0 ? -1
                   : Folders(dirfd).make(dot == std::string::npos || dot == 0 ? file + ".d"
                                                                              : file.substr(0, dot),
                                         folder);
        if (fd < 0 || inside < 0) {
            warn_about("part " + std::to_string(index_) + ": cannot save the files of " + file +
                       ": " + std::strerror(errno));
            status_ = 1;
            if (fd >= 0)
                close(fd);
            return;
        }
        int32_t source = fd;
        mox_parser *parser = mox_begin(MOX_SRC_FD, &source);
        if (parser == nullptr) {
            out_of_memory();
        } else {
            Extractor nested(spill_, false);
            nested.walk_->save_messages(levels_ - 1);
            nested.walk_->set_limits(limits_);
            Nested where(inside,
                         destination_->where() + "part " + std::to_string(index_) + " (" + file +
                             "): ");
            status_ |= nested.extract(parser, where);
            mox_end(parser);
        }
        close(inside);
        close(fd);
    }

    void out_of_memory()
    {
        if (!reported_memory_)
            warn_about("out of memory");
        reported_memory_ = true;
        status_ = 1;
    }

    // The message, then each part: leaves are saved; a multipart only when
    // no part begins in it.
    void walk()
    {
        const mox_entity *entity = mox_walk_next(walk_);
        part_ids_.clear();
        while (entity != nullptr && !given_up_) {
            part_ids_.emplace_back(entity->part_id); // by entity index, for the defects
            unsigned fields = 0;
            while (mox_walk_next_field(walk_, nullptr, nullptr) != nullptr)
                ++fields;
            if (entity->multipart) {
                entity = container(entity);
            } else if (entity->within >= 0 && !entity->uuencoded) {
                resume_text(entity);
                entity = mox_walk_next(walk_);
            } else {
                leaf(entity, fields);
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
        held_.start(spill_);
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
        int more = 0;
        // A long line comes in pieces, so that no line decides the memory.
        while (const char *text = mox_walk_next_piece(walk_, &length, &eol, &more))
            body_.text(text, static_cast<size_t>(length), eol, more != 0);
    }

    // Opens the part's file (or, with -l, only chooses its name).
    bool open_part(const Part &part)
    {
        if (!namer_) {
            int dirfd = destination_->directory();
            if (dirfd == -2) {
                status_ = 1;
                given_up_ = true;
                return false;
            }
            namer_.emplace(dirfd, !list_);
        }
        std::string name =
            safe_name(part.has_name ? part.given.c_str() : nullptr, index_, part.type);
        int fd = namer_->claim(name, chosen_);
        if (fd == -1) {
            warn_about("part " + std::to_string(index_) + ": cannot create " + name + ": " +
                       std::strerror(errno));
            status_ = 1;
            return false;
        }
        sink_.open(fd >= 0 ? fd : -1);
        return true;
    }

    // Saves (or lists) one leaf, its body decoded as it is read.
    void leaf(const mox_entity *entity, unsigned fields)
    {
        // A message without a header field and without a line of body (an
        // empty input, an envelope line with nothing after it) has no part:
        // no phantom file of 0 bytes.  With a header field its empty body
        // is a part.  The line looked at stays where the walk has it (it
        // may be long), valid while nothing more is read from the walk: a
        // message without a header field has no file name to decode.
        const char *first = nullptr;
        uint64_t first_length = 0;
        mox_eol first_eol = MOX_EOL_NONE;
        int first_more = 0;
        if (entity->index == 0 && fields == 0) {
            first = mox_walk_next_piece(walk_, &first_length, &first_eol, &first_more);
            if (first == nullptr)
                return;
        }
        ++index_;
        const int32_t index = entity->index;
        const bool is_file = entity->uuencoded != 0;
        Part part(walk_, entity);
        bool open = open_part(part);
        if (given_up_)
            return;
        Sink discard;
        discard.open(-1);
        if (!body_.begin(walk_, entity, open ? &sink_ : &discard)) {
            out_of_memory();
            finish_part(part, open);
            return;
        }
        if (first != nullptr)
            body_.text(first, static_cast<size_t>(first_length), first_eol, first_more != 0);
        read_lines();
        BodyWriter::Result result = body_.finish();
        if (result == BodyWriter::Result::no_memory)
            out_of_memory();
        else if (result != BodyWriter::Result::decoded)
            keep_undecoded(result, open);
        finish_part(part, open);
        if (is_file)
            return;
        text_.index = index;
        text_.number = index_;
        text_.chosen = open && !list_ ? chosen_ : std::string();
        text_.row = list_ && open ? rows_.size() - 1 : SIZE_MAX;
    }

    // The text after a file uuencoded in a text part: appended to the
    // text part's file, its size to the text part's row.
    void resume_text(const mox_entity *entity)
    {
        int fd = -1;
        if (!list_ && !text_.chosen.empty() && text_.index == entity->within) {
            fd = openat(destination_->directory(),
                        text_.chosen.c_str(),
                        O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                warn_about("part " + std::to_string(text_.number) + ": cannot write " +
                           text_.chosen + ": " + std::strerror(errno));
                status_ = 1;
            }
        }
        sink_.open(fd);
        if (!body_.begin(walk_, entity, &sink_))
            out_of_memory();
        read_lines();
        if (body_.finish() == BodyWriter::Result::no_memory)
            out_of_memory();
        if (!sink_.close()) {
            warn_about("part " + std::to_string(text_.number) + ": cannot write " + text_.chosen +
                       ": " + std::strerror(sink_.error()));
            status_ = 1;
        }
        if (text_.index == entity->within && text_.row < rows_.size())
            rows_[text_.row].size += sink_.count();
    }

    // A part that does not decode is a fault of the message, which was
    // read: a warning, and the status stays 0.
    void keep_undecoded(BodyWriter::Result result, bool open)
    {
        std::string what = "part " + std::to_string(index_) + " (" + chosen_ + "): does not decode";
        if (result == BodyWriter::Result::undecodable_kept || !open) {
            warn_about(what + "; kept what decoded");
            return;
        }
        sink_.restart();
        bool copied = body_.raw().copy_to(sink_);
        warn_about(what + (copied ? "; saved undecoded" : "; kept what decoded"));
    }

    void finish_part(const Part &part, bool open)
    {
        if (!open)
            return;
        if (!sink_.close()) {
            warn_about("part " + std::to_string(index_) + ": cannot write " + chosen_ + ": " +
                       std::strerror(sink_.error()));
            status_ = 1;
        } else if (!list_ && levels_ != 0 &&
                   (part.type == "message/rfc822" || part.type == "message/global")) {
            save_inside(chosen_);
        }
        if (!list_)
            return;
        rows_.push_back(Row{index_,
                            field(part.type.c_str()) + " " + part.encoding + " " + part.disposition,
                            sink_.count(),
                            chosen_});
    }

    // The listing's rows of the message, once its text parts are whole.
    void list_rows()
    {
        for (const Row &r : rows_) {
            std::string row = std::to_string(r.number) + " " + r.fields + " " +
                              std::to_string(r.size) + " " + r.name + "\n";
            if (!programs::write_all(1, row.data(), row.size())) {
                status_ = 1;
                return;
            }
        }
    }

    // A multipart in which no part begins: its body, held in held_, is
    // saved as one part.
    void raw_part(const Part &part)
    {
        ++index_;
        bool open = open_part(part);
        if (given_up_)
            return;
        if (open && !held_.copy_to(sink_)) {
            warn_about("part " + std::to_string(index_) + " (" + chosen_ + "): read error");
            status_ = 1;
        }
        finish_part(part, open);
    }

    int spill_; // DIR, or -1 with -l: nothing is written
    mox_walk *walk_ = nullptr;
    Destination *destination_ = nullptr;
    std::optional<Namer> namer_; // once the destination is known
    bool list_;
    BodyWriter body_;
    Held held_;
    Sink sink_;
    std::string chosen_;
    int levels_ = 0;          // levels of attached messages whose files are saved
    programs::Limits limits_; // --limit, for every message read
    unsigned index_ = 0;
    std::vector<std::string> part_ids_;
    // With -l, a row for each part saved, written once the message is read.
    struct Row {
        unsigned number;
        std::string fields; // type, encoding, disposition
        uint64_t size;
        std::string name;
    };
    std::vector<Row> rows_;
    // The last leaf saved, which text after a uuencoded file in it goes on:
    // its entity, its row, its file.
    struct {
        int32_t index = -1;
        unsigned number = 0;
        size_t row = SIZE_MAX;
        std::string chosen;
    } text_;
    int status_ = 0;
    bool reported_memory_ = false;
    bool given_up_ = false; // the destination cannot be had
};

// Large (a part's buffer among its members): on the heap.
Extractor::Extractor(int spill, bool list) : walk_(std::make_unique<Walk>(spill, list)) {}

Extractor::~Extractor() = default;

int Extractor::extract(mox_parser *parser, Destination &destination)
{
    return walk_->run(parser, destination);
}

void Extractor::save_messages(bool messages)
{
    walk_->save_messages(messages ? kMessageLevels : 0);
}

void Extractor::set_limits(const programs::Limits &limits)
{
    walk_->set_limits(limits);
}

} // namespace mimeextract
