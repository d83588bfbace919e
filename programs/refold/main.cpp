// refold: writes the header block of one message back out, every header
// folded anew with CR LF TAB continuations and CR LF line ends.
//
//   refold [file]

#include <unistd.h>

#include "common/output.h"
#include "common/parser.h"
#include "refold/fold.h"

int main(int argc, char **argv)
{
    programs::Output out;
    int32_t fd;
    mox_parser *parser = programs::begin_message(argc, argv, fd, out, "mox_begin failed\n");
    if (!parser) {
        if (fd < 0) {
            out.put("cannot open ");
            out.str(argv[1]);
            out.put('\n');
        }
        return 1;
    }
    bool written = true;
    while (mox_header *header = mox_next_header(parser)) {
        if (!header->name || !header->value || !header->raw)
            continue;
        // A failed header does not stop the next one; it only decides the
        // exit status.
        if (!refold::write_folded(1, header->raw))
            written = false;
    }
    if (fd != 0)
        close(fd);
    int status = programs::finish(out, parser);
    mox_end(parser);
    return (status != 0 || !written) ? 1 : 0;
}
