/* How GMime 3 reads a message, in the line format of tests/writer_peers.py
 * (every string in hex, "-" for none):
 *   M SUBJECT X-CUSTOM        a message begins (its subject and X-Custom
 *                             field decoded)
 *   A FIELD NAME ADDRESS      a mailbox of its From, To or Cc (GROUP for a
 *                             group's name: G FIELD NAME)
 *   U TYPE                    a multipart
 *   R                         a message/rfc822 part (its message follows)
 *   L TYPE FILENAME CHARSET CONTENT   a leaf, its content transfer-decoded
 *
 *   writer_peer_gmime FILE
 */
#include <gmime/gmime.h>
#include <stdio.h>
#include <string.h>

static void hex(const char *s, size_t n)
{
    putchar(' ');
    if (!s) {
        putchar('-');
        return;
    }
    if (n == 0)
        fputs("=", stdout);
    for (size_t i = 0; i < n; ++i)
        printf("%02x", (unsigned char)s[i]);
}

static void hex_string(const char *s)
{
    hex(s, s ? strlen(s) : 0);
}

static void addresses(InternetAddressList *list, const char *field)
{
    if (!list)
        return;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress *a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(a)) {
            printf("G %s", field);
            hex_string(internet_address_get_name(a));
            putchar('\n');
            addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), field);
        } else {
            printf("A %s", field);
            hex_string(internet_address_get_name(a));
            hex_string(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
            putchar('\n');
        }
    }
}

static void entity(GMimeObject *object);

static void message(GMimeMessage *m)
{
    printf("M");
    hex_string(g_mime_message_get_subject(m));
    /* GMime hands out a header's value unfolded and decoded. */
    hex_string(g_mime_object_get_header(GMIME_OBJECT(m), "X-Custom"));
    putchar('\n');
    addresses(g_mime_message_get_from(m), "From");
    addresses(g_mime_message_get_to(m), "To");
    addresses(g_mime_message_get_cc(m), "Cc");
    if (g_mime_message_get_mime_part(m))
        entity(g_mime_message_get_mime_part(m));
}

static void entity(GMimeObject *object)
{
    GMimeContentType *type = g_mime_object_get_content_type(object);
    char *mime_type = g_mime_content_type_get_mime_type(type);
    if (GMIME_IS_MULTIPART(object)) {
        printf("U %s\n", mime_type);
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            entity(g_mime_multipart_get_part(multipart, i));
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        printf("R\n");
        GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner)
            message(inner);
    } else if (GMIME_IS_PART(object)) {
        GMimePart *part = GMIME_PART(object);
        printf("L %s", mime_type);
        hex_string(g_mime_part_get_filename(part));
        hex_string(g_mime_object_get_content_type_parameter(object, "charset"));
        GMimeStream *stream = g_mime_stream_mem_new();
        GMimeDataWrapper *content = g_mime_part_get_content(part);
        if (content)
            g_mime_data_wrapper_write_to_stream(content, stream);
        GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
        hex((const char *)bytes->data, bytes->len);
        putchar('\n');
        g_object_unref(stream);
    }
    g_free(mime_type);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: writer_peer_gmime FILE\n");
        return 2;
    }
    g_mime_init();
    GMimeStream *stream = g_mime_stream_file_open(argv[1], "rb", NULL);
    if (!stream) {
        fprintf(stderr, "writer_peer_gmime: cannot open %s\n", argv[1]);
        return 1;
    }
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *m = g_mime_parser_construct_message(parser, NULL);
    if (!m) {
        fprintf(stderr, "writer_peer_gmime: %s is no message\n", argv[1]);
        return 1;
    }
    message(m);
    g_object_unref(m);
    g_object_unref(parser);
    g_object_unref(stream);
    g_mime_shutdown();
    return 0;
}
