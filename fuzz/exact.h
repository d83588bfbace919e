// Fuzz input as a NUL-terminated text in a heap block of exactly its size,
// so that AddressSanitizer reports a read even one byte past the NUL (a
// std::string may hold it in a larger or inline buffer, where such a read
// goes unseen).
#ifndef MOX_FUZZ_EXACT_H
#define MOX_FUZZ_EXACT_H

#include <cstdint>
#include <cstring>
#include <vector>

namespace moxfuzz {

inline std::vector<char> exact_text(const uint8_t *data, size_t size)
{
    std::vector<char> text(size + 1, '\0');
    if (size != 0)
        memcpy(text.data(), data, size);
    return text;
}

} // namespace moxfuzz

#endif
