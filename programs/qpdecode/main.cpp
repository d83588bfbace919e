// qpdecode FILE: decodes a quoted-printable text file to standard output.
// Nothing is written unless the whole file decodes.
#include "common/line_input.h"
#include "mox.h"

int main(int argc, char **argv)
{
    return programs::decode_file(
        argc, argv, [](mox_buffer *out, const char *line) { return mox_qp_decode(out, line); });
}
