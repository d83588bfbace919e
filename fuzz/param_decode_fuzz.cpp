// Header parameters: arbitrary header lines decode to valid UTF-8; and any
// bytes, %-encoded into sections listed in a scrambled order, come back as
// the one-shot conversion of the whole, however the sections cut them.
//   byte 0: mode and charset; byte 1: sections and order; rest: the bytes
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exact.h"
#include "mox.h"
#include "utf8.h"

namespace {

// Any value returned for these names must end in a NUL at length and be valid UTF-8; a null
// result, meaning no value, is allowed.
void check_names(const mox_header *h)
{
    for (const char *name : {"name", "filename", "title", "x"}) {
        size_t length = 0;
        int flags = 0;
        char *v = mox_param_decode(h, name, &length, &flags);
        if (v != nullptr && (v[length] != '\0' || !moxtest::valid_utf8(v, length)))
            abort();
        free(v);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // An odd first byte sends the rest in as a header line, which the parser must not refuse.
    if (data[0] & 1) {
        std::vector<char> line = moxfuzz::exact_text(data + 1, size - 1);
        mox_header *h = mox_header_parse(line.data());
        if (h == nullptr)
            abort();
        check_names(h);
        mox_header_free(h);
        return 0;
    }
    static const char *const charsets[] = {
        "utf-8", "iso-8859-1", "koi8-r", "shift_jis", "gbk", "utf-16", "x-bogus"};
    // Bits 1 and up pick the charset; for example data[0] = 4 gives (4 >> 1) % 7 = 2, "koi8-r".
    const char *charset = charsets[(data[0] >> 1) % 7];
    // Sections run from 1 to 7, and rotate shifts the listing order; data[1] = 17 gives 4 sections
    // and rotate 2, listed as 2, 3, 0, 1.
    const size_t sections = data[1] % 7 + 1;
    const size_t rotate = data[1] / 7;
    const std::string bytes(reinterpret_cast<const char *>(data) + 2, size - 2);

    static const char hex[] = "0123456789ABCDEF";
    std::vector<std::string> items;
    // The step is rounded up, so 10 bytes in 4 sections give 3, 3, 3 and 1 bytes, while 2 bytes
    // give 1, 1, 0 and 0; trailing sections may be empty.
    const size_t step = (bytes.size() + sections - 1) / sections;
    for (size_t k = 0; k < sections; ++k) {
        std::string item = "name*" + std::to_string(k) + "*=";
        // Only section 0 carries the charset and language.
        if (k == 0)
            item += std::string(charset) + "'en'";
        for (size_t i = k * step; i < bytes.size() && i < (k + 1) * step; ++i) {
            unsigned char c = static_cast<unsigned char>(bytes[i]);
            item += '%';
            item += hex[c >> 4];
            item += hex[c & 15];
        }
        items.push_back(item);
    }
    std::string line = "Content-Type: text/plain";
    for (size_t k = 0; k < sections; ++k)
        line += "; " + items[(k + rotate) % sections];
    mox_header *h = mox_header_parse(line.c_str());
    if (h == nullptr)
        abort();
    size_t length = 0;
    int flags = 0;
    char *v = mox_param_decode(h, "name", &length, &flags);
    size_t want_length = 0;
    int want_flags = 0;
    // The expected value is the one-shot conversion of all the bytes, and the flags must match as
    // well.
    char *want =
        mox_charset_to_utf8(charset, bytes.data(), bytes.size(), &want_length, &want_flags);
    if (v == nullptr || want == nullptr ||
        std::string(v, length) != std::string(want, want_length) || flags != want_flags)
        abort();
    free(v);
    free(want);
    mox_header_free(h);
    return 0;
}
