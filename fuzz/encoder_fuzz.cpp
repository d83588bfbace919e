// Streaming transfer encoders: the input encoded in one piece and in pieces
// of random sizes must give the same text, in lines of at most 76
// characters with the line breaks asked for, none ending in white space;
// the library's decoder must give the input back (text with its line
// breaks made LF, anything else exactly).
//   byte 0: encoding and flags; byte 1: seed of the cuts; rest: data
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "mox.h"

namespace {

int append(void *context, const char *bytes, size_t n)
{
    static_cast<std::string *>(context)->append(bytes, n);
    return 1;
}

template <class Feed> std::string encode(int32_t encoding, int flags, Feed feed)
{
    std::string out;
    mox_encoder *e = mox_encoder_new(encoding, flags, append, &out);
    if (e == nullptr)
        abort();
    feed(e);
    if (!mox_encoder_finish(e))
        abort();
    mox_encoder_free(e);
    return out;
}

std::string decode(int32_t encoding, int lines, const std::string &text)
{
    std::string out;
    mox_decoder *d = mox_decoder_new(encoding, lines, append, &out);
    if (d == nullptr || !mox_decoder_feed(d, text.data(), text.size()) || !mox_decoder_finish(d) ||
        mox_decoder_flags(d) != 0)
        abort();
    mox_decoder_free(d);
    return out;
}

void check_lines(const std::string &text, bool crlf)
{
    size_t start = 0;
    while (start < text.size()) {
        const size_t lf = text.find('\n', start);
        if (lf == std::string::npos)
            abort(); // output ends in a line break
        size_t end = lf;
        if (crlf) {
            if (end == start || text[end - 1] != '\r')
                abort();
            --end;
        }
        if (end - start > 76 || text.find('\r', start) < end)
            abort();
        if (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t'))
            abort();
        start = lf + 1;
    }
}

std::string to_lf(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            out += s[i];
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int32_t encoding = data[0] & 1 ? MOX_ENC_QP : MOX_ENC_BASE64;
    const int flags = (data[0] >> 1) & (MOX_ENCODE_CRLF | MOX_ENCODE_TEXT);
    std::mt19937 rng(data[1]);
    const std::string input(reinterpret_cast<const char *>(data) + 2, size - 2);

    const std::string whole = encode(encoding, flags, [&](mox_encoder *e) {
        if (!mox_encoder_feed(e, input.data(), input.size()))
            abort();
    });
    const std::string pieces = encode(encoding, flags, [&](mox_encoder *e) {
        for (size_t at = 0; at < input.size();) {
            const size_t n = std::min<size_t>(rng() % 24, input.size() - at);
            if (!mox_encoder_feed(e, input.data() + at, n))
                abort();
            at += n;
        }
    });
    if (whole != pieces)
        abort();
    if (input.empty() != whole.empty())
        abort();
    check_lines(whole, flags & MOX_ENCODE_CRLF);
    const bool text = encoding == MOX_ENC_QP && (flags & MOX_ENCODE_TEXT);
    const std::string back = decode(encoding, text ? MOX_LINES_LF : MOX_LINES_ASIS, whole);
    if (back != (text ? to_lf(input) : input))
        abort();
    return 0;
}
