/* gmime_parts FILE: how GMime 3 reads a message, for tests/compose_peers.py.
 * Prints tab-separated lines:
 *   header NAME VALUE          Subject decoded, From/To/Cc as "name <addr>, ..."
 * (tabs, line breaks and backslashes in names and values escaped as \t, \n,
 * \r and \\)
 *   part DEPTH TYPE CHARSET FILENAME DISPOSITION SIZE SHA256
 * for every part in order (multiparts too, with their size and hash "-"),
 * the leaves' sizes and SHA-256 those of their transfer-decoded bytes.
 * Build: cc gmime_parts.c $(pkg-config --cflags --libs gmime-3.0) */
#include <fcntl.h>
#include <gmime/gmime.h>
#include <stdio.h>
#include <string.h>

static const char *or_dash(const char *s)
{
    return s != NULL && *s != '\0' ? s : "-";
}

/* A value with its tabs, line breaks and backslashes escaped, so that every
 * line keeps its fields. */
static void put_escaped(const char *s)
{
    for (; *s != '\0'; s++) {
        if (*s == '\t')
            fputs("\\t", stdout);
        else if (*s == '\n')
            fputs("\\n", stdout);
        else if (*s == '\r')
            fputs("\\r", stdout);
        else if (*s == '\\')
            fputs("\\\\", stdout);
        else
            putchar(*s);
    }
}

static void print_addresses(GMimeMessage *message, GMimeAddressType type, const char *name)
{
    InternetAddressList *list = g_mime_message_get_addresses(message, type);
    int n = list != NULL ? internet_address_list_length(list) : 0;
    if (n == 0)
        return;
    printf("header\t%s\t", name);
    for (int i = 0; i < n; i++) {
        InternetAddress *address = internet_address_list_get_address(list, i);
        const char *display = internet_address_get_name(address);
        if (i > 0)
            fputs(", ", stdout);
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            const char *addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
            if (display != NULL && *display != '\0') {
                put_escaped(display);
                printf(" <%s>", addr);
            } else {
                put_escaped(addr);
            }
        } else {
            printf("%s:;", or_dash(display));
        }
    }
    putchar('\n');
}

static void print_part(GMimeObject *object, int depth)
{
    GMimeContentType *type = g_mime_object_get_content_type(object);
    const char *charset = g_mime_content_type_get_parameter(type, "charset");
    printf("part\t%d\t%s/%s\t%s\t",
           depth,
           g_mime_content_type_get_media_type(type),
           g_mime_content_type_get_media_subtype(type),
           or_dash(charset));
    if (GMIME_IS_MULTIPART(object)) {
        printf("-\t-\t-\t-\n");
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        int n = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < n; i++)
            print_part(g_mime_multipart_get_part(multipart, i), depth + 1);
        return;
    }
    const char *disposition = g_mime_object_get_disposition(object);
    if (GMIME_IS_MESSAGE_PART(object)) {
        printf("-\t%s\t-\t-\n", or_dash(disposition));
        return;
    }
    GMimePart *part = GMIME_PART(object);
    const char *filename = g_mime_part_get_filename(part);
    GMimeStream *memory = g_mime_stream_mem_new();
    GMimeDataWrapper *content = g_mime_part_get_content(part);
    if (content != NULL)
        g_mime_data_wrapper_write_to_stream(content, memory);
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory));
    gchar *sha = g_compute_checksum_for_data(G_CHECKSUM_SHA256, bytes->data, bytes->len);
    put_escaped(or_dash(filename));
    printf("\t%s\t%u\t%s\n", or_dash(disposition), bytes->len, sha);
    g_free(sha);
    g_object_unref(memory);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: gmime_parts FILE\n");
        return 2;
    }
    g_mime_init();
    GMimeStream *stream = g_mime_stream_fs_open(argv[1], O_RDONLY, 0, NULL);
    if (stream == NULL) {
        fprintf(stderr, "gmime_parts: cannot open %s\n", argv[1]);
        return 1;
    }
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *message = g_mime_parser_construct_message(parser, NULL);
    if (message == NULL) {
        fprintf(stderr, "gmime_parts: no message in %s\n", argv[1]);
        return 1;
    }
    print_addresses(message, GMIME_ADDRESS_TYPE_FROM, "From");
    print_addresses(message, GMIME_ADDRESS_TYPE_TO, "To");
    print_addresses(message, GMIME_ADDRESS_TYPE_CC, "Cc");
    fputs("header\tSubject\t", stdout);
    put_escaped(or_dash(g_mime_message_get_subject(message)));
    putchar('\n');
    print_part(g_mime_message_get_mime_part(message), 0);
    g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
    return 0;
}
