// The mimetrace job done with mimetic, for bench/compare.sh:
//
//   mimetic_trace trace FILE         tagged trace of one message
//   mimetic_trace rebuild FILE...    each message parsed and written back
//
// Same trace shape as gmime_trace.c.
#include <mimetic/mimetic.h>
#include <mimetic/os/file.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

using namespace mimetic;

namespace {

// Output goes through a plain buffer, as in mimetrace, so that the times
// compare the parsers rather than stdio's per-call locking.
char out_buffer[1 << 16];
// Count of bytes held at the front of out_buffer; drain writes them out and sets it back to zero.
size_t out_used;

void drain()
{
    std::fwrite(out_buffer, 1, out_used, stdout);
    out_used = 0;
}

void put(const char *bytes, size_t n)
{
    // When n does not fit in the space left, the buffered bytes go out first so output order is
    // kept; a chunk larger than the whole 64 KiB buffer then bypasses it and is written straight
    // to stdout.
    if (n > sizeof out_buffer - out_used) {
        drain();
        if (n > sizeof out_buffer) {
            std::fwrite(bytes, 1, n, stdout);
            return;
        }
    }
    std::memcpy(out_buffer + out_used, bytes, n);
    out_used += n;
}

void put(const std::string &text)
{
    put(text.data(), text.size());
}

void tagged_lines(const char *tag, const std::string &text)
{
    const size_t tag_length = std::strlen(tag);
    const char *data = text.data();
    size_t n = text.size();
    while (n > 0) {
        const char *lf = static_cast<const char *>(std::memchr(data, '\n', n));
        size_t len = lf ? static_cast<size_t>(lf - data) : n;
        // A CR just before the LF is dropped, so CRLF and LF files trace alike: the line a, b, CR,
        // LF is traced as TAG:[ab].
        size_t kept = len > 0 && data[len - 1] == '\r' ? len - 1 : len;
        put(tag, tag_length);
        put(":[", 2);
        put(data, kept);
        put("]\n", 2);
        // A final piece without an LF is still traced; text that ends in an LF stops when n
        // reaches zero, so no empty trailing line is emitted.
        if (!lf)
            break;
        data += len + 1;
        n -= len + 1;
    }
}

void headers(const MimeEntity &entity, const char *tag)
{
    for (const Field &field : entity.header()) {
        put(tag, std::strlen(tag));
        put(":[", 2);
        put(field.name());
        put(": ", 2);
        put(field.value());
        put("]\n", 2);
    }
}

void walk(const MimeEntity &entity, bool top)
{
    const Body &body = entity.body();
    if (!body.parts().empty()) {
        // Only the top-level preamble is traced; nested multiparts go straight to their children's
        // headers.
        if (top)
            tagged_lines("LINE", body.preamble());
        put("\n", 1);
        for (const MimeEntity *child : body.parts()) {
            headers(*child, "MHEADER");
            walk(*child, false);
            put("\n", 1);
        }
    } else {
        tagged_lines(top ? "LINE" : "MLINE", body);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    if (std::strcmp(argv[1], "trace") == 0) {
        File in(argv[2]);
        if (!in)
            return 1;
        MimeEntity message(in.begin(), in.end());
        headers(message, "HEADER");
        put("\n", 1);
        walk(message, true);
        // The trace goes through put, so the buffer must be drained before the stdout flush below
        // or its tail would be lost.
        drain();
    } else {
        std::ios::sync_with_stdio(false);
        for (int i = 2; i < argc; ++i) {
            File in(argv[i]);
            // Unreadable files are skipped without a message; each readable one is echoed as its
            // name line followed by the rebuilt message.
            if (!in)
                continue;
            MimeEntity message(in.begin(), in.end());
            std::cout << argv[i] << ":\n" << message;
        }
        std::cout.flush();
    }
    std::fflush(stdout);
    return 0;
}
