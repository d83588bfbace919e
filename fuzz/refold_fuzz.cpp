// refold's folding: the folded output, with the inserted CR LF TAB and the
// final CR LF taken out, is the text again; no line carries more than 998
// bytes, every line but the last at least 78, and each break sits at the
// first fold point from offset 78 on (or at the hard cut).  Checked on the
// raw input as one text and on every header the parser makes of it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "exact.h"
#include "mox.h"
#include "refold/fold.h"

namespace {

constexpr size_t kFoldFrom = 78;
constexpr size_t kLineLimit = 998;

int g_out = -1; // an in-memory file that receives the folded output

bool fold_point(char c)
{
    return c == ' ' || c == '\t' || c == ',' || c == ';';
}

std::string folded(const std::string &text)
{
    if (ftruncate(g_out, 0) != 0 || lseek(g_out, 0, SEEK_SET) != 0)
        abort();
    if (refold::write_folded(g_out, text.c_str()) != 1)
        abort(); // writing to a file never fails
    off_t size = lseek(g_out, 0, SEEK_CUR);
    std::string out(static_cast<size_t>(size), '\0');
    if (size > 0 && pread(g_out, out.data(), out.size(), 0) != size)
        abort();
    return out;
}

// text holds no LF, so every LF of the output is one that folding inserted.
void check(const std::string &text)
{
    const std::string out = folded(text);
    std::vector<std::string> segments;
    size_t start = 0;
    for (size_t lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1) {
        if (lf == start || out[lf - 1] != '\r')
            abort(); // every line ends in CR LF
        std::string line = out.substr(start, lf - 1 - start);
        if (!segments.empty()) {
            if (line.empty() || line[0] != '\t')
                abort(); // a continuation begins with its tab
            line.erase(0, 1);
        }
        segments.push_back(line);
    }
    if (start != out.size() || segments.empty())
        abort(); // the output ends with its line end
    std::string joined;
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string &s = segments[i];
        const bool last = i + 1 == segments.size();
        if (s.size() > kLineLimit)
            abort();
        if (!last && s.size() < kFoldFrom)
            abort();
        // No fold point from offset 78 on was passed over.
        for (size_t k = kFoldFrom; k < s.size(); ++k)
            if (fold_point(s[k]))
                abort();
        // A break short of the hard cut is made before a fold point.
        if (!last && s.size() < kLineLimit && !fold_point(segments[i + 1][0]))
            abort();
        joined += s;
    }
    if (joined != text)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_out = memfd_create("refold", 0);
    if (g_out < 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The raw input as one text: up to its first NUL, LF made a plain byte.
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(text.find('\0') == std::string::npos ? size : text.find('\0'));
    for (char &c : text)
        if (c == '\n')
            c = 'n';
    check(text);

    // The same bytes as a message: each header's raw line, as refold folds it.
    if (size == 0)
        return 0;
    std::vector<char> copy = moxfuzz::exact_text(data, size);
    mox_block block{copy.data(), size};
    mox_parser *parser = mox_begin(MOX_SRC_BUFFER, &block);
    if (!parser)
        abort();
    while (mox_header *h = mox_next_header(parser))
        if (h->name && h->value && h->raw)
            check(h->raw);
    mox_end(parser);
    return 0;
}
