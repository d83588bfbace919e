// rebuild: puts each message named on the command line back together from the
// pieces the parser hands out, and so shows that the pieces add up.
//
//   rebuild usebuf file...
//
// A non-zero usebuf (low 8 bits) reads every file into memory and hands the
// parser a block; 0 hands it the descriptor.  One parser serves every file:
// begun with the first one that gets that far, restarted for the others.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "common/input.h"
#include "common/output.h"
#include "common/parser.h"

namespace {

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using Block = std::unique_ptr<char, FreeDeleter>;

// Loads a regular file into a NUL-terminated block of its size plus one.
// Empty when the file cannot be examined, opened, held or read whole.
Block load_file(const char *path, uint64_t &size)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    size = static_cast<uint64_t>(st.st_size);
    Block block(static_cast<char *>(malloc(static_cast<size_t>(size) + 1)));
    if (block) {
        block.get()[size] = '\0';
        // A file that ends early or fails to read is not held whole.
        if (programs::read_full(fd, block.get(), static_cast<size_t>(size)) !=
            static_cast<ssize_t>(size))
            block.reset();
    }
    close(fd);
    return block;
}

bool is_multipart(const mox_parser *parser)
{
    return (parser->content_type & MOX_CT_MULTIPART) != 0;
}

void print_line(programs::Output &out, const char *line, uint64_t length)
{
    out.put(line, static_cast<size_t>(length));
    out.put('\n');
}

// Everything after the title line: headers, body, parts and the closing
// lines the message left out.
void rebuild_message(mox_parser *parser, programs::Output &out)
{
    while (mox_header *header = mox_next_header(parser)) {
        if (header->name && header->value) {
            out.str(header->raw);
            out.put('\n');
        }
    }
    out.put('\n');

    while (char *line = mox_next_line(parser))
        print_line(out, line, mox_line_length(parser));

    while (!mox_is_eof(parser) && is_multipart(parser)) {
        if (!mox_part_begin(parser))
            break;
        bool printed = false;
        while (mox_header *header = mox_part_next_header(parser)) {
            if (!header->name || !*header->name || !header->value)
                continue;
            if (!printed) {
                // A part that began without a boundary of its own still gets
                // a separator line, so its headers do not run into the
                // previous part's body.
                out.put("--");
                if (parser->part->boundary)
                    out.str(parser->part->boundary);
                out.put('\n');
                printed = true;
            }
            out.str(header->raw);
            out.put('\n');
        }
        // A part without printed headers keeps its body unread: those lines
        // become the next part's header block.
        if (printed) {
            out.put('\n');
            while (char *line = mox_part_next_line(parser))
                print_line(out, line, mox_line_length(parser));
        }
        if (parser->part->depth == -1) {
            if (parser->part->boundary_line)
                out.str(parser->part->boundary_line);
            else
                out.put("*** UH OH ***");
            out.put('\n');
        }
    }

    if (is_multipart(parser) && parser->boundaries) {
        while (char *text = mox_boundary_at_depth(parser, parser->boundaries->depth)) {
            out.put("--");
            out.str(text);
            out.put("--\n");
            mox_boundary_pop(parser);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    programs::Output out;
    if (argc < 3) {
        out.put("Usage: ");
        out.str(argv[0]);
        out.put(" <usebuf> <files>\n");
        out.flush();
        return 1;
    }
    bool memory = (atoi(argv[1]) & 0xff) != 0;

    mox_parser *parser = nullptr;
    bool input_failed = false;
    for (int i = 2; i < argc && !out.failed(); ++i) {
        const char *path = argv[i];
        Block block;
        mox_block source{};
        int32_t fd = -1;
        uint64_t size = 0;
        if (memory) {
            block = load_file(path, size);
            if (!block)
                continue;
            source.data = block.get();
            source.length = size;
        } else {
            fd = open(path, O_RDONLY);
            if (fd < 0)
                continue;
        }
        void *input = memory ? static_cast<void *>(&source) : static_cast<void *>(&fd);
        if (!parser) {
            parser = programs::begin(memory ? MOX_SRC_BUFFER : MOX_SRC_FD, input, out, "");
            if (!parser)
                return 1;
        } else {
            mox_restart(parser, input);
        }
        out.str(path);
        if (memory) {
            out.put(": (");
            out.unsigned_number(size);
            out.put(" byte(s) in memory)");
        } else {
            out.put(':');
        }
        out.put('\n');

        rebuild_message(parser, out);

        // A later file resets the reader, so a failed read is noted per file.
        if (programs::read_failed(parser))
            input_failed = true;
        if (fd >= 0)
            close(fd);
        // The parser still points at the block; nothing reads it before the
        // next restart installs another source.
        block.reset();
    }

    int status = programs::finish(out, parser);
    if (parser)
        mox_end(parser);
    return (status != 0 || input_failed) ? 1 : 0;
}
