// Streaming transfer decoder: the input decoded in one piece, in pieces of
// random sizes and line by line must give the same bytes and flags; random
// bytes encoded (base64 with the library's encoder, quoted-printable with a
// plain one here) must come back unchanged.
//   byte 0: encoding and line-break mode; byte 1: seed of the cuts; rest: data
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "mox.h"

namespace {

int append(void *context, const char *bytes, size_t n)
{
    static_cast<std::string *>(context)->append(bytes, n);
    return 1;
}

struct Run {
    std::string out;
    int flags = 0;
    bool operator==(const Run &) const = default;
};

template <class Feed> Run decode(int32_t encoding, int lines, Feed feed)
{
    Run r;
    mox_decoder *d = mox_decoder_new(encoding, lines, append, &r.out);
    if (d == nullptr)
        abort();
    feed(d);
    if (!mox_decoder_finish(d))
        abort();
    r.flags = mox_decoder_flags(d);
    mox_decoder_free(d);
    return r;
}

void feed(mox_decoder *d, const char *p, size_t n)
{
    if (!mox_decoder_feed(d, p, n))
        abort();
}

// Every byte but printable ASCII as =XX, with a soft break every 60
// characters: decoding must give the bytes back exactly.
std::string qp_encode(const std::string &bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    size_t column = 0;
    for (unsigned char c : bytes) {
        if (column >= 60) {
            out += "=\r\n";
            column = 0;
        }
        if (c > ' ' && c < 127 && c != '=') {
            out += static_cast<char>(c);
            ++column;
        } else {
            out += '=';
            out += hex[c >> 4];
            out += hex[c & 15];
            column += 3;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int32_t encodings[] = {MOX_ENC_BASE64, MOX_ENC_QP, MOX_ENC_8BIT};
    const int32_t encoding = encodings[data[0] % 3];
    const int lines = (data[0] / 3) % 3;
    std::mt19937 rng(data[1]);
    const std::string input(reinterpret_cast<const char *>(data) + 2, size - 2);

    const Run whole =
        decode(encoding, lines, [&](mox_decoder *d) { feed(d, input.data(), input.size()); });
    const Run pieces = decode(encoding, lines, [&](mox_decoder *d) {
        for (size_t at = 0; at < input.size();) {
            size_t n = std::min<size_t>(rng() % 40, input.size() - at);
            feed(d, input.data() + at, n);
            at += n;
        }
    });
    const Run by_line = decode(encoding, lines, [&](mox_decoder *d) {
        size_t at = 0;
        while (at < input.size()) {
            const char *lf =
                static_cast<const char *>(memchr(input.data() + at, '\n', input.size() - at));
            if (lf == nullptr) {
                if (!mox_decoder_feed_line(d, input.data() + at, input.size() - at, MOX_EOL_NONE))
                    abort();
                break;
            }
            size_t end = static_cast<size_t>(lf - input.data());
            bool crlf = end > at && input[end - 1] == '\r';
            if (!mox_decoder_feed_line(
                    d, input.data() + at, end - at - crlf, crlf ? MOX_EOL_CRLF : MOX_EOL_LF))
                abort();
            at = end + 1;
        }
    });
    if (!(whole == pieces) || !(whole == by_line))
        abort();
    if (encoding == MOX_ENC_8BIT && whole.out != input)
        abort();
    if (encoding != MOX_ENC_8BIT && lines != MOX_LINES_CRLF && whole.out.size() > input.size())
        abort(); // decoding never makes text longer

    // Round trips of the raw bytes.
    if (encoding == MOX_ENC_BASE64) {
        mox_buffer *in = mox_buffer_new();
        mox_buffer *text = mox_buffer_new();
        if (!in || !text || !mox_buffer_append(in, input.data(), input.size()) ||
            !mox_base64_encode(text, in))
            abort();
        const Run back = decode(MOX_ENC_BASE64, MOX_LINES_ASIS, [&](mox_decoder *d) {
            for (size_t at = 0; at < text->length;) {
                size_t n = std::min<size_t>(rng() % 100, text->length - at);
                feed(d, text->data + at, n);
                at += n;
            }
        });
        if (back.out != input || back.flags != 0)
            abort();
        mox_buffer_free(in);
        mox_buffer_free(text);
    } else if (encoding == MOX_ENC_QP) {
        const std::string text = qp_encode(input);
        const Run back = decode(MOX_ENC_QP, lines, [&](mox_decoder *d) {
            for (size_t at = 0; at < text.size();) {
                size_t n = std::min<size_t>(rng() % 100, text.size() - at);
                feed(d, text.data() + at, n);
                at += n;
            }
        });
        if (back.out != input || back.flags != 0)
            abort();
    }
    return 0;
}
