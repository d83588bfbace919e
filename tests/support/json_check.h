// An independent, strict JSON reader for checking the record writer, and the
// expected string after invalid UTF-8 is replaced.  Written apart from
// lib/json_writer.cpp (and differently: code point ranges instead of byte
// bounds) so that the two cannot share a mistake.  Header-only: the fuzz
// targets use it too.
#ifndef MOX_TEST_JSON_CHECK_H
#define MOX_TEST_JSON_CHECK_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace moxtest {

// Encodes one code point as UTF-8 in 1 to 4 bytes chosen by its range, with the lead byte carrying
// the high bits; for example 0xE9 gives 0xC3 0xA9.
inline void utf8_append(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Decodes bytes as UTF-8, each maximal ill-formed subpart becoming one
// U+FFFD (what Python's bytes.decode("utf-8", "replace") does), into code
// points.  A subpart is the longest prefix of a sequence that could still
// be completed to a valid character.
inline std::vector<uint32_t> utf8_replace(std::string_view bytes)
{
    std::vector<uint32_t> out;
    size_t i = 0;
    while (i < bytes.size()) {
        const uint32_t b = static_cast<unsigned char>(bytes[i]);
        // The lead byte fixes the sequence length; a continuation byte (0x80..0xBF) or 0xF8..0xFF
        // as a lead gets length 0 and becomes one U+FFFD by itself.
        int length = b < 0x80                ? 1
                     : b >= 0xc0 && b < 0xe0 ? 2
                     : b >= 0xe0 && b < 0xf0 ? 3
                     : b >= 0xf0 && b < 0xf8 ? 4
                                             : 0;
        if (length == 1) {
            out.push_back(b);
            ++i;
            continue;
        }
        if (length == 0) {
            out.push_back(0xfffd);
            ++i;
            continue;
        }
        uint32_t cp = b & (0x7f >> length);
        size_t j = 1;
        bool possible = true;
        // Takes continuation bytes while input lasts; a byte that is not one stops the loop
        // unconsumed, so it starts the next round, and j counts the bytes taken.
        for (; j < static_cast<size_t>(length) && i + j < bytes.size(); ++j) {
            const uint32_t c = static_cast<unsigned char>(bytes[i + j]);
            if ((c & 0xc0) != 0x80)
                break;
            const uint32_t next = cp << 6 | (c & 0x3f);
            // Could a character of this length still come out of the
            // prefix?  Check the range the prefix allows.
            const int left = length - 1 - static_cast<int>(j);
            // lowest and highest bound the values the prefix can still complete to. For ED A0, cp
            // is 0xD, next is 0x360, lowest 0xD800 and highest 0xD83F, all surrogates, so ED alone
            // is replaced and A0 becomes a second U+FFFD. For E0 80, highest is 0x3F, below 0x800,
            // giving the same split.
            const uint32_t lowest = next << (6 * left);
            const uint32_t highest = lowest | ((1u << (6 * left)) - 1);
            const uint32_t min = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
            const uint32_t max = length == 2 ? 0x7ff : length == 3 ? 0xffff : 0x10ffff;
            const bool all_surrogate = lowest >= 0xd800 && highest <= 0xdfff;
            if (highest < min || lowest > max || all_surrogate) {
                possible = false;
                break;
            }
            cp = next;
        }
        // A lead byte alone whose every completion is invalid (C0, C1, F5..)
        if (length == 2 && b < 0xc2)
            possible = false, j = 1;
        if (length == 4 && b > 0xf4)
            possible = false, j = 1;
        // A sequence cut off by the end of input, such as E2 82, leaves j below length and becomes
        // one U+FFFD for both bytes; E2 82 AC completes to U+20AC.
        if (possible && j == static_cast<size_t>(length)) {
            out.push_back(cp);
            i += j;
        } else {
            out.push_back(0xfffd);
            i += j;
        }
    }
    return out;
}

// Re-encodes the replaced code points, so the result equals the input exactly when the input was
// well-formed UTF-8; the string reader relies on that.
inline std::string utf8_replaced(std::string_view bytes)
{
    std::string out;
    for (uint32_t cp : utf8_replace(bytes))
        utf8_append(out, cp);
    return out;
}

// A strict reader of one JSON text (RFC 8259): objects, arrays, strings,
// numbers, literals; raw control characters, invalid UTF-8, lone surrogate
// escapes and trailing text all refused.  Collects every string it meets
// (keys included) in order, decoded to UTF-8.
class JsonCheck {
  public:
    // The text is copied into s_, so the viewed buffer need not outlive the object.
    explicit JsonCheck(std::string_view text) : s_(text) {} // copied

    // Restarts from byte 0 with an empty strings list, so it may be called again. One value may be
    // followed by white space only; anything else leaves pos_ short of the end and fails.
    bool valid()
    {
        pos_ = 0;
        strings.clear();
        if (!value(0))
            return false;
        blank();
        return pos_ == s_.size();
    }

    std::vector<std::string> strings;
    std::string error;

  private:
    bool fail(const char *why)
    {
        error = std::string(why) + " at byte " + std::to_string(pos_);
        return false;
    }
    // Returns -1 past the end and bytes as unsigned values, so 0xFF cannot be mistaken for the
    // end.
    int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
    void blank()
    {
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')
            ++pos_;
    }
    bool literal(std::string_view word)
    {
        if (s_.substr(pos_, word.size()) != word)
            return fail("bad literal");
        pos_ += word.size();
        return true;
    }

    // Nesting is capped at 200 levels. Any first byte that does not open a container, string or
    // literal goes to number, which rejects it.
    bool value(int depth)
    {
        if (depth > 200)
            return fail("too deep");
        blank();
        const int c = peek();
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++pos_;
            blank();
            // The empty container is handled before the loop, so a value is required after every
            // comma, and [1,] fails in number on the ']'.
            if (peek() == close) {
                ++pos_;
                return true;
            }
            for (;;) {
                if (c == '{') {
                    blank();
                    // string skips its first byte unseen, so the quote is checked here; keys land
                    // in strings just as values do.
                    if (peek() != '"' || !string())
                        return fail("object key");
                    blank();
                    if (peek() != ':')
                        return fail("colon");
                    ++pos_;
                }
                if (!value(depth + 1))
                    return false;
                blank();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                if (peek() == close) {
                    ++pos_;
                    return true;
                }
                return fail("comma or close");
            }
        }
        if (c == '"')
            return string();
        if (c == 't')
            return literal("true");
        if (c == 'f')
            return literal("false");
        if (c == 'n')
            return literal("null");
        return number();
    }

    // A leading 0 takes no more digits, so in [01] the number ends after 0 and the 1 fails as
    // comma or close.
    bool number()
    {
        auto digit = [&] { return peek() >= '0' && peek() <= '9'; };
        if (peek() == '-')
            ++pos_;
        if (peek() == '0') {
            ++pos_;
        } else if (digit()) {
            while (digit())
                ++pos_;
        } else {
            return fail("number");
        }
        if (peek() == '.') {
            ++pos_;
            if (!digit())
                return fail("fraction");
            while (digit())
                ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-')
                ++pos_;
            if (!digit())
                return fail("exponent");
            while (digit())
                ++pos_;
        }
        return true;
    }

    // Reads exactly four hex digits of either case, four bits each, most significant first: 00e9
    // gives 0xE9.
    bool hex4(uint32_t *v)
    {
        *v = 0;
        for (int k = 0; k < 4; ++k) {
            const int c = peek();
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0)
                return fail("\\u digits");
            *v = *v << 4 | static_cast<uint32_t>(d);
            ++pos_;
        }
        return true;
    }

    // Expects pos_ on the opening quote. Builds the decoded text in out and pushes it to strings
    // only when the closing quote is reached.
    bool string()
    {
        ++pos_; // the opening quote
        std::string out;
        for (;;) {
            const int c = peek();
            if (c < 0)
                return fail("unterminated string");
            if (c == '"') {
                ++pos_;
                strings.push_back(out);
                return true;
            }
            if (c < 0x20)
                return fail("raw control character");
            if (c == '\\') {
                ++pos_;
                const int e = peek();
                // pos_ moves past the escape byte even at the end of input, where e is -1 and the
                // default case fails.
                ++pos_;
                switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += static_cast<char>(e);
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    uint32_t cp;
                    if (!hex4(&cp))
                        return false;
                    if (cp >= 0xdc00 && cp <= 0xdfff)
                        return fail("lone low surrogate");
                    if (cp >= 0xd800 && cp <= 0xdbff) {
                        uint32_t low;
                        // The comma expressions step past the backslash and then the u only once
                        // each has matched, before the four digits are read and range-checked as a
                        // low surrogate.
                        if (peek() != '\\' || (++pos_, peek() != 'u') || (++pos_, !hex4(&low)) ||
                            low < 0xdc00 || low > 0xdfff)
                            return fail("lone high surrogate");
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    }
                    utf8_append(out, cp);
                    break;
                }
                default:
                    return fail("bad escape");
                }
                continue;
            }
            // Raw bytes must be well-formed UTF-8.
            size_t end = pos_;
            // A raw run reaches up to the next quote, backslash or control byte and is checked
            // whole, so a multi-byte character is never split between checks.
            while (end < s_.size() && s_[end] != '"' && s_[end] != '\\' &&
                   static_cast<unsigned char>(s_[end]) >= 0x20)
                ++end;
            const std::string raw = s_.substr(pos_, end - pos_);
            if (utf8_replaced(raw) != raw)
                return fail("invalid UTF-8");
            out.append(raw);
            pos_ = end;
        }
    }

    std::string s_;
    size_t pos_ = 0;
};

} // namespace moxtest

#endif
