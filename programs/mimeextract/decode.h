// Where a part's bytes go (its file, or only a count with -l) and how its
// body is decoded on the way, line by line, by the library's transfer
// decoder.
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

// Feeds one part's lines to a transfer decoder and its bytes to a sink.
// Text comes out with LF breaks, whether the message has LF or CR LF, and a
// break is written only once the next line shows that the line was not the
// last of the body (MIME gives the break before a boundary line to the
// boundary).
class PartDecoder {
  public:
    // Does the part's content decode?
    enum class Result {
        decoded,
        undecodable,      // the part's text, as it stands, is in raw()
        undecodable_kept, // too long to have been kept: only what decoded
    };

    explicit PartDecoder(int dirfd);
    ~PartDecoder();
    PartDecoder(const PartDecoder &) = delete;
    PartDecoder &operator=(const PartDecoder &) = delete;

    // False when memory is exhausted.
    bool ready() const { return pass_ && qp_ && base64_; }

    // A new part in transfer encoding `encoding` (MOX_ENC_...) into sink.
    void start(int32_t encoding, Sink *sink);

    // One body line without its break, and how it ended.
    void line(const char *text, size_t length, mox_eol eol);

    // The body has ended; keep_break writes the last line's break too (a
    // message's own body keeps it).
    Result finish(bool keep_break);

    // The undecodable part's text, lines with LF breaks.
    Held &raw() { return raw_; }

  private:
    static int write(void *context, const char *bytes, size_t n);
    void feed(const char *bytes, size_t n) { (void)mox_decoder_feed(current_, bytes, n); }
    void qp_line(const char *text, size_t length);
    void base64_line(const char *text, size_t length);
    bool lone_symbol_at_end();

    mox_decoder *pass_;
    mox_decoder *qp_;
    mox_decoder *base64_;
    mox_decoder *current_ = nullptr;
    Sink *sink_ = nullptr;
    bool pending_ = false; // a line break not written yet
    bool padded_ = false;  // base64 has reached its padding
    bool lone_ = false;    // ... with a lone symbol before it
    int dirfd_;
    Held raw_;
};

} // namespace mimeextract

#endif
