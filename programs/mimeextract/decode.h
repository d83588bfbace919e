// Where a part's bytes go (its file, or only a count with -l), and how its
// body gets there: through the library's body reader, which decodes the
// transfer encoding and gives the break before a boundary line to the
// boundary.
#ifndef MOX_PROGRAMS_MIMEEXTRACT_DECODE_H
#define MOX_PROGRAMS_MIMEEXTRACT_DECODE_H

#include <cstdint>
#include <string>

#include "common/output.h"
#include "mox.h"

namespace mimeextract {

// A part's file, buffered; a sink opened on -1 only counts.
class Sink {
  public:
    void open(int fd)
    {
        out_.reset(fd);
        count_ = 0;
    }

    void put(const char *p, size_t n)
    {
        count_ += n;
        if (out_.fd() >= 0 && !out_.failed())
            out_.put(p, n);
    }

    // Counts n bytes that a sink opened on -1 would have been given.
    void count_only(uint64_t n) { count_ += n; }

    // Throws away what was written so far, to start the file again.
    bool restart();

    // Writes out the rest and closes the file; false when any write failed
    // (error() then tells why).
    bool close();

    uint64_t count() const { return count_; }
    int error() const { return out_.error(); }

  private:
    programs::Output out_{-1};
    uint64_t count_ = 0;
};

// Body text kept until it is known what it is, in memory up to `limit`
// bytes; past that it goes on in an unnamed file in DIR when `spill` allows
// (memory when no such file can be made), or is given up (overflowed()).
// With -l only its size is kept.
class Held {
  public:
    Held(size_t limit, bool spill) : limit_(limit), spill_(spill) {}
    ~Held();
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

    // Empties it; dirfd is DIR, or -1 to keep only the size.
    void start(int dirfd);
    void put(const char *p, size_t n);

    uint64_t size() const { return size_; }
    bool overflowed() const { return overflowed_; }

    // Writes everything kept to sink; false when the spilled part cannot be
    // read back.
    bool copy_to(Sink &sink);

  private:
    void close_file();

    size_t limit_;
    bool spill_;
    int dirfd_ = -1;
    std::string memory_;
    int file_ = -1;
    uint64_t size_ = 0;
    bool overflowed_ = false;
    bool failed_ = false;
};

// Writes the body of the entity a walk stands on, line by line as the walk
// hands the lines out: its content through the library's body reader into
// a sink, and, for base64, also the text as it stands, to be saved instead
// when it turns out to be no base64 at all.  The same pass-through reading
// keeps the body of a multipart in which no part begins.
class BodyWriter {
  public:
    // Does the part's content decode?
    enum class Result {
        decoded,
        undecodable,      // the part's text, as it stands, is in raw()
        undecodable_kept, // too long to have been kept: only what decoded
        no_memory,
    };

    // dirfd is DIR, or -1 with -l: raw text is then only counted.
    explicit BodyWriter(int dirfd);
    ~BodyWriter();
    BodyWriter(const BodyWriter &) = delete;
    BodyWriter &operator=(const BodyWriter &) = delete;

    // False when memory is exhausted.
    bool ready() const { return content_ != nullptr && as_is_ != nullptr; }

    // Begins the content of the walk's current entity into sink; false
    // when memory ran out.
    bool begin(mox_walk *walk, const mox_entity *entity, Sink *sink);

    // Begins a body to be kept as it stands, its line breaks included,
    // into held; keeps_last_break as for mox_body_reader_begin.
    void begin_as_is(Held *held, bool keeps_last_break);

    // One body line without its break, and how it ended; or with `more` a
    // piece of a long line that goes on (mox_walk_next_piece).
    void text(const char *text, size_t length, mox_eol eol, bool more);

    // Ends the body begun last.
    Result finish();

    // The undecodable part's text as it stands.
    Held &raw() { return raw_; }

  private:
    static int to_sink(void *context, const char *bytes, size_t n);
    static int to_held(void *context, const char *bytes, size_t n);
    void count_symbols(const char *text, size_t length);

    mox_body_reader *content_; // the content, into sink_
    mox_body_reader *as_is_;   // the text as it stands, into held_
    mox_base64_table base64_;
    Sink *sink_ = nullptr;
    Held *held_ = nullptr;
    bool decoding_ = false; // content_ has been begun
    bool checking_ = false; // base64 whose symbols are counted
    bool padded_ = false;   // ... which has reached its first "="
    unsigned symbols_ = 0;  // ... the symbols before it, modulo 2^32
    int dirfd_;
    Held raw_;
};

} // namespace mimeextract

#endif
