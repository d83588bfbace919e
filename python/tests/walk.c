/*
 * The C side of the Python walk test: prints every item the message
 * model's walk (mox_walk) hands out for a message (or every message of an
 * archive), in pull order, with each part's fields, in a form the test
 * rebuilds from the Python objects byte for byte.
 *
 *     mox_py_walk FILE                       one message
 *     mox_py_walk --mbox [--unquote] FILE    an archive
 *
 * Each item is one line: a tag, then fields; a string field is written as
 * its length, a colon and its bytes, or "-" for NULL.
 */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "mox.h"

static void field(const char *s, size_t n)
{
    if (!s) {
        fputs(" -", stdout);
        return;
    }
    printf(" %zu:", n);
    fwrite(s, 1, n, stdout);
}

static void str(const char *s)
{
    field(s, s ? strlen(s) : 0);
}

static void header(const char *tag, mox_walk *w, const mox_header *h)
{
    fputs(tag, stdout);
    str(h->name);
    str(h->value);
    str(h->raw);
    unsigned count = 0;
    if (h->params)
        for (const mox_param *p = h->params->next; p; p = p->next)
            ++count;
    printf(" P%u", count);
    if (h->params)
        for (const mox_param *p = h->params->next; p; p = p->next) {
            str(p->name);
            str(p->value);
        }
    /* The value for people: unfolded as RFC 5322 says, words decoded, raw
     * 8-bit text that is not all UTF-8 as windows-1252 (no charset known
     * yet). */
    size_t unfolded_length = 0, decoded_length = 0;
    const char *unfolded = h->name ? mox_walk_header_value(w, &unfolded_length) : NULL;
    char *decoded =
        unfolded ? mox_decode_header_text(unfolded, unfolded_length, NULL, &decoded_length, NULL)
                 : NULL;
    field(decoded, decoded_length);
    free(decoded);
    mox_address_list *list = mox_address_list_parse(h->value);
    if (!list) {
        fputs(" A?\n", stdout);
        return;
    }
    printf(" A%llu", (unsigned long long)list->count);
    str(list->group);
    for (const mox_address *a = list->head ? list->head->next : NULL; a; a = a->next) {
        str(a->name);
        str(a->local);
        str(a->domain);
    }
    mox_address_list_free(list);
    fputc('\n', stdout);
}

static void line(const char *tag, const char *text, uint64_t length)
{
    fputs(tag, stdout);
    field(text, length);
    fputc('\n', stdout);
}

/* The message model's walk: the message, then each part (a nested
 * multipart's epilogue is none). */
static int walk(mox_parser *p)
{
    mox_walk *w = mox_walk_new(p);
    if (!w || !mox_walk_next(w)) {
        mox_walk_free(w);
        return 1;
    }
    const mox_header *h;
    const mox_entity *e;
    const char *text;
    uint64_t length = 0;
    while ((h = mox_walk_next_header(w)) != NULL)
        header("H", w, h);
    printf("T %d", (int)p->content_type);
    str(p->content_type_value);
    fputc('\n', stdout);
    while ((text = mox_walk_next_line(w, &length, NULL)) != NULL)
        line("L", text, length);
    while ((e = mox_walk_next(w)) != NULL) {
        puts("B");
        while ((h = mox_walk_next_header(w)) != NULL)
            header("h", w, h);
        const mox_part *part = p->part;
        printf("Q %d %d %d %d",
               (int)part->content_type,
               (int)part->encoding,
               (int)part->disposition,
               (int)part->depth);
        str(part->filename);
        str(part->boundary);
        str(part->content_type_value);
        fputc('\n', stdout);
        printf("F %d %d %d %d", (int)e->index, (int)e->parent, (int)e->position, (int)e->depth);
        str(e->part_id);
        str(e->media_type);
        str(e->disposition_name);
        str(e->content_id);
        str(mox_walk_file_name(w));
        str(mox_walk_charset(w));
        fputc('\n', stdout);
        while ((text = mox_walk_next_line(w, &length, NULL)) != NULL)
            line("l", text, length);
        printf("E %d", (int)p->part->depth);
        str(p->part->boundary_line);
        fputc('\n', stdout);
    }
    printf("Z %d\n", mox_is_eof(p));
    const int failed = mox_walk_failed(w);
    mox_walk_free(w);
    return failed;
}

int main(int argc, char **argv)
{
    int archive = 0, flags = 0, i = 1;
    for (; i < argc - 1; ++i) {
        if (strcmp(argv[i], "--mbox") == 0)
            archive = 1;
        else if (strcmp(argv[i], "--unquote") == 0)
            flags |= MOX_MBOX_UNQUOTE;
    }
    if (i != argc - 1) {
        fputs("usage: mox_py_walk [--mbox [--unquote]] FILE\n", stderr);
        return 2;
    }
    int fd = open(argv[i], O_RDONLY);
    if (fd < 0) {
        perror(argv[i]);
        return 1;
    }
    int status = 0;
    if (archive) {
        mox_mbox *box = mox_mbox_open_fd(fd, flags);
        mox_parser *p;
        while (box && (p = mox_mbox_next(box)) != NULL) {
            uint64_t length = 0;
            const char *envelope = mox_mbox_envelope(box, &length);
            printf("M %llu", (unsigned long long)mox_mbox_offset(box));
            field(envelope, length);
            fputc('\n', stdout);
            status |= walk(p);
            printf("S %llu\n", (unsigned long long)mox_mbox_message_end(box));
        }
        status |= !box || mox_mbox_failed(box);
        mox_mbox_free(box);
    } else {
        int32_t descriptor = fd;
        mox_parser *p = mox_begin(MOX_SRC_FD, &descriptor);
        if (p) {
            status = walk(p) | p->unfolder->reader->error;
            mox_end(p);
        } else {
            status = 1;
        }
    }
    close(fd);
    return fflush(stdout) == 0 ? status : 1;
}
