// File names decoded when asked for, from the header lines the parser and
// the message model keep: one reading for both.
#include <cstdlib>
#include <cstring>

#include "base/internal.h"
#include "decode/names.h"
#include "mox.h"

namespace mox_internal {

namespace {

char *decode_from_line(const char *line, const char *name)
{
    if (line == nullptr)
        return nullptr;
    mox_header *header = mox_header_parse(line);
    if (header == nullptr)
        return nullptr;
    char *value = decode_name_parameter(header, name);
    mox_header_free(header);
    return value;
}

} // namespace

char *decode_name_parameter(const mox_header *header, const char *name)
{
    char *value = mox_param_decode(header, name, nullptr, nullptr);
    if (value != nullptr && !has_parameter(header, name, true) &&
        std::strstr(value, "=?") != nullptr) {
        char *words = mox_decode_words(value, std::strlen(value), nullptr, nullptr);
        std::free(value);
        value = words;
    }
    if (value != nullptr && value[0] == '\0') {
        std::free(value); // an empty name is no name
        value = nullptr;
    }
    return value;
}

char *decode_file_name(const char *filename_line, const char *name_line)
{
    char *value = decode_from_line(filename_line, "filename");
    return value != nullptr ? value : decode_from_line(name_line, "name");
}

} // namespace mox_internal

namespace {

const char *file_name(char **cache, uint8_t *done, const char *filename_line, const char *name_line)
{
    if (!*done) {
        *cache = mox_internal::decode_file_name(filename_line, name_line);
        *done = 1;
    }
    return *cache;
}

} // namespace

extern "C" const char *mox_part_file_name(const mox_parser *parser)
{
    if (parser == nullptr || parser->part == nullptr)
        return nullptr;
    // Decoded on the first request and kept with the part's own fields.
    mox_part *part = parser->part;
    return file_name(&part->file_name, &part->file_name_done, part->filename_line, part->name_line);
}

extern "C" const char *mox_message_file_name(const mox_parser *parser)
{
    if (parser == nullptr)
        return nullptr;
    auto *p = const_cast<mox_parser *>(parser);
    return file_name(&p->message_file_name,
                     &p->message_file_name_done,
                     p->message_filename_line,
                     p->message_name_line);
}
