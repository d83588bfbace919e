// addrdump: prints the address headers of one message as the address parser
// sees them.  Only the header block is read.
//
//   addrdump [file]

#include <strings.h>

#include "common/output.h"
#include "common/parser.h"

namespace {

// The headers whose values are parsed as address lists. main matches a header's name against them
// case-insensitively and stops at the first match.
constexpr const char *address_headers[] = {
    "To",
    "Return-Path",
    "Delivered-To",
    "Cc",
    "Bcc",
    "Reply-To",
    "From",
};

void print_addresses(programs::Output &out, const mox_header *header)
{
    // Prints "no atoms" without the header name when params is null or has nothing after its first
    // node.
    if (!header->params || !header->params->next) {
        out.put("no atoms\n");
        return;
    }
    mox_address_list *list = mox_address_list_parse(header->value);
    if (!list) {
        out.str(header->name);
        out.put(": no valid addresses\n");
        return;
    }
    out.str(header->name);
    out.put(": ");
    if (list->group) {
        out.put("(of group ");
        out.str(list->group);
        out.put(')');
    }
    out.put('\n');
    // The walk starts after list->head. Entries lacking a local part or a domain are passed over,
    // so a header line can print with no addresses under it.
    for (const mox_address *a = list->head->next; a; a = a->next) {
        if (!a->local || !a->domain)
            continue;
        out.put("  ");
        if (a->name) {
            out.put('(');
            out.str(a->name);
            out.put(") ");
        }
        out.put("{ [");
        out.str(a->local);
        out.put("] @ [");
        out.str(a->domain);
        out.put("] }\n");
    }
    // The list is freed here only; the early returns above come before parsing or after it gave no
    // list.
    mox_address_list_free(list);
}

} // namespace

int main(int argc, char **argv)
{
    int32_t fd;
    programs::Output out;
    mox_parser *parser = programs::begin_message(argc, argv, fd, out, "mox failed to init\n");
    if (!parser)
        return 1;
    while (mox_header *header = mox_next_header(parser)) {
        // Headers missing a name or a value are skipped. Only the header block is walked, since no
        // body line is read.
        if (!header->name || !header->value)
            continue;
        for (const char *name : address_headers) {
            if (strcasecmp(header->name, name) == 0) {
                print_addresses(out, header);
                break;
            }
        }
    }
    int status = programs::finish(out, parser);
    // The parser is ended only after finish, which is handed it to produce the exit status.
    mox_end(parser);
    return status;
}
