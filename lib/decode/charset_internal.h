// Charset resolution and conversion to UTF-8 for the decoders of header
// words and parameters (see mox_charset_to_utf8 for the rules).
#ifndef MOX_CHARSET_INTERNAL_H
#define MOX_CHARSET_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <iconv.h>
#include <string_view>
#include <vector>

#include "base/output.h"

namespace mox_internal {

// windows-1252 bytes 0x80..0x9F; the five bytes the code page leaves
// unassigned map to the C1 control of the same value, as browsers do.
inline constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The code point of a windows-1252 (or ISO-8859-1) byte.
inline uint32_t cp1252_char(uchar c)
{
    return (c >= 0x80 && c < 0xA0) ? kCp1252High[c - 0x80] : c;
}

enum class CharsetKind : uint8_t {
    Utf8,   // validated without iconv
    Ascii,  // as Guess, but any byte >= 0x80 is flagged invalid
    Guess,  // unknown label: UTF-8 where valid, windows-1252 elsewhere
    Cp1252, // windows-1252 and ISO-8859-1, by table
    Iconv,  // through iconv, as `name`
};

struct Charset {
    CharsetKind kind;
    char name[48]; // the name handed to iconv (kind Iconv)
};

// The charset of a label of n bytes (not NUL-terminated).
Charset resolve_charset(const char *label, size_t n);

// Appends the UTF-8 form of n bytes in cs to out, ORing MOX_DECODE_... into
// flags.  Memory running out shows in out.ok().
void convert_append(HeapOut &out, const Charset &cs, const uchar *p, size_t n, int &flags);

// A converter from cs to UTF-8 in its initial state, one of those the
// calling thread keeps for one-shot conversions (opened when it has none
// for cs); (iconv_t)-1 when iconv cannot open one, error then holding
// errno's value.  Handed back with give_converter, by the same thread.
iconv_t take_converter(const Charset &cs, int &error);
void give_converter(iconv_t cd);

// Text without a label (header text outside encoded words, plain parameter
// values): valid UTF-8 as it is, other bytes as windows-1252, and then
// MOX_DECODE_GUESSED.
void guess_append(HeapOut &out, const uchar *p, size_t n, int &flags);

// Every label the charset table names (each also read by resolve_charset);
// labels it does not name go to iconv as they stand.
std::vector<std::string_view> charset_table_labels();

// Makes a streaming decoder, finished or stopped, ready for a new text with no flags
// met yet: a caller that converts text after text in one charset keeps its
// converter (opening one through iconv loads a module each time).
void charset_decoder_reuse(mox_charset_decoder *decoder);

} // namespace mox_internal

#endif
