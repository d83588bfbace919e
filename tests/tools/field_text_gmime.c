/* What GMime 3 reads from the messages of the field text test: lines in the
 * form of their .want files ("<key><TAB><value in hex>..."), for
 * tests/field_text_peers.py to compare.  Built by that script when
 * pkg-config knows gmime-3.0.
 *
 *     field_text_gmime FILE.eml */
#include <fcntl.h>
#include <gmime/gmime.h>
#include <stdio.h>

/* Writes a tab, then each byte as two lowercase hex digits, so "ab" becomes "\t6162"; a null text
   prints as an empty field, just like an empty string. */
static void hex(const char *text)
{
    putchar('\t');
    for (const unsigned char *p = (const unsigned char *)(text ? text : ""); *p; ++p)
        printf("%02x", *p);
}

/* Prints one "to" line with three fields: the group name, the display name and the address; it is
   called only for addresses that are not groups. */
static void mailbox(const char *group, InternetAddress *address)
{
    fputs("to", stdout);
    hex(group);
    hex(internet_address_get_name(address));
    hex(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
    putchar('\n');
}

int main(int argc, char **argv)
{
    /* Exit status 2 means wrong usage; 1 means the file could not be opened or no message was
       parsed from it. */
    if (argc != 2)
        return 2;
    g_mime_init();
    GMimeStream *stream = g_mime_stream_fs_open(argv[1], O_RDONLY, 0, NULL);
    if (stream == NULL)
        return 1;
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *message = g_mime_parser_construct_message(parser, NULL);
    if (message == NULL)
        return 1;
    fputs("subject", stdout);
    hex(g_mime_message_get_subject(message));
    putchar('\n');

    InternetAddressList *from = g_mime_message_get_from(message);
    fputs("from", stdout);
    /* Only the first From address is printed; an empty list still gives a bare "from" line, and a
       group there gets an empty address field. */
    if (internet_address_list_length(from) > 0) {
        InternetAddress *a = internet_address_list_get_address(from, 0);
        hex(internet_address_get_name(a));
        hex(INTERNET_ADDRESS_IS_MAILBOX(a)
                ? internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))
                : "");
    }
    putchar('\n');

    InternetAddressList *to = g_mime_message_get_to(message);
    for (int i = 0; i < internet_address_list_length(to); i++) {
        InternetAddress *a = internet_address_list_get_address(to, i);
        /* Each group member gets its own line carrying the group's name, while a lone mailbox gets
           an empty group field. */
        if (INTERNET_ADDRESS_IS_GROUP(a)) {
            InternetAddressList *members =
                internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a));
            for (int k = 0; k < internet_address_list_length(members); k++)
                mailbox(internet_address_get_name(a),
                        internet_address_list_get_address(members, k));
        } else {
            mailbox("", a);
        }
    }

    GMimeObject *part = g_mime_message_get_mime_part(message);
    fputs("filename", stdout);
    /* The file name is read only when the top-level object is a single leaf part; for a multipart
       the field is empty. */
    hex(part != NULL && GMIME_IS_PART(part) ? g_mime_part_get_filename(GMIME_PART(part)) : NULL);
    fputs("\nname", stdout);
    hex(part != NULL ? g_mime_object_get_content_type_parameter(part, "name") : NULL);
    putchar('\n');
    /* The objects are released in the reverse order of their creation. */
    g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
    return 0;
}
