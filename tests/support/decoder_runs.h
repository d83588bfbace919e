// Running the streaming transfer decoder over a test input: fed in pieces
// (whole, byte by byte, cut anywhere) or line by line as a parser hands the
// lines out, each run giving the decoded bytes and the MOX_DECODE_... flags.
#ifndef MOX_TEST_DECODER_RUNS_H
#define MOX_TEST_DECODER_RUNS_H

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mox.h"

namespace moxtest {

struct DecodeResult {
    std::string bytes;
    int flags;
    bool operator==(const DecodeResult &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const DecodeResult &r)
{
    return os << testing::PrintToString(r.bytes) << " flags " << r.flags;
}

inline int append_to_string(void *context, const char *bytes, size_t n)
{
    static_cast<std::string *>(context)->append(bytes, n);
    return 1;
}

// Feeds `pieces` in turn, then finishes.
inline DecodeResult decode_pieces(int32_t encoding, int lines,
                                  const std::vector<std::string> &pieces)
{
    std::string out;
    mox_decoder *d = mox_decoder_new(encoding, lines, append_to_string, &out);
    EXPECT_NE(d, nullptr);
    if (d == nullptr)
        return {};
    for (const std::string &piece : pieces)
        EXPECT_EQ(mox_decoder_feed(d, piece.data(), piece.size()), 1);
    EXPECT_EQ(mox_decoder_finish(d), 1);
    DecodeResult r{out, mox_decoder_flags(d)};
    mox_decoder_free(d);
    return r;
}

// The input as the parser hands it out: lines without their breaks, each
// with how it ended.
inline DecodeResult decode_lines(int32_t encoding, int lines, const std::string &input)
{
    std::string out;
    mox_decoder *d = mox_decoder_new(encoding, lines, append_to_string, &out);
    EXPECT_NE(d, nullptr);
    if (d == nullptr)
        return {};
    size_t at = 0;
    while (at < input.size()) {
        const size_t lf = input.find('\n', at);
        if (lf == std::string::npos) {
            EXPECT_EQ(mox_decoder_feed_line(d, input.data() + at, input.size() - at, MOX_EOL_NONE),
                      1);
            break;
        }
        const bool crlf = lf > at && input[lf - 1] == '\r';
        const size_t n = lf - at - (crlf ? 1 : 0);
        EXPECT_EQ(mox_decoder_feed_line(d, input.data() + at, n, crlf ? MOX_EOL_CRLF : MOX_EOL_LF),
                  1);
        at = lf + 1;
    }
    EXPECT_EQ(mox_decoder_finish(d), 1);
    DecodeResult r{out, mox_decoder_flags(d)};
    mox_decoder_free(d);
    return r;
}

// The input cut into pieces of `size` bytes (the last may be shorter).
inline std::vector<std::string> chunks(const std::string &input, size_t size)
{
    std::vector<std::string> pieces;
    for (size_t at = 0; at < input.size(); at += size)
        pieces.push_back(input.substr(at, size));
    return pieces;
}

} // namespace moxtest

#endif
