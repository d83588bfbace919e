// What a body holds, as far as choosing and checking its transfer encoding
// needs: a scan of its bytes (cut anywhere), the choice made from it, and
// the pass-through writer of bodies sent as 7bit, 8bit or binary.
#ifndef MOX_WRITE_BODY_CONTENT_H
#define MOX_WRITE_BODY_CONTENT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/output.h"
#include "mox.h"

namespace mox_internal {

// Boundaries the writer makes: "=_" and 30 letters and digits.  "=_" can
// stand in no quoted-printable output ("=" there starts "=XX" or ends a
// line) and "-" in no base64, so a boundary is absent from those by
// construction; bodies written as they stand are checked line by line.
constexpr size_t kBoundaryLength = 32;

// The boundaries of the multiparts around a body, kBoundaryLength
// characters each, one after the other.
struct Boundaries {
    const char *items = nullptr;
    size_t count = 0;
    // True when the line starting `line` (at least 2 + kBoundaryLength
    // bytes, or `n` when the line is shorter) is a delimiter of one.
    bool match(const uchar *line, size_t n) const;
};

struct ContentStats {
    uint64_t bytes = 0;
    uint64_t high = 0;    // bytes 0x80..0xFF
    uint64_t control = 0; // C0 controls but TAB, CR and LF; DEL; NUL
    uint64_t nul = 0;
    uint64_t equals = 0; // "=", escaped by quoted-printable
    uint64_t lf = 0;     // LF not after CR
    uint64_t crlf = 0;
    uint64_t bare_cr = 0; // CR not before LF
    uint64_t longest = 0; // longest line, breaks not counted
    bool collision = false;
};

// Scans a body fed in pieces cut anywhere.
class ContentScanner {
  public:
    explicit ContentScanner(Boundaries boundaries) : boundaries_(boundaries) {}
    void feed(const uchar *p, size_t n);
    void finish();
    const ContentStats &stats() const { return stats_; }

  private:
    void end_line();
    const uchar *bulk(const uchar *p, const uchar *end);

    Boundaries boundaries_;
    ContentStats stats_;
    uint64_t line_ = 0; // bytes of the line so far
    bool cr_ = false;   // the last byte was a CR
    uchar head_[2 + kBoundaryLength];
    size_t head_used_ = 0;
};

// The body's form: text (its line breaks become the writer's) or bytes kept
// exactly.  The writer's line end is CR LF or LF.
struct BodyForm {
    bool text = false;
    bool crlf = false;
};

// True when the body's line breaks survive being written as they stand: no
// bare CR in text; in exact bytes, only the writer's own kind of break.
bool breaks_fit(const ContentStats &stats, BodyForm form);

// The transfer encoding for a whole body (MOX_ENC_...).
int32_t choose_encoding(const ContentStats &stats, BodyForm form);

// MOX_WRITER_OK when a body so scanned may be sent as `encoding` (7bit,
// 8bit or binary): within its byte range, lines within 998, breaks that
// fit, no boundary; the code refusing it otherwise.
int check_plain(const ContentStats &stats, BodyForm form, int32_t encoding);

// Text's line breaks made the writer's: LF and CR LF become `crlf`'s, a CR
// on its own stays a byte.  put(bytes, n) takes the result.
class TextBreaks {
  public:
    explicit TextBreaks(bool crlf) : crlf_(crlf) {}

    template <class Put> void feed(const uchar *p, size_t n, Put &&put)
    {
        const uchar *end = p + n;
        if (cr_ && p != end) {
            cr_ = false;
            if (*p == '\n') {
                ++p;
                put_break(put);
            } else {
                put(reinterpret_cast<const uchar *>("\r"), 1);
            }
        }
        while (p != end) {
            auto lf =
                static_cast<const uchar *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (lf == nullptr) {
                const uchar *stop = end;
                if (stop[-1] == '\r') {
                    // Maybe the first half of a CR LF cut between pieces.
                    --stop;
                    cr_ = true;
                }
                if (stop != p)
                    put(p, static_cast<size_t>(stop - p));
                return;
            }
            const uchar *line_end = lf != p && lf[-1] == '\r' ? lf - 1 : lf;
            if (line_end != p)
                put(p, static_cast<size_t>(line_end - p));
            put_break(put);
            p = lf + 1;
        }
    }
    // A CR at the very end is no line break.
    template <class Put> void finish(Put &&put)
    {
        if (cr_)
            put(reinterpret_cast<const uchar *>("\r"), 1);
        cr_ = false;
    }

  private:
    template <class Put> void put_break(Put &put)
    {
        if (crlf_)
            put(reinterpret_cast<const uchar *>("\r\n"), 2);
        else
            put(reinterpret_cast<const uchar *>("\n"), 1);
    }

    bool crlf_;
    bool cr_ = false; // a CR held back until the next byte shows a CR LF
};

// Writes a 7bit, 8bit or binary body: text gets the writer's line breaks,
// exact bytes go as they stand.
class PlainBody {
  public:
    PlainBody(StagedOut &out, BodyForm form) : out_(out), form_(form), breaks_(form.crlf) {}
    void feed(const uchar *p, size_t n);
    void finish();

  private:
    StagedOut &out_;
    BodyForm form_;
    TextBreaks breaks_;
};

} // namespace mox_internal

#endif
