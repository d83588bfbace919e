#include "mimeextract/naming.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string_view>

#include "mimeextract/support.h"

namespace mimeextract {

namespace {

// File names longer than this are replaced: with a "-N" suffix they must
// still fit the 255 bytes most file systems allow.
constexpr size_t max_name = 200;

// Gives up on a name after this many taken "-N" variants.
constexpr unsigned max_suffix = 1000000;

// Decodes RFC 2047 encoded words in UTF-8 or US-ASCII; words in other
// charsets, and words that do not decode, stay as they are.
std::string decode_words(const std::string &text, const mox_base64_table *table)
{
    std::string result;
    size_t i = 0;
    size_t after_word = std::string::npos; // end of the last decoded word
    mox_buffer *buffer = mox_buffer_new();
    if (buffer == nullptr)
        return text;
    while (i < text.size()) {
        size_t start = text.find("=?", i);
        if (start == std::string::npos)
            break;
        size_t q1 = text.find('?', start + 2);
        size_t q2 = q1 == std::string::npos ? q1 : text.find('?', q1 + 1);
        size_t close = q2 == std::string::npos ? q2 : text.find("?=", q2 + 1);
        if (close == std::string::npos || q2 != q1 + 2) {
            result.append(text, i, start + 2 - i);
            i = start + 2;
            continue;
        }
        std::string charset = lower(std::string_view(text).substr(start + 2, q1 - start - 2));
        size_t star = charset.find('*'); // RFC 2231 language tag
        if (star != std::string::npos)
            charset.resize(star);
        char kind = text[q1 + 1];
        std::string payload = text.substr(q2 + 1, close - q2 - 1);
        bool known = charset == "utf-8" || charset == "us-ascii" || charset == "utf8";
        bool decoded = false;
        mox_buffer_clear(buffer);
        if (known && (kind == 'B' || kind == 'b')) {
            decoded = mox_base64_decode(table, buffer, payload.c_str()) == 1;
        } else if (known && (kind == 'Q' || kind == 'q')) {
            for (char &c : payload)
                if (c == '_')
                    c = ' ';
            decoded = mox_qp_decode(buffer, payload.c_str()) == 1;
        }
        // White space between two adjacent encoded words is dropped.
        std::string_view gap = std::string_view(text).substr(i, start - i);
        bool only_space = gap.find_first_not_of(" \t\r\n") == std::string_view::npos;
        if (!(decoded && after_word == i && only_space))
            result.append(gap);
        if (decoded) {
            result.append(buffer->data, static_cast<size_t>(buffer->length));
            after_word = close + 2;
        } else {
            result.append(text, start, close + 2 - start);
        }
        i = close + 2;
    }
    if (i < text.size())
        result.append(text, i, std::string::npos);
    mox_buffer_free(buffer);
    return result;
}

struct Extension {
    const char *type;
    const char *ext;
};

// Exact types first, then whole families ("text/" prefixes).
constexpr Extension extensions[] = {
    {"text/html", ".html"},
    {"text/calendar", ".ics"},
    {"text/csv", ".csv"},
    {"text/xml", ".xml"},
    {"text/", ".txt"},
    {"multipart/", ".txt"},
    {"message/rfc822", ".eml"},
    {"message/", ".txt"},
    {"image/jpeg", ".jpg"},
    {"image/png", ".png"},
    {"image/gif", ".gif"},
    {"image/tiff", ".tif"},
    {"image/svg+xml", ".svg"},
    {"application/pdf", ".pdf"},
    {"application/zip", ".zip"},
    {"application/json", ".json"},
    {"application/xml", ".xml"},
    {"application/postscript", ".ps"},
    {"application/pgp-signature", ".asc"},
    {"application/pkcs7-signature", ".p7s"},
    {"application/x-pkcs7-signature", ".p7s"},
    {"application/pkcs7-mime", ".p7m"},
    {"application/x-pkcs7-mime", ".p7m"},
    {"audio/mpeg", ".mp3"},
    {"video/mp4", ".mp4"},
};

std::string generated_name(unsigned index, const std::string &type)
{
    const char *ext = ".bin";
    for (const Extension &e : extensions) {
        size_t n = std::strlen(e.type);
        bool family = e.type[n - 1] == '/';
        if (family ? type.compare(0, n, e.type) == 0 : type == e.type) {
            ext = e.ext;
            break;
        }
    }
    return "part-" + std::to_string(index) + ext;
}

} // namespace

std::string safe_name(const std::string &given, unsigned index, const std::string &type,
                      const mox_base64_table *table)
{
    std::string name = decode_words(given, table);
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    bool usable = !name.empty() && name != "." && name != ".." && name[0] != '.' &&
                  name[0] != '-' && name.size() <= max_name;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            usable = false;
    return usable ? name : generated_name(index, type);
}

// Hands out names that are not taken yet: in DIR for files that are

int Namer::claim(const std::string &name, std::string &chosen)
{
    size_t dot = name.find_last_of('.');
    if (dot == 0 || dot == std::string::npos)
        dot = name.size();
    unsigned &next = next_suffix_[name];
    for (; next <= max_suffix; ++next) {
        chosen =
            next == 0 ? name : name.substr(0, dot) + "-" + std::to_string(next) + name.substr(dot);
        if (create_) {
            int fd = openat(
                dirfd_, chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ++next;
                return fd;
            }
            if (errno != EEXIST)
                return -1;
        } else {
            struct stat st;
            bool exists =
                dirfd_ >= 0 && fstatat(dirfd_, chosen.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (!exists && listed_.insert(chosen).second) {
                ++next;
                return -2;
            }
        }
    }
    errno = EEXIST;
    return -1;
}
bool extended_param(const mox_header *header, const std::string &key, std::string &out)
{
    std::map<unsigned, std::pair<bool, std::string>> sections; // n -> (encoded, text)
    const mox_param *p = header->params != nullptr ? header->params->next : nullptr;
    for (; p != nullptr; p = p->next) {
        if (p->name == nullptr || p->value == nullptr)
            continue;
        std::string_view n(p->name);
        if (n.size() <= key.size() || strncasecmp(p->name, key.c_str(), key.size()) != 0 ||
            n[key.size()] != '*')
            continue;
        std::string_view rest = n.substr(key.size() + 1);
        if (rest.empty()) {
            sections.clear();
            sections[0] = {true, p->value};
            break;
        }
        bool encoded = rest.back() == '*';
        if (encoded)
            rest.remove_suffix(1);
        if (rest.empty() || rest.size() > 3 ||
            rest.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        sections.emplace(static_cast<unsigned>(std::stoul(std::string(rest))),
                         std::make_pair(encoded, std::string(p->value)));
    }
    if (sections.count(0) == 0)
        return false;
    std::string decoded, written, charset;
    for (unsigned i = 0; sections.count(i) != 0; ++i) {
        const auto &[encoded, text] = sections[i];
        written += text;
        std::string_view t(text);
        if (encoded && i == 0) {
            size_t q1 = t.find('\'');
            size_t q2 = q1 == std::string_view::npos ? q1 : t.find('\'', q1 + 1);
            if (q2 != std::string_view::npos) {
                charset = lower(t.substr(0, q1));
                t.remove_prefix(q2 + 1);
            }
        }
        for (size_t k = 0; k < t.size(); ++k) {
            unsigned char c1 = k + 1 < t.size() ? static_cast<unsigned char>(t[k + 1]) : 0;
            unsigned char c2 = k + 2 < t.size() ? static_cast<unsigned char>(t[k + 2]) : 0;
            if (encoded && t[k] == '%' && is_hex(c1) && is_hex(c2)) {
                decoded += static_cast<char>(mox_qp_hex_pair(c1, c2));
                k += 2;
            } else {
                decoded += t[k];
            }
        }
    }
    bool known =
        charset.empty() || charset == "utf-8" || charset == "us-ascii" || charset == "utf8";
    out = known ? decoded : written;
    return true;
}

} // namespace mimeextract
