// paramdump: prints every top-level header of one message with its raw line
// and the parameters the header parser made of its value.  The body is never
// read.
#include "common/output.h"
#include "common/parser.h"

int main(int argc, char **argv)
{
    int32_t fd;
    programs::Output out;
    mox_parser *parser =
        programs::begin_message(argc, argv, fd, out, "MOX failed to initialize.\n");
    if (!parser)
        return 1;

    while (const mox_header *header = mox_next_header(parser)) {
        if (!header->name || !header->value)
            continue;
        out.str(header->name);
        out.put(": (");
        out.str(header->raw);
        out.put(") ");
        if (!header->params) {
            out.str(header->value);
        } else {
            for (const mox_param *param = header->params->next; param; param = param->next) {
                if (param->name) {
                    out.str(param->name);
                    out.put(" = ");
                }
                // A named parameter with an empty value has none: print
                // nothing rather than a placeholder.
                if (param->value)
                    out.str(param->value);
                if (param->next)
                    out.put("; ");
            }
        }
        out.put('\n');
    }

    int status = programs::finish(out, parser);
    mox_end(parser);
    return status;
}
