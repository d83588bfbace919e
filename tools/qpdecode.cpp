// qpdecode FILE: decodes a quoted-printable text file to standard output.
// Nothing is written unless the whole file decodes.
#include <fcntl.h>
#include <unistd.h>

#include "line_input.h"
#include "mox.h"

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0)
        return 1;
    mox_buffer *out = mox_buffer_new();
    if (out == nullptr) {
        close(fd);
        return 1;
    }
    tool::Input input = tool::for_each_line(
        fd, out, [out](const char *line) { return mox_qp_decode(out, line); });
    close(fd);
    int status = 1;
    if (input == tool::Input::undecodable)
        tool::say("Error decoding");
    else if (input == tool::Input::unreadable)
        tool::say("Error reading");
    else if (tool::write_all(1, out->data, out->length))
        status = 0;
    mox_buffer_free(out);
    return status;
}
