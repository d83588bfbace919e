// mimeextract's input: the message seen a second time, beside the parser, for
// raw bodies and the break of a last line; and a pipe copied to a file so
// that it can be.
#ifndef MOX_PROGRAMS_MIMEEXTRACT_INPUT_H
#define MOX_PROGRAMS_MIMEEXTRACT_INPUT_H

#include <cstdint>
#include <cstring>
#include <memory>

namespace mimeextract {

class RawInput {
  public:
    // Follows fd (a regular file) from where it stands; false leaves the
    // view off.
    bool attach(int fd);

    bool ok() const { return ok_; }
    uint64_t pos() const { return pos_; }

    // Steps over the physical line the parser has just handed out and gives
    // the length of its line break: 0 at the end of the input without one,
    // 1 for LF, 2 for CR LF; -1 once the view has lost step with the parser.
    int take(const char *line, uint64_t length);

    // Steps over a header block as the unfolder reads it: every line up to
    // and including the first empty one.
    void skip_header_block();

    // Hands the lines in [from, to) to sink with LF breaks, as the parser
    // would have handed them out (a CR before an LF dropped); false on a
    // read failure.
    template <typename Sink> bool copy_lines(uint64_t from, uint64_t to, Sink &&sink)
    {
        bool cr = false; // a CR ended the previous piece
        while (from < to) {
            if (!load(from))
                return false;
            uint64_t n = to - from;
            uint64_t have = window_len_ - (from - window_off_);
            if (n > have)
                n = have;
            const char *p = window_.get() + (from - window_off_);
            const char *end = p + n;
            if (cr && *p != '\n')
                sink("\r", 1);
            cr = false;
            while (p < end) {
                const char *r = static_cast<const char *>(std::memchr(p, '\r', end - p));
                if (r == nullptr) {
                    sink(p, static_cast<size_t>(end - p));
                    break;
                }
                sink(p, static_cast<size_t>(r - p));
                if (r + 1 == end)
                    cr = true;
                else if (r[1] != '\n')
                    sink("\r", 1);
                p = r + 1;
            }
            from += n;
        }
        if (cr)
            sink("\r", 1);
        return true;
    }

  private:
    static constexpr uint64_t window_size = 1 << 16;

    int lose()
    {
        ok_ = false;
        return -1;
    }

    bool load(uint64_t off);

    // The byte at off, or -1 past the end (or when it cannot be read).
    int at(uint64_t off);

    // Offset of the next LF at or after off, or size_ when there is none.
    uint64_t find_lf(uint64_t off);

    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
    bool ok_ = false;
    std::unique_ptr<char[]> window_;
    uint64_t window_off_ = 0;
    uint64_t window_len_ = 0;
};

// A pipe cannot be read twice: its bytes go to an unnamed file in DIR
// first.  -1 when that is impossible (the parser then reads the pipe and
// line breaks come out as LF).
int spool(int in, int dirfd);

} // namespace mimeextract

#endif
