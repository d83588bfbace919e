// The message record: any input walked as a message gives one line of valid
// JSON (read by an independent strict reader), whatever the options; and
// the input as a quoted-printable or base64 body has the size the decoder
// gives it, though the record counts it without decoding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/support/json_check.h"
#include "mox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte picks the options; the rest is the message.
    if (size < 2)
        return 0;
    const int32_t flags = data[0] & (MOX_RECORD_HEADERS | MOX_RECORD_BODIES | MOX_RECORD_GROUPS);
    const uint64_t max_body = (data[0] >> 3) * 7u;
    std::string message(reinterpret_cast<const char *>(data + 1), size - 1);

    mox_block block{message.data(), message.size()};
    mox_parser *p = mox_begin(MOX_SRC_BUFFER, &block);
    if (p == nullptr)
        return 0;
    mox_buffer *out = mox_buffer_new();
    if (out == nullptr) {
        mox_end(p);
        return 0;
    }
    mox_record_options options{flags, max_body, "fuzz.eml", 0, nullptr, nullptr, nullptr, 0};
    const int ok = mox_record_write(p, &options, out);
    mox_end(p);
    if (!ok)
        abort(); // memory does not run out here
    const std::string text(out->data, out->length);
    mox_buffer_free(out);

    moxtest::JsonCheck check(text);
    if (!check.valid())
        abort();
    // One record, one line.
    if (text.find('\n') != std::string::npos || text.front() != '{' || text.back() != '}')
        abort();

    const int32_t encoding = (data[0] & 0x80) ? MOX_ENC_BASE64 : MOX_ENC_QP;
    const std::string body = message;
    std::string decoded;
    mox_decoder *d = mox_decoder_new(
        encoding,
        MOX_LINES_ASIS,
        [](void *c, const char *b, size_t n) {
            static_cast<std::string *>(c)->append(b, n);
            return 1;
        },
        &decoded);
    if (d == nullptr)
        abort();
    mox_decoder_feed(d, body.data(), body.size());
    mox_decoder_finish(d);
    mox_decoder_free(d);
    std::string leaf = std::string("Content-Type: ") +
                       ((data[0] & 0x40) ? "text/plain" : "image/png") +
                       "\nContent-Transfer-Encoding: " +
                       (encoding == MOX_ENC_BASE64 ? "base64" : "quoted-printable") + "\n\n" + body;
    mox_block leaf_block{leaf.data(), leaf.size()};
    p = mox_begin(MOX_SRC_BUFFER, &leaf_block);
    out = mox_buffer_new();
    if (p == nullptr || out == nullptr || !mox_record_write(p, &options, out))
        abort();
    const std::string record(out->data, out->length);
    mox_end(p);
    mox_buffer_free(out);
    const std::string want = "\"cid\":null,\"size\":" + std::to_string(decoded.size()) + ",";
    if (record.find(want) == std::string::npos)
        abort();
    return 0;
}
