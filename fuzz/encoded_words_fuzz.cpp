// Header words: any text decodes to valid UTF-8 without reading past its
// end, and text without "=?" in ASCII comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "exact.h"
#include "mox.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // In a block of exactly its size: a read past the end is reported.
    std::vector<char> text(data, data + size);
    size_t length = 0;
    int flags = 0;
    char *out = mox_decode_words(text.data(), size, &length, &flags);
    if (out == nullptr || out[length] != '\0' || !moxfuzz::valid_utf8(out, length))
        abort();
    bool ascii = true;
    for (size_t i = 0; i < size; ++i)
        ascii = ascii && data[i] < 0x80;
    bool word_start = false;
    for (size_t i = 0; i + 1 < size; ++i)
        word_start = word_start || (data[i] == '=' && data[i + 1] == '?');
    if (ascii && !word_start && (length != size || (size && memcmp(out, data, size) != 0) || flags))
        abort();
    free(out);
    return 0;
}
