// Header words (RFC 2047) to UTF-8.
//
//   encoded-word = "=?" charset ["*" language] "?" encoding "?" encoded-text "?="
//
// The decoded bytes of adjacent words in one charset are gathered at the end
// of the output and converted together when the run ends, so that a
// character split between two words (which senders do, although §5 forbids
// it) comes out whole.  UTF-8 runs are checked where they lie and kept.
//
// Raw 8-bit text outside the words (common in real mail, though RFC 5322
// asks for ASCII) carries no label.  mox_decode_words reads it sequence by
// sequence; mox_decode_header_text reads the whole value one way, as UTF-8
// when all of it is valid UTF-8 and in the caller's charset otherwise, so
// that a legacy multi-byte text whose byte pairs happen to form UTF-8 is not
// cut into a mix of scripts.
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/hex.h"
#include "base/internal.h"
#include "base/output.h"
#include "base/utf8.h"
#include "codec/base64_internal.h"
#include "decode/charset_internal.h"
#include "mox.h"

using namespace mox_internal;

namespace {

struct Word {
    const uchar *charset;
    size_t charset_len; // without the language
    bool b;             // B (base64) rather than Q
    const uchar *text;
    size_t text_len;
    const uchar *end; // just after "?="
};

// A well-formed word at p ("=?"), or false.  Mail programs accept words
// glued to text and to each other, so nothing is asked of the bytes around.
bool parse_word(const uchar *p, const uchar *end, Word &w)
{
    const uchar *q = p + 2;
    const uchar *charset = q;
    const uchar *star = nullptr;
    while (q < end && *q != '?') {
        if (*q <= ' ' || *q >= 0x7F)
            return false;
        if (*q == '*' && star == nullptr)
            star = q;
        ++q;
    }
    const uchar *charset_end = star != nullptr ? star : q;
    if (end - q < 4 || charset_end == charset)
        return false;
    uchar e = ascii_lower(q[1]);
    if ((e != 'b' && e != 'q') || q[2] != '?')
        return false;
    const uchar *text = q + 3;
    q = text;
    for (;; ++q) {
        if (end - q < 2)
            return false;
        if (q[0] == '?' && q[1] == '=')
            break;
        if (is_space(*q))
            return false;
    }
    w = {charset,
         static_cast<size_t>(charset_end - charset),
         e == 'b',
         text,
         static_cast<size_t>(q - text),
         q + 2};
    return true;
}

void decode_b(HeapOut &out, const uchar *p, size_t n, int &flags)
{
    size_t got;
    uchar *dst = out.space(n / 4 * 3 + 4, got);
    if (dst == nullptr)
        return;
    uchar *start = dst;
    size_t i = base64_groups(p, n / 4, dst) * 4;
    dst += i / 4 * 3;
    // The rest symbol by symbol: padding, stray bytes, a missing "=".
    Base64Quad quad;
    bool padded = false;
    for (; i < n; ++i) {
        uchar v = kBase64Value[p[i]];
        if (padded) {
            if (p[i] != '=')
                flags |= MOX_DECODE_DAMAGED; // nothing after the padding is decoded
            continue;
        }
        if (v == 0xFF) {
            if (p[i] == '=') {
                padded = true;
                if (quad.n == 0)
                    flags |= MOX_DECODE_DAMAGED; // padding where no group is open
            } else {
                flags |= MOX_DECODE_DAMAGED;
            }
            continue;
        }
        if (quad.add(v, dst))
            dst += 3;
    }
    if (quad.n == 1)
        flags |= MOX_DECODE_DAMAGED;
    else if (quad.n >= 2 && !padded)
        flags |= MOX_DECODE_UNPADDED;
    dst += quad.tail(dst);
    out.commit(static_cast<size_t>(dst - start));
}

bool same_label(const uchar *a, size_t an, const uchar *b, size_t bn)
{
    if (an != bn)
        return false;
    for (size_t i = 0; i < an; ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

bool all_ascii(const uchar *p, size_t n)
{
    return ascii_run(p, n) == n;
}

// How text outside words is read.
enum class Raw : uint8_t {
    Guess,    // sequence by sequence: UTF-8 where valid, windows-1252 elsewhere
    Utf8,     // all of it is valid UTF-8
    Fallback, // all of it in the fallback charset
};

class Decoder {
  public:
    explicit Decoder(size_t n) { out_.reserve(n); }
    Decoder(size_t n, Raw raw, const Charset &fallback) : raw_(raw), fallback_(fallback)
    {
        out_.reserve(n);
    }
    void add_flags(int flags) { flags_ |= flags; }

    // Text between words, unfolded (RFC 5322 §2.2.3: a line break
    // followed by white space is removed, the white space stays).
    void plain(const uchar *p, size_t n)
    {
        if (n != 0 && std::memchr(p, '\n', n) == nullptr) {
            text(p, n);
            return;
        }
        const uchar *end = p + n;
        while (p < end) {
            const uchar *fold = p;
            size_t skip = 0;
            for (; fold < end; ++fold) {
                if (*fold == '\n' && end - fold >= 2 && is_blank(fold[1])) {
                    skip = 1;
                    break;
                }
                if (*fold == '\r' && end - fold >= 3 && fold[1] == '\n' && is_blank(fold[2])) {
                    skip = 2;
                    break;
                }
            }
            text(p, static_cast<size_t>(fold - p));
            p = fold + skip;
        }
    }

    void text(const uchar *p, size_t n)
    {
        if (all_ascii(p, n) || raw_ == Raw::Utf8)
            out_.put(p, n);
        else if (raw_ == Raw::Fallback)
            convert_append(out_, fallback_, p, n, flags_);
        else
            guess_append(out_, p, n, flags_);
    }

    void word(const Word &w, bool joined)
    {
        if (!(joined && same_label(charset_, charset_len_, w.charset, w.charset_len))) {
            end_run();
            charset_ = w.charset;
            charset_len_ = w.charset_len;
            run_start_ = out_.length();
        }
        if (w.b)
            decode_b(out_, w.text, w.text_len, flags_);
        else
            unescape_hex(out_, w.text, w.text_len, '=', true, flags_);
    }

    // Converts the run of words in one charset, which lies at the end of
    // the output.
    void end_run()
    {
        if (charset_ == nullptr)
            return;
        const uchar *bytes = out_.data() + run_start_;
        size_t n = out_.length() - run_start_;
        Charset cs = resolve_charset(reinterpret_cast<const char *>(charset_), charset_len_);
        charset_ = nullptr;
        if (n == 0 || !out_.ok())
            return;
        bool keep = cs.kind == CharsetKind::Utf8 ? utf8_valid(bytes, n)
                    : cs.kind == CharsetKind::Ascii || cs.kind == CharsetKind::Cp1252
                        ? all_ascii(bytes, n)
                        : false;
        if (keep)
            return;
        HeapOut raw;
        raw.put(bytes, n);
        if (!raw.ok()) {
            out_.fail();
            return;
        }
        out_.truncate(run_start_);
        if (cs.kind == CharsetKind::Guess)
            flags_ |= MOX_DECODE_GUESSED;
        convert_append(out_, cs, raw.data(), n, flags_);
    }

    char *release(size_t *length, int *flags)
    {
        end_run();
        char *result = out_.release(length);
        if (flags != nullptr)
            *flags = result != nullptr ? flags_ : MOX_DECODE_NO_MEMORY;
        return result;
    }

  private:
    HeapOut out_;
    int flags_ = 0;
    Raw raw_ = Raw::Guess;
    Charset fallback_{};
    const uchar *charset_ = nullptr; // label of the current run, or none
    size_t charset_len_ = 0;
    size_t run_start_ = 0;
};

bool only_space(const uchar *p, const uchar *end)
{
    for (; p < end; ++p)
        if (!is_space(*p))
            return false;
    return true;
}

// Cuts a value into text outside words (v.plain), words (v.word, joined to
// the word before when only white space parts them) and the ends of runs
// of joined words (v.end_run).
template <class Visit> void scan(const uchar *p, size_t n, Visit &v)
{
    const uchar *end = p + n;
    const uchar *plain = p; // first byte not yet handed on
    bool after_word = false;
    while (p != nullptr && p < end) {
        auto q = static_cast<const uchar *>(std::memchr(p, '=', static_cast<size_t>(end - p)));
        if (q == nullptr)
            break;
        Word w;
        if (end - q < 2 || q[1] != '?' || !parse_word(q, end, w)) {
            p = q + 1;
            continue;
        }
        // White space between two words goes (RFC 2047 §6.2); any other
        // text ends the run of words.
        bool joined = after_word && only_space(plain, q);
        if (!joined) {
            v.end_run();
            v.plain(plain, static_cast<size_t>(q - plain));
        }
        v.word(w, joined);
        plain = p = w.end;
        after_word = true;
    }
    v.end_run();
    if (plain != nullptr)
        v.plain(plain, static_cast<size_t>(end - plain));
}

// What the text outside words holds.  Unfolding takes only ASCII bytes
// away, so the raw pieces tell what the unfolded text is.
struct RawCheck {
    bool high = false; // a byte above 0x7F
    bool utf8 = true;  // every piece is valid UTF-8
    void plain(const uchar *p, size_t n)
    {
        if (all_ascii(p, n))
            return;
        high = true;
        utf8 = utf8 && utf8_valid(p, n);
    }
    void word(const Word &, bool) {}
    void end_run() {}
};

// The charset raw header text is read in when it is not all UTF-8: the
// caller's, unless it says nothing of 8-bit bytes (missing, US-ASCII, a
// label for unknown text, a name iconv does not know) or would misread the
// ASCII around them (UTF-16 and UTF-32, whose units are not bytes; UTF-7,
// ISO-2022 and HZ, which are 7-bit): then windows-1252, a guess.
Charset fallback_charset(const char *label, bool &guessed, bool &no_memory)
{
    guessed = false;
    no_memory = false;
    Charset cs = resolve_charset(label, label != nullptr ? std::strlen(label) : 0);
    bool usable = cs.kind == CharsetKind::Utf8 || cs.kind == CharsetKind::Cp1252;
    if (cs.kind == CharsetKind::Iconv) {
        static constexpr std::string_view kNotBytes[] = {"utf-16",
                                                         "utf16",
                                                         "utf-32",
                                                         "utf32",
                                                         "ucs-2",
                                                         "ucs2",
                                                         "ucs-4",
                                                         "ucs4",
                                                         "unicode",
                                                         "utf-7",
                                                         "utf7",
                                                         "iso-2022",
                                                         "iso2022",
                                                         "csiso2022",
                                                         "hz"};
        const size_t len = std::strlen(cs.name);
        usable = true;
        for (std::string_view prefix : kNotBytes)
            if (len >= prefix.size() && same_label(reinterpret_cast<const uchar *>(cs.name),
                                                   prefix.size(),
                                                   reinterpret_cast<const uchar *>(prefix.data()),
                                                   prefix.size()))
                usable = false;
        if (usable) {
            int error;
            iconv_t cd = take_converter(cs, error);
            if (cd == reinterpret_cast<iconv_t>(-1)) {
                no_memory = error == ENOMEM;
                usable = false;
            } else {
                give_converter(cd);
            }
        }
    }
    if (!usable) {
        cs = Charset{CharsetKind::Cp1252, {}};
        guessed = true;
    }
    return cs;
}

} // namespace

extern "C" char *mox_decode_words(const char *text, size_t n, size_t *length, int *flags)
{
    if (text == nullptr)
        n = 0;
    Decoder d(n);
    scan(reinterpret_cast<const uchar *>(text), n, d);
    return d.release(length, flags);
}

extern "C" char *mox_decode_header_text(const char *text, size_t n, const char *charset,
                                        size_t *length, int *flags)
{
    if (text == nullptr)
        n = 0;
    const auto *p = reinterpret_cast<const uchar *>(text);
    RawCheck check;
    scan(p, n, check);
    Raw raw = Raw::Utf8;
    Charset cs{CharsetKind::Cp1252, {}};
    bool guessed = false;
    if (!check.utf8) {
        bool no_memory = false;
        cs = fallback_charset(charset, guessed, no_memory);
        if (no_memory) {
            if (flags != nullptr)
                *flags = MOX_DECODE_NO_MEMORY;
            return nullptr;
        }
        raw = Raw::Fallback;
    }
    Decoder d(n, raw, cs);
    if (guessed)
        d.add_flags(MOX_DECODE_GUESSED);
    scan(p, n, d);
    return d.release(length, flags);
}
