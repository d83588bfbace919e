// Encodes arbitrary bytes, decodes the text line by line, and expects the
// bytes back; also decodes the raw input as text, which must not misbehave.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exact.h"
#include "mox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The table is static, so it is built on the first call only and then kept for every later
    // input; each decode call below reads it.
    static mox_base64_table table;
    static bool ready = false;
    if (!ready) {
        mox_base64_init(&table);
        ready = true;
    }

    mox_buffer *in = mox_buffer_new();
    mox_buffer *text = mox_buffer_new();
    mox_buffer *back = mox_buffer_new();
    if (!in || !text || !back)
        abort();
    mox_buffer_append(in, data, size);
    if (!mox_base64_encode(text, in))
        abort();
    // A null data pointer becomes an empty text, so the encoded output can always be cut into
    // lines.
    std::string encoded(text->data ? text->data : "", text->length);
    size_t start = 0;
    while (start < encoded.size()) {
        size_t end = encoded.find('\n', start);
        // Each line keeps its '\n', and a last piece without one runs to the end; every line
        // decodes separately into back, so back must collect all of them for the comparison below.
        end = end == std::string::npos ? encoded.size() : end + 1;
        std::string line = encoded.substr(start, end - start);
        if (!mox_base64_decode(&table, back, line.c_str()))
            abort();
        start = end;
    }
    if (back->length != size || (size && memcmp(back->data, data, size) != 0))
        abort();

    std::vector<char> raw = moxfuzz::exact_text(data, size);
    mox_buffer *junk = mox_buffer_new();
    // The result is ignored: the raw input sits in a block of exactly its size, so only a crash or
    // an out-of-bounds read counts.
    mox_base64_decode(&table, junk, raw.data());
    mox_buffer_free(junk);

    mox_buffer_free(in);
    mox_buffer_free(text);
    mox_buffer_free(back);
    return 0;
}
