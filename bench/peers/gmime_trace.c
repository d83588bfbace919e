/* The mimetrace job done with GMime, for bench/compare.sh:
 *
 *   gmime_trace trace FILE         tagged trace of one message
 *   gmime_trace rebuild FILE...    each message parsed and written back
 *
 * The trace has the same shape as mimetrace's: HEADER, LINE (the preamble
 * or a single-part body), then MHEADER and MLINE for every part, nested
 * parts included, bodies left encoded. */
#include <fcntl.h>
#include <gmime/gmime.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Output goes through a plain buffer, as in mimetrace, so that the times
 * compare the parsers rather than stdio's per-call locking. */
static char out_buffer[1 << 16];
/* Bytes waiting in out_buffer; drain resets it to 0. */
static size_t out_used;

static void drain(void)
{
    fwrite(out_buffer, 1, out_used, stdout);
    out_used = 0;
}

static void put(const char *bytes, size_t n)
{
    /* When n doesn't fit in what remains, the buffer is written out first; data larger than the
       whole 64 KiB buffer then goes straight to stdout instead of being copied. */
    if (n > sizeof out_buffer - out_used) {
        drain();
        if (n > sizeof out_buffer) {
            fwrite(bytes, 1, n, stdout);
            return;
        }
    }
    memcpy(out_buffer + out_used, bytes, n);
    out_used += n;
}

/* Writes each line as "TAG:[text]" on its own output line; e.g. "a\r\nb" gives "TAG:[a]" and
   "TAG:[b]". */
static void tagged_lines(const char *tag, const char *data, size_t n)
{
    size_t tag_length = strlen(tag);
    while (n > 0) {
        const char *lf = memchr(data, '\n', n);
        size_t len = lf ? (size_t)(lf - data) : n;
        /* Drops one CR just before the LF, so CR LF and LF input give the same trace. */
        size_t text = len > 0 && data[len - 1] == '\r' ? len - 1 : len;
        put(tag, tag_length);
        put(":[", 2);
        put(data, text);
        put("]\n", 2);
        /* A last piece without LF is still written; input ending in LF brings n to 0 and adds no
           empty line. */
        if (!lf)
            break;
        data += len + 1;
        n -= len + 1;
    }
}

/* Writes each header in list order as "TAG:[Name: value]". */
static void headers(GMimeObject *object, const char *tag)
{
    GMimeHeaderList *list = g_mime_object_get_header_list(object);
    int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; i++) {
        GMimeHeader *header = g_mime_header_list_get_header_at(list, i);
        const char *name = g_mime_header_get_name(header);
        const char *value = g_mime_header_get_value(header);
        put(tag, strlen(tag));
        put(":[", 2);
        put(name, strlen(name));
        put(": ", 2);
        put(value, strlen(value));
        put("]\n", 2);
    }
}

static void body(GMimePart *part, const char *tag)
{
    GMimeDataWrapper *content = g_mime_part_get_content(part);
    if (!content)
        return;
    GMimeStream *stream = g_mime_data_wrapper_get_stream(content);
    /* Rewinds the stream so the whole body is read from its start. */
    g_mime_stream_reset(stream);
    GByteArray *bytes = g_byte_array_new();
    char chunk[65536];
    ssize_t got;
    /* Collects the whole body before tagging, so lines split across 64 KiB reads come out whole. */
    while ((got = g_mime_stream_read(stream, chunk, sizeof chunk)) > 0)
        g_byte_array_append(bytes, (const guint8 *)chunk, (guint)got);
    tagged_lines(tag, (const char *)bytes->data, bytes->len);
    g_byte_array_free(bytes, TRUE);
}

static void walk(GMimeObject *object, int top)
{
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        const char *prologue = g_mime_multipart_get_prologue(multipart);
        /* The preamble is written only for the top multipart, tagged LINE. */
        if (prologue && top)
            tagged_lines("LINE", prologue, strlen(prologue));
        /* A blank line separates the preamble from the first part, and the one in the loop follows
           each part. */
        put("\n", 1);
        int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; i++) {
            GMimeObject *child = g_mime_multipart_get_part(multipart, i);
            headers(child, "MHEADER");
            walk(child, 0);
            put("\n", 1);
        }
    } else if (GMIME_IS_PART(object)) {
        /* A single-part top body is tagged LINE; a part inside a multipart, MLINE. */
        body(GMIME_PART(object), top ? "LINE" : "MLINE");
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        /* For an embedded message, only its MIME body is walked, with the tags of a part. */
        GMimeMessage *message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (message)
            walk(g_mime_message_get_mime_part(message), 0);
    }
}

static GMimeMessage *parse(const char *path)
{
    int fd = open(path, O_RDONLY);
    /* Returns NULL when the file can't be opened; callers treat that as no message. */
    if (fd < 0)
        return NULL;
    GMimeStream *stream = g_mime_stream_fs_new(fd);
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *message = g_mime_parser_construct_message(parser, NULL);
    /* The references to the parser and stream are dropped once the message is built. */
    g_object_unref(parser);
    g_object_unref(stream);
    return message;
}

int main(int argc, char **argv)
{
    /* Needs a mode and at least one file, else exits with 2. */
    if (argc < 3)
        return 2;
    /* GMime must be initialised before any other GMime call. */
    g_mime_init();
    if (strcmp(argv[1], "trace") == 0) {
        GMimeMessage *message = parse(argv[2]);
        if (!message)
            return 1;
        /* Content-Type lives on the top part, not on the message. */
        headers(GMIME_OBJECT(message), "HEADER");
        headers(g_mime_message_get_mime_part(message), "HEADER");
        put("\n", 1);
        walk(g_mime_message_get_mime_part(message), 1);
        g_object_unref(message);
        /* Writes whatever the trace left in out_buffer. */
        drain();
    } else {
        GMimeStream *pipe = g_mime_stream_pipe_new(1);
        /* With owner set to FALSE, closing the pipe stream leaves descriptor 1 open. */
        g_mime_stream_pipe_set_owner(GMIME_STREAM_PIPE(pipe), FALSE);
        /* Buffers writes in blocks on top of the pipe to descriptor 1. */
        GMimeStream *out = g_mime_stream_buffer_new(pipe, GMIME_STREAM_BUFFER_BLOCK_WRITE);
        g_object_unref(pipe);
        for (int i = 2; i < argc; i++) {
            GMimeMessage *message = parse(argv[i]);
            /* Files that can't be opened or parsed are skipped without output. */
            if (!message)
                continue;
            printf("%s:\n", argv[i]);
            /* stdio is flushed before GMime writes to descriptor 1, so the file name comes out
               before its message. */
            fflush(stdout);
            g_mime_object_write_to_stream(GMIME_OBJECT(message), NULL, out);
            /* Flushing after each message puts its bytes out before the next name line. */
            g_mime_stream_flush(out);
            g_object_unref(message);
        }
        g_object_unref(out);
    }
    /* Flushes stdout in both modes before exiting with 0. */
    fflush(stdout);
    return 0;
}
