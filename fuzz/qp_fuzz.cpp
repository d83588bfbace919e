// Decodes arbitrary quoted-printable text; text without "=" must come back
// unchanged, and nothing may be read past the end of the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "exact.h"
#include "mox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> text = moxfuzz::exact_text(data, size);
    mox_buffer *out = mox_buffer_new();
    if (!out)
        abort();
    int ok = mox_qp_decode(out, text.data());
    size_t visible = strlen(text.data());
    if (memchr(text.data(), '=', visible) == nullptr) {
        if (!ok || out->length != visible || (visible && memcmp(out->data, text.data(), visible)))
            abort();
    } else if (out->length > visible) {
        abort(); // decoding never makes text longer
    }
    mox_buffer_free(out);
    return 0;
}
