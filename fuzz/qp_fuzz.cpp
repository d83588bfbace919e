// Decodes arbitrary quoted-printable text; text without "=" must come back
// unchanged, and nothing may be read past the end of the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    mox_buffer *out = mox_buffer_new();
    if (!out)
        abort();
    int ok = mox_qp_decode(out, text.c_str());
    size_t visible = strlen(text.c_str());
    if (memchr(text.data(), '=', visible) == nullptr) {
        if (!ok || out->length != visible || (visible && memcmp(out->data, text.data(), visible)))
            abort();
    } else if (out->length > visible) {
        abort(); // decoding never makes text longer
    }
    mox_buffer_free(out);
    return 0;
}
