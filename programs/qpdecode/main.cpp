// qpdecode FILE: decodes a quoted-printable text file to standard output.
// Nothing is written unless the whole file decodes.
#include "common/line_input.h"

int main(int argc, char **argv)
{
    programs::QpLines codec;
    return programs::decode_file(argc, argv, codec);
}
