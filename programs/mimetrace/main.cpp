// mimetrace: prints what the parser sees in one message, in pull order:
// top-level headers, top-level body lines, then every part's headers and
// body lines, each tagged with its kind.  The lines that cut the message
// (separators, closing lines, the empty lines ending header blocks) are not
// printed.
#include <string.h>

#include "common/output.h"
#include "common/parser.h"

namespace {

void tagged(programs::Output &out, std::string_view tag, const char *text, uint64_t length)
{
    out.put(tag);
    out.put(":[");
    out.put(text, length);
    out.put("]\n");
}

void header(programs::Output &out, std::string_view tag, const mox_header *record)
{
    // Lines that are not headers come back as records without a name.
    if (record->name && record->value && record->raw)
        tagged(out, tag, record->raw, strlen(record->raw));
}

} // namespace

int main(int argc, char **argv)
{
    int32_t fd;
    programs::Output out;
    mox_parser *parser = programs::begin_message(argc, argv, fd, out, "");
    if (!parser)
        return 1;

    // The reader's line buffer holds every line handed out and its length
    // (what mox_line_length reports); its record lives as long as the
    // parser, so one pointer saves the walk to it on every line.
    const mox_buffer *text = parser->unfolder->reader->line;

    while (const mox_header *record = mox_next_header(parser))
        header(out, "HEADER", record);
    out.put('\n');
    while (const char *line = mox_next_line(parser))
        tagged(out, "LINE", line, text->length);

    for (;;) {
        out.put('\n');
        if (mox_is_eof(parser) || !(parser->content_type & MOX_CT_MULTIPART) ||
            !mox_part_begin(parser))
            break;
        while (const mox_header *record = mox_part_next_header(parser))
            header(out, "MHEADER", record);
        while (const char *line = mox_part_next_line(parser))
            tagged(out, "MLINE", line, text->length);
    }

    int status = programs::finish(out, parser);
    mox_end(parser);
    return status;
}
