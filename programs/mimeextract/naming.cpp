#include "mimeextract/naming.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

namespace mimeextract {

namespace {

// Gives up on a name after this many taken "-N" variants.
constexpr unsigned max_suffix = 1000000;

// Characters that change how the text around them is shown without being
// seen themselves: the bidirectional controls, with which
// "invoice<U+202E>gpj.exe" shows as "invoiceexe.jpg", and the zero-width
// characters, with which two different names look the same.
constexpr bool invisible(uint32_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
           c == 0x200F || c == 0x061C || (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF;
}

// C0, DEL and C1.
constexpr bool control(uint32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Length of the well-formed UTF-8 sequence at s[0..n) (RFC 3629: no
// overlong forms, no surrogates, nothing beyond U+10FFFF) and its code
// point; 0 when the bytes there are not one.
size_t utf8_char(const unsigned char *s, size_t n, uint32_t &c)
{
    unsigned char b = s[0];
    if (b < 0x80) {
        c = b;
        return 1;
    }
    size_t len;
    uint32_t min;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        min = 0x80;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        min = 0x800;
        c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        min = 0x10000;
        c = b & 0x07;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        c = c << 6 | (s[i] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return len;
}

void drop_trailing_dots_and_spaces(std::string &name)
{
    while (!name.empty() && (name.back() == '.' || name.back() == ' '))
        name.pop_back();
}

// Start of the UTF-8 character holding byte `at` of a valid UTF-8 text.
size_t char_start(const std::string &text, size_t at)
{
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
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

std::string shown_name(std::string_view given)
{
    // Characters first, so that nothing removed here can hide a path
    // separator or a leading dot from the checks after it.
    std::string name;
    name.reserve(given.size());
    auto p = reinterpret_cast<const unsigned char *>(given.data());
    size_t n = given.size();
    for (size_t i = 0; i < n;) {
        uint32_t c = 0;
        size_t len = utf8_char(p + i, n - i, c);
        if (len == 0) {
            name += '_'; // a byte that begins no character
            ++i;
            continue;
        }
        if (control(c))
            name += '_';
        else if (!invisible(c))
            name.append(given.data() + i, len);
        i += len;
    }
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    // Windows drops them when it creates the file; in a listing they are
    // easily overlooked.
    drop_trailing_dots_and_spaces(name);
    if (name.size() > max_name) {
        size_t dot = name.find_last_of('.');
        size_t ext = dot == std::string::npos || dot == 0 ? 0 : name.size() - dot;
        if (ext > max_extension)
            ext = 0;
        size_t cut = char_start(name, max_name - ext);
        name.erase(cut, name.size() - cut - ext);
        drop_trailing_dots_and_spaces(name);
    }
    if (name.empty() || name[0] == '.' || name[0] == '-')
        return std::string();
    return name;
}

std::string safe_name(const char *given, unsigned index, const std::string &type)
{
    std::string name = given != nullptr ? shown_name(given) : std::string();
    return name.empty() ? generated_name(index, type) : name;
}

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

int Folders::make(const std::string &name, std::string &chosen)
{
    unsigned &next = next_suffix_[name];
    if (next == 0)
        next = 1; // the second of a name is NAME-2
    for (; next <= max_suffix; ++next) {
        chosen = next == 1 ? name : name + "-" + std::to_string(next);
        if (mkdirat(dirfd_, chosen.c_str(), 0777) == 0) {
            ++next;
            // Made just now; a link put in its place since is not followed.
            return openat(dirfd_, chosen.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

} // namespace mimeextract
