// bodydump: prints the top-level body of one message, one "BODY: " line per
// body line, passing over its headers.  A multipart body ends at its first
// boundary line.
#include "common/output.h"
#include "common/parser.h"

int main(int argc, char **argv)
{
    int32_t fd;
    programs::Output out;
    mox_parser *parser = programs::begin_message(argc, argv, fd, out, "");
    if (!parser)
        return 1;

    while (mox_next_header(parser)) {
    }
    while (const char *line = mox_next_line(parser)) {
        out.put("BODY: ");
        // By length: a NUL byte in the input is printed, not a line end.
        out.put(line, mox_line_length(parser));
        out.put('\n');
    }

    int status = programs::finish(out, parser);
    mox_end(parser);
    return status;
}
