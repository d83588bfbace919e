// Charsets to UTF-8: the output is valid UTF-8, and the streaming converter
// fed in pieces of random sizes gives what the one-shot call gives.
//   bytes 0-1: charset, any name the library takes; byte 2: seed of the
//   cuts; rest: the text
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "charset_names.h"
#include "mox.h"
#include "utf8.h"

namespace {

int append(void *context, const char *bytes, size_t n)
{
    static_cast<std::string *>(context)->append(bytes, n);
    return 1;
}

// Charsets with a shift or combining state recover from damage where iconv
// lets them, which may depend on the cuts; clean text may not.
bool stateful(const std::string &name)
{
    std::string upper;
    for (char c : name)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char *mark : {"2022", "UTF-7", "UTF7"})
        if (upper.find(mark) != std::string::npos)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::vector<std::string> names = moxtest::every_charset_name();
    if (size < 3 || names.empty())
        return 0;
    const std::string &charset = names[(data[0] << 8 | data[1]) % names.size()];
    std::mt19937 rng(data[2]);
    const char *text = reinterpret_cast<const char *>(data) + 3;
    const size_t n = size - 3;

    size_t length = 0;
    int flags = 0;
    char *whole = mox_charset_to_utf8(charset.c_str(), text, n, &length, &flags);
    if (whole == nullptr || whole[length] != '\0' || !moxtest::valid_utf8(whole, length))
        abort();

    std::string out;
    mox_charset_decoder *d = mox_charset_decoder_new(charset.c_str(), append, &out);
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
    if (!moxtest::valid_utf8(out.data(), out.size()))
        abort();
    if ((!stateful(charset) || !(flags & MOX_DECODE_INVALID)) &&
        (out != std::string(whole, length) || mox_charset_decoder_flags(d) != flags))
        abort();
    mox_charset_decoder_free(d);
    free(whole);
    return 0;
}
