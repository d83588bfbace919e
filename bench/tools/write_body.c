/* write_body FILE [text]: one message whose body is FILE, made by the
 * library's writer and written to standard output: a text body with
 * "text", an attachment otherwise, the encoding chosen by the writer.  The
 * writer's own throughput and memory, without a program's checks around
 * it. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "mox.h"

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: write_body FILE [text]\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    int text = argc == 3 && strcmp(argv[2], "text") == 0;
    mox_writer *w = mox_writer_new_fd(1, MOX_WRITER_CRLF);
    int ok = w != NULL && mox_writer_addresses(w, "From", "ada@example.org") &&
             mox_writer_addresses(w, "To", "bob@example.org") &&
             mox_writer_text(w, "Subject", "body");
    if (ok && !text)
        ok = mox_writer_content_type(w, "application/octet-stream") &&
             mox_writer_disposition(w, "attachment", "body.bin");
    ok = ok && mox_writer_body_fd(w, fd, MOX_ENC_UNSET) && mox_writer_finish(w);
    if (!ok)
        fprintf(stderr, "write_body: writer error %d\n", w != NULL ? mox_writer_error(w) : -1);
    mox_writer_free(w);
    close(fd);
    return ok ? 0 : 1;
}
