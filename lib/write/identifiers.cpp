// Message-IDs (RFC 5322 section 3.6.4: unique, "a date and time stamp" or
// random part and the host's name) and multipart boundaries (RFC 2046
// section 5.1.1: must not occur in the parts) from random bits.
#include "write/identifiers.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>
#include <unistd.h>

namespace mox_internal {

int system_random(void *, unsigned char *bytes, size_t n)
{
    while (n != 0) {
        ssize_t got = ::getrandom(bytes, n, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        bytes += got;
        n -= static_cast<size_t>(got);
    }
    return 1;
}

bool make_message_id(mox_random_fn random, void *context, char *id, size_t size)
{
    static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz234567";
    unsigned char random_bytes[20];
    if (size < 40 || !random(context, random_bytes, sizeof random_bytes))
        return false;
    size_t n = 0;
    id[n++] = '<';
    for (unsigned char b : random_bytes)
        id[n++] = kDigits[b & 31];
    id[n++] = '@';
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    const size_t start = n;
    for (const char *h = host; *h != '\0' && n < size - 2; ++h) {
        char c = *h;
        bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || (c == '.' && n != start && id[n - 1] != '.');
        if (fits)
            id[n++] = c;
    }
    while (n != start && id[n - 1] == '.')
        --n;
    if (n == start) {
        std::memcpy(id + n, "localhost", 9);
        n += 9;
    }
    id[n++] = '>';
    id[n] = '\0';
    return true;
}

bool make_boundary(mox_random_fn random, void *context, const Boundaries &taken, char *boundary)
{
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bits[kBoundaryLength - 2];
    if (!random(context, bits, sizeof bits))
        return false;
    boundary[0] = '=';
    boundary[1] = '_';
    for (unsigned char &b : bits)
        b %= 62;
    // All have one length, so none is a prefix of another: a boundary is
    // new when it equals none around it.  A source that repeats itself (or
    // bad luck) gives a taken one: the next number in base 62 is tried, so
    // the search ends.
    for (;;) {
        for (size_t i = 0; i < sizeof bits; ++i)
            boundary[2 + i] = kChars[bits[i]];
        boundary[kBoundaryLength] = '\0';
        bool is_taken = false;
        for (size_t i = 0; i < taken.count && !is_taken; ++i)
            is_taken =
                std::memcmp(taken.items + i * kBoundaryLength, boundary, kBoundaryLength) == 0;
        if (!is_taken)
            return true;
        for (size_t i = sizeof bits; i-- != 0;) {
            bits[i] = static_cast<unsigned char>((bits[i] + 1) % 62);
            if (bits[i] != 0)
                break;
        }
    }
}

} // namespace mox_internal
