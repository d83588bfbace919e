/*
 * parts: list the parts of a mail message with libmox's C interface.
 *
 *     parts [FILE]        (standard input without FILE)
 *
 * One line per part, tab-separated: number, content type ("-" without
 * one), transfer encoding, file name ("-" without one) and the size of the
 * body after decoding its transfer encoding, each line end counted as one
 * byte.  A message that is not multipart is listed as one part.  Nested
 * multiparts are listed in the order the parser walks them.
 *
 * Build against an installed libmox:
 *     cc parts.c $(pkg-config --cflags --libs --static mox) -o parts
 * or with CMake: find_package(mox) and link mox::mox (see CMakeLists.txt).
 */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <mox.h>

static const char *encoding_name(int32_t code)
{
    switch (code) {
    case MOX_ENC_UNSET:
        return "unset";
    case MOX_ENC_BASE64:
        return "base64";
    case MOX_ENC_7BIT:
        return "7bit";
    case MOX_ENC_8BIT:
        return "8bit";
    case MOX_ENC_QP:
        return "quoted-printable";
    case MOX_ENC_BINARY:
        return "binary";
    default:
        return "other";
    }
}

static const char *main_value(const mox_header *header)
{
    return header->params && header->params->next ? header->params->next->value : NULL;
}

/* Counts the decoded bytes of a body, one line at a time. */
struct sizer {
    mox_base64_table base64;
    mox_buffer *line; /* a quoted-printable line with its line end put back */
    mox_buffer *out;  /* the bytes decoded from one line */
    uint64_t size;
};

static void count_line(struct sizer *s, int32_t encoding, const char *line, uint64_t length)
{
    mox_buffer_clear(s->out);
    switch (encoding) {
    case MOX_ENC_BASE64:
        /* A line that ends inside a group still counts its whole groups. */
        mox_base64_decode(&s->base64, s->out, line);
        s->size += s->out->length;
        break;
    case MOX_ENC_QP:
        /* The parser hands lines out without their LF; the decoder needs it
         * to tell a soft line break from a cut-off escape. */
        mox_buffer_clear(s->line);
        if (mox_buffer_append(s->line, line, length) && mox_buffer_append(s->line, "\n", 1))
            mox_qp_decode(s->out, s->line->data);
        s->size += s->out->length;
        break;
    default:
        s->size += length + 1;
        break;
    }
}

static void print_part(int number, const char *type, int32_t encoding, const char *name,
                       uint64_t size)
{
    printf("%d\t%s\t%s\t%s\t%llu\n",
           number,
           type ? type : "-",
           encoding_name(encoding),
           name ? name : "-",
           (unsigned long long)size);
}

int main(int argc, char **argv)
{
    int fd = 0;
    if (argc > 1 && (fd = open(argv[1], O_RDONLY)) < 0) {
        fprintf(stderr, "parts: cannot open %s\n", argv[1]);
        return 1;
    }
    int32_t descriptor = fd;
    mox_parser *p = mox_begin(MOX_SRC_FD, &descriptor);
    struct sizer s;
    s.line = mox_buffer_new();
    s.out = mox_buffer_new();
    if (p == NULL || s.line == NULL || s.out == NULL) {
        fprintf(stderr, "parts: out of memory\n");
        return 1;
    }
    mox_base64_init(&s.base64);

    /* The parser tracks the top-level content type; the encoding and file
     * name of a message that is not multipart come from its headers. */
    int32_t encoding = MOX_ENC_UNSET;
    char *name = NULL;
    for (mox_header *h; (h = mox_next_header(p)) != NULL;) {
        if (h->name == NULL || h->value == NULL)
            continue;
        if (strcasecmp(h->name, "Content-Transfer-Encoding") == 0) {
            const char *value = main_value(h);
            encoding = value ? mox_content_code(value, MOX_TABLE_ENCODING) : MOX_ENC_UNSET;
        } else if (name == NULL && (strcasecmp(h->name, "Content-Type") == 0 ||
                                    strcasecmp(h->name, "Content-Disposition") == 0)) {
            const char *key = strcasecmp(h->name, "Content-Type") == 0 ? "name" : "filename";
            const char *value = mox_param_lookup(h, key);
            if (value != NULL)
                name = mox_strdup(value);
        }
    }

    int multipart = (p->content_type & MOX_CT_MULTIPART) != 0;
    s.size = 0;
    for (char *line; (line = mox_next_line(p)) != NULL;)
        count_line(&s, encoding, line, mox_line_length(p));
    if (!multipart)
        print_part(1, p->content_type_value, encoding, name, s.size);
    free(name);

    int number = 0;
    while (multipart && !mox_is_eof(p) && mox_part_begin(p)) {
        while (mox_part_next_header(p) != NULL) {
        }
        s.size = 0;
        for (char *line; (line = mox_part_next_line(p)) != NULL;)
            count_line(&s, p->part->encoding, line, mox_line_length(p));
        print_part(
            ++number, p->part->content_type_value, p->part->encoding, p->part->filename, s.size);
    }

    int status = p->unfolder->reader->error ? 1 : 0;
    mox_end(p);
    mox_buffer_free(s.line);
    mox_buffer_free(s.out);
    if (fflush(stdout) != 0)
        status = 1;
    return status;
}
