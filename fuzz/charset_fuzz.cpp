// Charsets to UTF-8: the output is valid UTF-8, and the streaming converter
// fed in pieces of random sizes gives what the one-shot call gives.
//   byte 0: charset; byte 1: seed of the cuts; rest: the text
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "mox.h"
#include "utf8.h"

namespace {

int append(void *context, const char *bytes, size_t n)
{
    static_cast<std::string *>(context)->append(bytes, n);
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const char *const charsets[] = {
        "utf-8",
        "us-ascii",
        "iso-8859-1",
        "iso-8859-2",
        "windows-1250",
        "koi8-r",
        "gb2312",
        "gbk",
        "big5",
        "shift_jis",
        "iso-2022-jp",
        "euc-kr",
        "utf-16",
        "utf-7",
        "x-unknown",
        "no-such-charset",
    };
    const char *charset = charsets[data[0] % (sizeof charsets / sizeof *charsets)];
    std::mt19937 rng(data[1]);
    const char *text = reinterpret_cast<const char *>(data) + 2;
    const size_t n = size - 2;

    size_t length = 0;
    int flags = 0;
    char *whole = mox_charset_to_utf8(charset, text, n, &length, &flags);
    if (whole == nullptr || whole[length] != '\0' || !moxfuzz::valid_utf8(whole, length))
        abort();

    std::string out;
    mox_charset_decoder *d = mox_charset_decoder_new(charset, append, &out);
    if (d == nullptr)
        abort();
    for (size_t at = 0; at < n;) {
        size_t k = std::min<size_t>(rng() % 16, n - at);
        if (!mox_charset_decoder_feed(d, text + at, k))
            abort();
        at += k;
    }
    if (!mox_charset_decoder_finish(d))
        abort();
    // Stateful charsets (UTF-7, ISO-2022-JP) recover from damage where
    // iconv lets them, which may depend on the cuts; clean text may not.
    const bool stateful = data[0] % 16 == 10 || data[0] % 16 == 13;
    if ((!stateful || !(flags & MOX_DECODE_INVALID)) &&
        (out != std::string(whole, length) || mox_charset_decoder_flags(d) != flags))
        abort();
    mox_charset_decoder_free(d);
    free(whole);
    return 0;
}
