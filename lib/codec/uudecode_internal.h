// Uuencode decoding as the streaming transfer decoder runs it
// (transfer_decoder.cpp holds the handle, uudecode.cpp the code): input cut
// anywhere goes through line by line, with at most one line kept between
// feeds, so that memory stays constant.
#ifndef MOX_UUDECODE_INTERNAL_H
#define MOX_UUDECODE_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "base/output.h"

namespace mox_internal {

// The longest line kept whole.  A body line is at most 86 bytes (count, 84
// characters, CR) and a begin line carries a file name; the rest of a
// longer line is skipped.
inline constexpr size_t kUuLineMax = 512;

// The decoder's state between feeds.  Trivial, so that it can share memory
// with the other encodings' state: uu_reset() makes it ready.
struct UuDecoder {
    enum class Where : uint8_t {
        Seek,      // before a begin line: lines are skipped
        Body,      // after a begin line: lines are data
        AfterBody, // after the line of count 0: waiting for "end"
    };
    Where where;
    bool began;    // a begin line came in this input
    bool overlong; // the line being gathered passed kUuLineMax
    size_t held;   // bytes of that line in `line`
    uchar line[kUuLineMax];
};

void uu_reset(UuDecoder &u);

// Decodes input cut anywhere into out; damage is ORed into flags
// (MOX_DECODE_DAMAGED).
void uu_feed(UuDecoder &u, StagedOut &out, int &flags, const uchar *p, const uchar *end);

// Ends the input: its last line (without a break), a missing "end" or
// "begin"; the decoder is then ready for a new input.
void uu_finish(UuDecoder &u, StagedOut &out, int &flags);

} // namespace mox_internal

#endif
