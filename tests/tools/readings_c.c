/*
 * The C readings of one message for tests/readings_agreement.py: one JSON
 * object per entity (the message, then each part) on its own line.
 *
 *     readings_c parser FILE        the parser's own part walk, with the
 *                                   lenient reading the model asks for
 *     readings_c model FILE         the message model (mox_walk)
 *     readings_c model --mbox FILE  the model over the message the archive
 *                                   reader takes from FILE (what mimejson
 *                                   reads)
 *
 * Keys (a key a reading does not have is left out; null: the reading says
 * there is none):
 *   index        0 for the message, then 1, 2, ... in the reading's order
 *   parent       the index of the enclosing multipart, -1 for the message
 *                (model)
 *   id           the part id (model)
 *   start        parser: offset in FILE where the part begins (after the
 *                line that ended the part before)
 *   body         offset in FILE where the body begins (after the header
 *                block): the parser's and the model's entities are paired
 *                by it (not with --mbox)
 *   multipart    the entity is read as a multipart
 *   within, uuencoded  model: a piece of a text part cut at the files
 *                uuencoded in it (MOX_WALK_UUENCODED), and whether it is
 *                such a file (else the text after one)
 *   type         model: media type; parser: the Content-Type value as
 *                written (null without one)
 *   name         the decoded file name
 *   charset      model: mox_walk_charset; parser: as written
 *   charset_param  model: the charset parameter decoded (mox_walk_param)
 *   disposition  model: the token; parser: the code's name (none, inline,
 *                attachment, form-data); the parser has none for the
 *                message
 *   disposition_code  model: the name of the entity's code
 *   size         decoded bytes of a leaf (body reader, CR LF as is); the
 *                parser's lines are fed to a body reader begun from its
 *                own fields
 *   size_lf      model: the same with quoted-printable hard breaks as LF
 *   subject      model, message only: the last Subject, unfolded as RFC
 *                5322 2.2.3 says and RFC 2047 words decoded, raw 8-bit text
 *                in the charset of the first text/plain or text/html entity
 *                whose charset is other than us-ascii (mox_decode_header_text)
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "mox.h"

static const char *data;
static uint64_t data_length;
static int through_archive; /* the parser reads what the archive reader hands it */

static void json_string(const char *s, size_t n)
{
    putchar('"');
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)s[i];
        if (c == '"' || c == '\\')
            printf("\\%c", c);
        else if (c < 0x20 || c == 0x7f)
            printf("\\u%04x", c);
        else
            putchar(c);
    }
    putchar('"');
}

static void key(const char *name)
{
    printf(", \"%s\": ", name);
}

static void text_field(const char *name, const char *s)
{
    key(name);
    if (s)
        json_string(s, strlen(s));
    else
        fputs("null", stdout);
}

/* Where the parser's line reader stands in FILE. */
static uint64_t position(const mox_parser *p)
{
    const mox_line_reader *r = p->unfolder->reader;
    return r->cursor ? (uint64_t)(r->cursor - data) : data_length;
}

static const char *disposition_name(int32_t code)
{
    switch (code) {
    case MOX_DISP_NONE:
        return "none";
    case MOX_DISP_INLINE:
        return "inline";
    case MOX_DISP_ATTACHMENT:
        return "attachment";
    case MOX_DISP_FORMDATA:
        return "form-data";
    default:
        return "?";
    }
}

/* ---- The parser's own walk ---- */

/* Feeds the parser's lines of the current body (top level or part) to a
 * body reader; the size, or -1 when memory ran out. */
static int64_t parser_body_size(mox_parser *p, mox_body_reader *r, int top, int32_t encoding,
                                int keeps_last_break)
{
    if (!mox_body_reader_begin(r, encoding, MOX_BODY_BYTES, NULL, MOX_LINES_ASIS, keeps_last_break))
        return -1;
    const char *line;
    while ((line = top ? mox_next_line(p) : mox_part_next_line(p)) != NULL)
        mox_body_reader_line(r, line, (size_t)mox_line_length(p), mox_line_eol(p));
    mox_body_reader_end(r);
    return (int64_t)mox_body_reader_size(r);
}

static int parser_reading(mox_parser *p)
{
    mox_body_reader *r = mox_body_reader_new(NULL, NULL);
    if (!r)
        return 0;
    while (mox_next_header(p) != NULL)
        ;
    const int multipart = (p->content_type & MOX_CT_MULTIPART) != 0;
    printf("{\"index\": 0, \"body\": %llu, \"multipart\": %s",
           (unsigned long long)position(p),
           multipart ? "true" : "false");
    text_field("type", p->content_type_value);
    text_field("name", mox_message_file_name(p));
    text_field("charset", mox_message_charset(p));
    const int64_t size = parser_body_size(p, r, 1, mox_message_encoding(p), !multipart);
    if (!multipart)
        printf(", \"size\": %lld", (long long)size);
    puts("}");

    int index = 0;
    while (!mox_is_eof(p) && (p->content_type & MOX_CT_MULTIPART) && mox_part_begin(p)) {
        const uint64_t start = position(p);
        while (mox_part_next_header(p) != NULL)
            ;
        const mox_part *part = p->part;
        const int leaf = !(part->content_type & MOX_CT_MULTIPART);
        printf("{\"index\": %d, \"start\": %llu, \"body\": %llu, \"multipart\": %s",
               ++index,
               (unsigned long long)start,
               (unsigned long long)position(p),
               leaf ? "false" : "true");
        text_field("type", part->content_type_value);
        text_field("name", mox_part_file_name(p));
        text_field("charset", mox_part_charset(p));
        text_field("disposition", disposition_name(part->disposition));
        /* The body is read for a multipart too (its preamble), so that the
         * walk goes on as it would. */
        const int64_t part_size = parser_body_size(p, r, 0, part->encoding, 0);
        if (leaf)
            printf(", \"size\": %lld", (long long)part_size);
        puts("}");
    }
    mox_body_reader_free(r);
    return 1;
}

/* ---- The message model ---- */

/* The charset raw header text is read in, found by the first walk. */
static char header_charset[64];

static void note_header_charset(const mox_entity *e, const char *charset)
{
    if (header_charset[0] || !charset || strcmp(charset, "us-ascii") == 0 || !e->media_type ||
        (strcmp(e->media_type, "text/plain") != 0 && strcmp(e->media_type, "text/html") != 0))
        return;
    if (strlen(charset) < sizeof header_charset)
        strcpy(header_charset, charset);
}

static char *decoded_subject(mox_walk *w)
{
    size_t n = 0;
    const char *value = mox_walk_header_value(w, &n);
    if (!value)
        return NULL;
    return mox_decode_header_text(value, n, header_charset, NULL, NULL);
}

/* Walks the message of p reading each leaf's body with `lines`.  Without
 * print, keeps the sizes in *sizes (*count of them); with print, prints
 * each entity, with the size kept for it by an earlier walk as size_lf. */
static int model_walk(mox_parser *p, int lines, int64_t **sizes, size_t *count, int print)
{
    mox_walk *w = mox_walk_new(p);
    mox_body_reader *r = mox_body_reader_new(NULL, NULL);
    if (!w || !r) {
        mox_walk_free(w);
        mox_body_reader_free(r);
        return 0;
    }
    mox_walk_set_flags(w, MOX_WALK_UUENCODED);
    size_t n = 0;
    const mox_entity *e;
    while ((e = mox_walk_next(w)) != NULL) {
        char *subject = NULL;
        const mox_header *h;
        while ((h = mox_walk_next_header(w)) != NULL)
            if (e->index == 0 && h->name && strcasecmp(h->name, "Subject") == 0) {
                free(subject);
                subject = decoded_subject(w);
            }
        const uint64_t body = position(p);
        const char *name = mox_walk_file_name(w);
        const char *charset = mox_walk_charset(w);
        note_header_charset(e, charset);
        char *charset_param = mox_walk_param(w, "content-type", "charset", NULL, NULL);
        int64_t size = -1;
        if (!e->multipart && mox_walk_read_body(w, r, MOX_BODY_BYTES, lines))
            size = (int64_t)mox_body_reader_size(r);
        if (!print) {
            int64_t *grown = realloc(*sizes, (n + 1) * sizeof **sizes);
            if (!grown) {
                free(subject);
                free(charset_param);
                break;
            }
            *sizes = grown;
            (*sizes)[n] = size;
        } else {
            printf("{\"index\": %d, \"parent\": %d", (int)e->index, (int)e->parent);
            if (!through_archive)
                printf(", \"body\": %llu", (unsigned long long)body);
            printf(", \"multipart\": %s", e->multipart ? "true" : "false");
            if (e->within >= 0)
                printf(", \"within\": %d, \"uuencoded\": %s",
                       (int)e->within,
                       e->uuencoded ? "true" : "false");
            text_field("id", e->part_id);
            text_field("type", e->media_type);
            text_field("name", name);
            text_field("charset", charset);
            text_field("charset_param", charset_param);
            text_field("disposition", e->disposition_name);
            text_field("disposition_code", disposition_name(e->disposition));
            if (!e->multipart) {
                printf(", \"size\": %lld", (long long)size);
                if (*sizes && n < *count)
                    printf(", \"size_lf\": %lld", (long long)(*sizes)[n]);
            }
            if (e->index == 0)
                text_field("subject", subject);
            puts("}");
        }
        free(subject);
        free(charset_param);
        ++n;
    }
    if (!print)
        *count = n;
    const int ok = !mox_walk_failed(w);
    mox_walk_free(w);
    mox_body_reader_free(r);
    return ok;
}

/* The parser over FILE, or over the first message the archive reader
 * takes from it; *box holds the archive. */
static mox_parser *open_parser(int mbox, mox_block *block, mox_mbox **box)
{
    *box = NULL;
    if (!mbox)
        return mox_begin(MOX_SRC_BUFFER, block);
    *box = mox_mbox_open_memory(data, data_length, 0);
    return *box ? mox_mbox_next(*box) : NULL;
}

static void close_parser(mox_parser *p, mox_mbox *box)
{
    if (box)
        mox_mbox_free(box);
    else if (p)
        mox_end(p);
}

static int model_reading(int mbox, mox_block *block)
{
    int64_t *sizes_lf = NULL;
    size_t count = 0;
    mox_mbox *box;
    mox_parser *p = open_parser(mbox, block, &box);
    int ok = p && model_walk(p, MOX_LINES_LF, &sizes_lf, &count, 0);
    close_parser(p, box);
    if (ok) {
        p = open_parser(mbox, block, &box);
        ok = p && model_walk(p, MOX_LINES_ASIS, &sizes_lf, &count, 1);
        close_parser(p, box);
    }
    free(sizes_lf);
    return ok;
}

static char *read_file(const char *path, uint64_t *length)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return NULL;
    size_t size = 0, capacity = 65536;
    char *bytes = malloc(capacity + 1);
    size_t got;
    while (bytes && (got = fread(bytes + size, 1, capacity - size, f)) > 0) {
        size += got;
        if (size == capacity) {
            char *grown = realloc(bytes, 2 * capacity + 1);
            if (!grown) {
                free(bytes);
                bytes = NULL;
                break;
            }
            bytes = grown;
            capacity *= 2;
        }
    }
    fclose(f);
    if (bytes) {
        bytes[size] = '\0';
        *length = size;
    }
    return bytes;
}

int main(int argc, char **argv)
{
    const int mbox = argc == 4 && strcmp(argv[2], "--mbox") == 0;
    if ((argc != 3 && !mbox) || (strcmp(argv[1], "parser") != 0 && strcmp(argv[1], "model") != 0) ||
        (mbox && strcmp(argv[1], "model") != 0)) {
        fputs("usage: readings_c parser FILE | readings_c model [--mbox] FILE\n", stderr);
        return 2;
    }
    const char *path = argv[argc - 1];
    char *bytes = read_file(path, &data_length);
    if (!bytes) {
        perror(path);
        return 2;
    }
    if (data_length == 0) {
        fprintf(stderr, "%s: empty file\n", path);
        free(bytes);
        return 2;
    }
    data = bytes;
    through_archive = mbox;
    mox_block block = {bytes, data_length};
    int ok;
    if (strcmp(argv[1], "parser") == 0) {
        mox_parser *p = mox_begin(MOX_SRC_BUFFER, &block);
        /* As the model reads broken mail. */
        mox_set_lenient(p, MOX_LENIENT_ALL);
        ok = p && parser_reading(p);
        if (p)
            mox_end(p);
    } else {
        ok = model_reading(mbox, &block);
    }
    free(bytes);
    if (!ok) {
        fputs("readings_c: memory ran out\n", stderr);
        return 1;
    }
    return 0;
}
