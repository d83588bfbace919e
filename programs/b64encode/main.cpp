// b64encode FILE: encodes any file as base64 text on standard output, in
// 72-character lines ended by CR LF.
//
// The file is streamed in chunks of whole 54-byte lines, each encoded and
// written before the next is read, so memory stays the same whatever the
// file's size.  A chunk of whole lines encodes exactly as the same bytes do
// inside a larger input; only the last, shorter chunk can carry padding and
// end without a line break, which is where it belongs in the whole text.
#include <unistd.h>

#include "common/input.h"
#include "common/output.h"
#include "mox.h"

namespace {

constexpr size_t kLineBytes = 54;
constexpr size_t kChunkLines = 2048;
constexpr size_t kChunkBytes = kLineBytes * kChunkLines;
constexpr size_t kChunkText = (72 + 2) * kChunkLines;

// Fills the input buffer with up to a whole chunk; a short fill means the
// file ended.  False on a read error.
bool fill(int fd, mox_buffer *in)
{
    ssize_t held = programs::read_full(fd, in->data, kChunkBytes);
    if (held < 0)
        return false;
    in->length = static_cast<uint64_t>(held);
    in->data[held] = '\0';
    return true;
}

int encode(int fd, mox_buffer *in, mox_buffer *out)
{
    if (!mox_buffer_init(in, nullptr, kChunkBytes) || !mox_buffer_init(out, nullptr, kChunkText)) {
        programs::say("Error encoding");
        return 1;
    }
    for (;;) {
        if (!fill(fd, in)) {
            programs::say("Error reading");
            return 1;
        }
        mox_buffer_clear(out);
        // What was encoded before a failure is still written.
        int encoded = mox_base64_encode(out, in);
        if (!programs::write_all(1, out->data, out->length)) {
            programs::say("Error writing");
            return 1;
        }
        if (!encoded) {
            programs::say("Error encoding");
            return 1;
        }
        if (in->length < kChunkBytes)
            return 0;
    }
}

} // namespace

int main(int argc, char **argv)
{
    int fd = programs::open_file(argc, argv);
    if (fd < 0)
        return 1;
    mox_buffer *in = mox_buffer_new();
    mox_buffer *out = in != nullptr ? mox_buffer_new() : nullptr;
    if (out == nullptr) {
        if (in != nullptr)
            mox_buffer_free(in);
        close(fd);
        return 1;
    }
    int status = encode(fd, in, out);
    mox_buffer_free(in);
    mox_buffer_free(out);
    close(fd);
    return status;
}
