// b64decode FILE: decodes a base64 text file to standard output.  Nothing is
// written unless the whole file decodes.
#include "common/line_input.h"
#include "mox.h"

int main(int argc, char **argv)
{
    mox_base64_table table;
    mox_base64_init(&table);
    return programs::decode_file(argc, argv, [&table](mox_buffer *out, const char *line) {
        return mox_base64_decode(&table, out, line);
    });
}
