// Where a part's bytes go (its file, or only a count with -l) and how its
// body is decoded on the way, line by line.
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

enum class Mode { as_is, quoted_printable, base64 };

class Decoder {
  public:
    Decoder(const mox_base64_table *table, mox_buffer *out) : table_(table), out_(out) {}

    void start(Mode mode, Sink *sink)
    {
        mode_ = mode;
        sink_ = sink;
        pending_ = false;
        carry_n_ = 0;
        ended_ = false;
        failed_ = false;
    }

    // One body line without its break; ends_line tells whether it had one
    // in the message.  Text comes out with LF breaks, whether the message
    // has LF or CR LF, and a break is written only once the next line shows
    // that the line was not the last of the body.
    void line(const char *text, uint64_t length, bool ends_line);

    // The body has ended; keep_break writes the last line's break too.
    // False when the body does not decode.
    bool finish(bool keep_break);

  private:
    void put_pending()
    {
        if (pending_)
            sink_->put("\n", 1);
        pending_ = false;
    }

    void flush_out()
    {
        sink_->put(out_->data, static_cast<size_t>(out_->length));
        mox_buffer_clear(out_);
    }

    void qp_line(const char *text, uint64_t length, bool ends_line);
    void decode64(const char *text);
    void base64_line(const char *text, uint64_t length);

    const mox_base64_table *table_;
    mox_buffer *out_;
    Sink *sink_ = nullptr;
    Mode mode_ = Mode::as_is;
    bool pending_ = false;
    char carry_[4] = {};
    size_t carry_n_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    std::string scratch_;
};

} // namespace mimeextract

#endif
