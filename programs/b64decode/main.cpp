// b64decode FILE: decodes a base64 text file to standard output.  Nothing is
// written unless the whole file decodes.
#include "common/line_input.h"

int main(int argc, char **argv)
{
    programs::Base64Lines codec;
    return programs::decode_file(argc, argv, codec);
}
