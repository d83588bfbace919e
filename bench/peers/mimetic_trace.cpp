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

char out_buffer[1 << 16];

void tagged_lines(const char *tag, const std::string &text)
{
    const char *data = text.data();
    size_t n = text.size();
    while (n > 0) {
        const char *lf = static_cast<const char *>(std::memchr(data, '\n', n));
        size_t len = lf ? static_cast<size_t>(lf - data) : n;
        size_t kept = len > 0 && data[len - 1] == '\r' ? len - 1 : len;
        std::fputs(tag, stdout);
        std::fputs(":[", stdout);
        std::fwrite(data, 1, kept, stdout);
        std::fputs("]\n", stdout);
        if (!lf)
            break;
        data += len + 1;
        n -= len + 1;
    }
}

void headers(const MimeEntity &entity, const char *tag)
{
    for (const Field &field : entity.header())
        std::printf("%s:[%s: %s]\n", tag, field.name().c_str(), field.value().c_str());
}

void walk(const MimeEntity &entity, bool top)
{
    const Body &body = entity.body();
    if (!body.parts().empty()) {
        if (top)
            tagged_lines("LINE", body.preamble());
        std::printf("\n");
        for (const MimeEntity *child : body.parts()) {
            headers(*child, "MHEADER");
            walk(*child, false);
            std::printf("\n");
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
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    if (std::strcmp(argv[1], "trace") == 0) {
        File in(argv[2]);
        if (!in)
            return 1;
        MimeEntity message(in.begin(), in.end());
        headers(message, "HEADER");
        std::printf("\n");
        walk(message, true);
    } else {
        std::ios::sync_with_stdio(false);
        for (int i = 2; i < argc; ++i) {
            File in(argv[i]);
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
