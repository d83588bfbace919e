/* What the limits of mox_set_limit are measured against: over every message
 * of the files named (mboxes or single messages), the largest header block
 * (bytes, line breaks counted as LF), the most fields of one block, the
 * longest field (unfolded), the most parts, the deepest part and the longest
 * body line, each with the file it was seen in.  Attached messages are
 * descended into (MOX_WALK_MESSAGES), and every limit is lifted, so that
 * the figures are the mail's own.
 *
 *   limit_maxima FILE...
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "mox.h"

enum { HEADER_BYTES, FIELDS, FIELD_BYTES, PARTS, DEPTH, LINE_BYTES, KINDS };
static const char *const names[KINDS] = {
    "header-bytes", "fields", "field-bytes", "parts", "depth", "line-bytes"};
static unsigned long long best[KINDS];
static char where[KINDS][512];

static void note(int kind, unsigned long long value, const char *path)
{
    if (value > best[kind]) {
        best[kind] = value;
        snprintf(where[kind], sizeof where[kind], "%s", path);
    }
}

int main(int argc, char **argv)
{
    unsigned long messages = 0;
    for (int i = 1; i < argc; ++i) {
        int fd = open(argv[i], O_RDONLY);
        if (fd < 0) {
            perror(argv[i]);
            return 1;
        }
        mox_mbox *mbox = mox_mbox_open_fd(fd, 0);
        for (int32_t limit = 1; mbox != NULL && limit <= MOX_LIMIT_LAST; ++limit)
            mox_mbox_set_limit(mbox, limit, 0);
        mox_walk *walk = NULL;
        mox_parser *parser;
        while (mbox != NULL && (parser = mox_mbox_next(mbox)) != NULL) {
            if (walk == NULL) {
                walk = mox_walk_new(parser);
                mox_walk_set_flags(walk, MOX_WALK_MESSAGES);
            } else {
                mox_walk_restart(walk);
            }
            ++messages;
            const mox_entity *e;
            while ((e = mox_walk_next(walk)) != NULL) {
                note(PARTS, (unsigned long long)e->index, argv[i]);
                note(DEPTH, (unsigned long long)e->depth, argv[i]);
                unsigned long long block = 0, fields = 0;
                const char *line;
                while ((line = mox_walk_next_field(walk, NULL, NULL)) != NULL) {
                    const unsigned long long n = strlen(line);
                    note(FIELD_BYTES, n, argv[i]);
                    block += n + 1 + 2ull * parser->unfolder->folds;
                    ++fields;
                }
                note(HEADER_BYTES, block, argv[i]);
                note(FIELDS, fields, argv[i]);
                uint64_t length = 0;
                while (mox_walk_next_line(walk, &length, NULL) != NULL)
                    note(LINE_BYTES, length, argv[i]);
            }
        }
        mox_walk_free(walk);
        mox_mbox_free(mbox);
        close(fd);
    }
    printf("%lu messages\n", messages);
    for (int kind = 0; kind < KINDS; ++kind)
        printf("%-13s %12llu  %s\n", names[kind], best[kind], where[kind]);
    return 0;
}
