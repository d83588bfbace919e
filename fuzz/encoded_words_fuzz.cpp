// Header words: any text decodes to valid UTF-8 without reading past its
// end, and text without "=?" in ASCII comes back unfolded and otherwise
// unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mox.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // In a block of exactly its size: a read past the end is reported.
    std::vector<char> text(data, data + size);
    size_t length = 0;
    int flags = 0;
    char *out = mox_decode_words(text.data(), size, &length, &flags);
    if (out == nullptr || out[length] != '\0' || !moxtest::valid_utf8(out, length))
        abort();
    bool ascii = true;
    for (size_t i = 0; i < size; ++i)
        ascii = ascii && data[i] < 0x80;
    bool word_start = false;
    for (size_t i = 0; i + 1 < size; ++i)
        word_start = word_start || (data[i] == '=' && data[i + 1] == '?');
    if (ascii && !word_start) {
        // Unfolding: a line break (LF or CR LF) before a blank goes.
        std::string want;
        for (size_t i = 0; i < size; ++i) {
            size_t br = data[i] == '\n'                                            ? 1
                        : (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') ? 2
                                                                                   : 0;
            if (br != 0 && i + br < size && (data[i + br] == ' ' || data[i + br] == '\t')) {
                i += br - 1;
                continue;
            }
            want += static_cast<char>(data[i]);
        }
        if (std::string(out, length) != want || flags != 0)
            abort();
    }
    free(out);
    return 0;
}
