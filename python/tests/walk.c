/*
 * The C side of the Python walk test: prints every item the C interface
 * hands out for a message (or every message of an archive), in pull order,
 * in a form the test rebuilds from the Python objects byte for byte.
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

static void header(const char *tag, const mox_header *h)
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

static void line(const char *tag, mox_parser *p, const char *text)
{
    fputs(tag, stdout);
    field(text, mox_line_length(p));
    fputc('\n', stdout);
}

static void walk(mox_parser *p)
{
    const mox_header *h;
    const char *text;
    while ((h = mox_next_header(p)) != NULL)
        header("H", h);
    printf("T %d", (int)p->content_type);
    str(p->content_type_value);
    fputc('\n', stdout);
    while ((text = mox_next_line(p)) != NULL)
        line("L", p, text);
    while (!mox_is_eof(p) && (p->content_type & MOX_CT_MULTIPART) && mox_part_begin(p)) {
        puts("B");
        while ((h = mox_part_next_header(p)) != NULL)
            header("h", h);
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
        while ((text = mox_part_next_line(p)) != NULL)
            line("l", p, text);
        printf("E %d", (int)p->part->depth);
        str(p->part->boundary_line);
        fputc('\n', stdout);
    }
    printf("Z %d\n", mox_is_eof(p));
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
            walk(p);
            printf("S %llu\n", (unsigned long long)mox_mbox_message_end(box));
        }
        status = !box || mox_mbox_failed(box);
        mox_mbox_free(box);
    } else {
        int32_t descriptor = fd;
        mox_parser *p = mox_begin(MOX_SRC_FD, &descriptor);
        if (p) {
            walk(p);
            status = p->unfolder->reader->error;
            mox_end(p);
        } else {
            status = 1;
        }
    }
    close(fd);
    return fflush(stdout) == 0 ? status : 1;
}
