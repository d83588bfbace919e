// The record writer: random bytes as string values (and as a key) give
// valid JSON, read by an independent strict reader, whose strings equal the
// input with each ill-formed UTF-8 subpart replaced by U+FFFD.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/support/json_check.h"
#include "mox.h"
#include "record/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    // The first byte, when there is one, splits the rest into two values so
    // that runs end at every kind of place.
    const size_t cut = size == 0 ? 0 : 1 + data[0] % size;
    const std::string_view first = input.substr(size == 0 ? 0 : 1, cut == 0 ? 0 : cut - 1);
    const std::string_view second = input.substr(cut);

    mox_buffer *out = mox_buffer_new();
    if (out == nullptr)
        return 0;
    {
        mox_internal::JsonWriter json(out);
        json.begin_object();
        json.key(first);
        json.begin_array();
        json.string(second);
        json.number(static_cast<uint64_t>(size));
        json.string(input);
        json.end_array();
        json.end_object();
        json.raw("\n");
        if (!json.ok())
            abort();
    }
    const std::string text(out->data, out->length);
    if (out->data[out->length] != '\0')
        abort();
    mox_buffer_free(out);

    moxtest::JsonCheck check(text);
    if (!check.valid() || check.strings.size() != 3)
        abort();
    if (check.strings[0] != moxtest::utf8_replaced(first) ||
        check.strings[1] != moxtest::utf8_replaced(second) ||
        check.strings[2] != moxtest::utf8_replaced(input))
        abort();
    // One record, one line: no raw line break, U+2028 or U+2029 inside.
    if (text.find('\n') != text.size() - 1 || text.find("\xe2\x80\xa8") != std::string::npos ||
        text.find("\xe2\x80\xa9") != std::string::npos)
        abort();
    return 0;
}
