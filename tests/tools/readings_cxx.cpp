// The C++ reading of one message for tests/readings_agreement.py, in the
// format of readings_c (see there): one JSON object per entity, the message
// first, then each part of mox::parser::parts().
//
//     readings_cxx FILE
//
// Keys: index (part::number()), id, multipart (media_type() is multipart/*),
// type (media_type()), name (file_name()), charset (charset()),
// disposition (disposition_name()), size (the bytes of decoded() added up,
// for a leaf), subject (the message's last Subject, its unfolded_value()
// read by decode_words with the charset of the first text/plain or
// text/html entity whose charset() is other than us-ascii).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <strings.h>

#include "mox.hpp"

namespace {

std::string json_string(std::optional<std::string_view> s)
{
    if (!s)
        return "null";
    std::string out = "\"";
    for (char ch : *s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::optional<std::string_view> view(std::optional<mox::cstring_view> s)
{
    return s ? std::optional<std::string_view>(std::string_view(*s)) : std::nullopt;
}

bool is_multipart(std::optional<mox::cstring_view> type)
{
    return type && std::string_view(*type).starts_with("multipart/");
}

template <class Entity> std::string fields(const Entity &e, std::size_t index)
{
    std::string out = "{\"index\": " + std::to_string(index);
    out += ", \"multipart\": " + std::string(is_multipart(e.media_type()) ? "true" : "false");
    out += ", \"id\": " + json_string(view(e.part_id()));
    out += ", \"type\": " + json_string(view(e.media_type()));
    out += ", \"name\": " + json_string(view(e.file_name()));
    out += ", \"charset\": " + json_string(view(e.charset()));
    out += ", \"disposition\": " + json_string(view(e.disposition_name()));
    return out;
}

// Notes the charset raw header text is read in: the first text entity's
// that names one.
template <class Entity> void note_charset(const Entity &e, std::string &charset)
{
    const std::optional<std::string_view> type = view(e.media_type());
    const std::optional<std::string_view> named = view(e.charset());
    if (charset.empty() && type && (*type == "text/plain" || *type == "text/html") && named &&
        *named != "us-ascii")
        charset = *named;
}

template <class Content> std::string size_of(Content &&content)
{
    std::uint64_t size = 0;
    for (std::string_view chunk : content)
        size += chunk.size();
    return ", \"size\": " +
           std::to_string(content.complete() ? static_cast<std::int64_t>(size) : -1);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: readings_cxx FILE\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::perror(argv[1]);
        return 2;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string message = bytes.str();

    auto opened = mox::parser::from_memory(message);
    if (!opened) {
        std::fputs("readings_cxx: the parser could not be begun\n", stderr);
        return 1;
    }
    mox::parser &p = *opened;
    p.read_uuencoded();
    // The Subject as written, decoded once the parts have told the charset.
    std::optional<std::string> value;
    for (mox::header h : p.headers()) {
        std::optional<mox::cstring_view> name = h.name();
        if (name && std::string_view(*name).size() == 7 &&
            strncasecmp(std::string_view(*name).data(), "subject", 7) == 0) {
            std::optional<mox::cstring_view> unfolded = h.unfolded_value();
            value = unfolded ? std::optional<std::string>(std::string(*unfolded)) : std::nullopt;
        }
    }
    std::string charset;
    std::string line = fields(p, 0);
    note_charset(p, charset);
    if (!is_multipart(p.media_type()))
        line += size_of(p.decoded());
    std::string parts;
    for (const mox::part &part : p.parts()) {
        for (mox::header h : part.headers())
            (void)h;
        parts += fields(part, part.number());
        if (const std::optional<std::size_t> text = part.within())
            parts += ", \"within\": " + std::to_string(*text) +
                     ", \"uuencoded\": " + (part.is_uuencoded() ? "true" : "false");
        note_charset(part, charset);
        if (!is_multipart(part.media_type()))
            parts += size_of(part.decoded());
        parts += "}\n";
    }
    std::optional<std::string> subject;
    if (value) {
        auto decoded = mox::decode_words(*value, charset);
        subject = decoded ? std::optional<std::string>(decoded->to_string()) : std::nullopt;
    }
    line += ", \"subject\": " + json_string(subject) + "}";
    std::puts(line.c_str());
    std::fputs(parts.c_str(), stdout);
    return p.failed() ? 1 : 0;
}
