// Charsets to UTF-8: the label table, UTF-8 checked in place, windows-1252
// by table, everything else through iconv; one-shot and streaming.
//
// Nothing is ever dropped: a sequence that cannot be converted becomes
// U+FFFD and raises a flag.  The streaming converter keeps the few bytes of
// a character cut by the end of a feed and prepends them to the next.
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "base/alloc.h"
#include "base/internal.h"
#include "base/output.h"
#include "base/utf8.h"
#include "decode/charset_internal.h"
#include "mox.h"

using namespace mox_internal;

namespace {

struct Alias {
    std::string_view label; // lower case
    CharsetKind kind;
    const char *iconv_name;
};

// Labels iconv would read differently from mail readers, labels it does not
// know, and those decoded without it.  Other labels go to iconv as they are.
constexpr Alias kAliases[] = {
    {"8bit", CharsetKind::Guess, nullptr},
    {"ansi_x3.4-1968", CharsetKind::Ascii, nullptr},
    {"ansi_x3.4-1986", CharsetKind::Ascii, nullptr},
    {"ascii", CharsetKind::Ascii, nullptr},
    {"big5", CharsetKind::Iconv, "BIG5-HKSCS"},
    {"big5-hkscs", CharsetKind::Iconv, "BIG5-HKSCS"},
    {"chinese", CharsetKind::Iconv, "GBK"},
    {"cn-big5", CharsetKind::Iconv, "BIG5-HKSCS"},
    {"cp1252", CharsetKind::Cp1252, nullptr},
    {"cp367", CharsetKind::Ascii, nullptr},
    {"cp819", CharsetKind::Cp1252, nullptr},
    {"cp932", CharsetKind::Iconv, "CP932"},
    {"csascii", CharsetKind::Ascii, nullptr},
    {"csbig5", CharsetKind::Iconv, "BIG5-HKSCS"},
    {"cseuckr", CharsetKind::Iconv, "CP949"},
    {"csgb2312", CharsetKind::Iconv, "GBK"},
    {"csiso58gb231280", CharsetKind::Iconv, "GBK"},
    {"csiso88598i", CharsetKind::Iconv, "ISO-8859-8"},
    {"csisolatin1", CharsetKind::Cp1252, nullptr},
    {"csksc56011987", CharsetKind::Iconv, "CP949"},
    {"csshiftjis", CharsetKind::Iconv, "CP932"},
    {"default", CharsetKind::Guess, nullptr},
    {"euc-cn", CharsetKind::Iconv, "GBK"},
    {"euc-kr", CharsetKind::Iconv, "CP949"},
    {"gb2312", CharsetKind::Iconv, "GBK"},
    {"gb_2312", CharsetKind::Iconv, "GBK"},
    {"gb_2312-80", CharsetKind::Iconv, "GBK"},
    {"ibm367", CharsetKind::Ascii, nullptr},
    {"ibm819", CharsetKind::Cp1252, nullptr},
    {"iso-8859-1", CharsetKind::Cp1252, nullptr},
    {"iso-8859-8-i", CharsetKind::Iconv, "ISO-8859-8"},
    {"iso-ir-100", CharsetKind::Cp1252, nullptr},
    {"iso-ir-149", CharsetKind::Iconv, "CP949"},
    {"iso-ir-58", CharsetKind::Iconv, "GBK"},
    {"iso-ir-6", CharsetKind::Ascii, nullptr},
    {"iso646-us", CharsetKind::Ascii, nullptr},
    {"iso8859-1", CharsetKind::Cp1252, nullptr},
    {"iso88591", CharsetKind::Cp1252, nullptr},
    {"iso_646.irv:1991", CharsetKind::Ascii, nullptr},
    {"iso_8859-1", CharsetKind::Cp1252, nullptr},
    {"iso_8859-1:1987", CharsetKind::Cp1252, nullptr},
    {"korean", CharsetKind::Iconv, "CP949"},
    {"ks_c_5601-1987", CharsetKind::Iconv, "CP949"},
    {"ks_c_5601-1989", CharsetKind::Iconv, "CP949"},
    {"ksc5601", CharsetKind::Iconv, "CP949"},
    {"ksc_5601", CharsetKind::Iconv, "CP949"},
    {"l1", CharsetKind::Cp1252, nullptr},
    {"l9", CharsetKind::Iconv, "ISO-8859-15"},
    {"latin-1", CharsetKind::Cp1252, nullptr},
    {"latin1", CharsetKind::Cp1252, nullptr},
    {"logical", CharsetKind::Iconv, "ISO-8859-8"},
    {"ms-ansi", CharsetKind::Cp1252, nullptr},
    {"ms_kanji", CharsetKind::Iconv, "CP932"},
    {"none", CharsetKind::Guess, nullptr},
    {"shift-jis", CharsetKind::Iconv, "CP932"},
    {"shift_jis", CharsetKind::Iconv, "CP932"},
    {"sjis", CharsetKind::Iconv, "CP932"},
    {"unicode-1-1-utf-7", CharsetKind::Iconv, "UTF-7"},
    {"unicode-1-1-utf-8", CharsetKind::Utf8, nullptr},
    {"unicode20utf8", CharsetKind::Utf8, nullptr},
    {"unknown", CharsetKind::Guess, nullptr},
    {"unknown-8bit", CharsetKind::Guess, nullptr},
    {"us", CharsetKind::Ascii, nullptr},
    {"us-ascii", CharsetKind::Ascii, nullptr},
    {"utf-8", CharsetKind::Utf8, nullptr},
    {"utf8", CharsetKind::Utf8, nullptr},
    {"windows-1252", CharsetKind::Cp1252, nullptr},
    {"windows-31j", CharsetKind::Iconv, "CP932"},
    {"windows-949", CharsetKind::Iconv, "CP949"},
    {"x-cp1250", CharsetKind::Iconv, "WINDOWS-1250"},
    {"x-cp1251", CharsetKind::Iconv, "WINDOWS-1251"},
    {"x-cp1252", CharsetKind::Cp1252, nullptr},
    {"x-euc-cn", CharsetKind::Iconv, "GBK"},
    {"x-euc-jp", CharsetKind::Iconv, "EUC-JP"},
    {"x-gbk", CharsetKind::Iconv, "GBK"},
    {"x-mac-roman", CharsetKind::Iconv, "MACINTOSH"},
    {"x-sjis", CharsetKind::Iconv, "CP932"},
    {"x-unicode20utf8", CharsetKind::Utf8, nullptr},
    {"x-unknown", CharsetKind::Guess, nullptr},
    {"x-unknown-8bit", CharsetKind::Guess, nullptr},
    {"x-user-defined", CharsetKind::Guess, nullptr},
    {"x-x-big5", CharsetKind::Iconv, "BIG5-HKSCS"},
};

constexpr bool sorted_aliases()
{
    for (size_t i = 1; i < std::size(kAliases); ++i)
        if (!(kAliases[i - 1].label < kAliases[i].label))
            return false;
    return true;
}
static_assert(sorted_aliases(), "kAliases must stay sorted for the binary search");

// Longest label looked up or handed to iconv.
constexpr size_t kMaxLabel = sizeof(Charset::name) - 1;

// Characters iconv may see in a name.  Anything else ("//TRANSLIT",
// commas) would change how iconv behaves, so such a label is unknown.
bool iconv_safe(uchar c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':' || c == '+';
}

enum class Mode : uint8_t { Strict, Guess, Ascii };

// Valid UTF-8 is passed on in runs; each invalid sequence becomes U+FFFD
// (Strict) or, byte by byte, the windows-1252 character (Guess, Ascii).  An
// unfinished sequence at the end is left for the next call unless `final`:
// returns how many bytes were left.
template <class Out>
size_t utf8_run(Out &out, const uchar *p, size_t n, Mode mode, bool final, int &flags)
{
    size_t i = 0;
    while (i < n) {
        size_t j = i;
        size_t len = 0;
        Utf8 r = Utf8::Valid;
        bool high = false;
        while (j < n) {
            uchar c = p[j];
            if (c < 0x80) {
                j += ascii_run(p + j, n - j); // ASCII, words at a time
                continue;
            }
            // The common two- and three-byte sequences inline; the rest by
            // the full rules.
            high = true;
            if (c >= 0xC2 && c <= 0xDF) {
                if (n - j >= 2 && (p[j + 1] & 0xC0) == 0x80) {
                    // Greek, Cyrillic, Hebrew, Arabic: runs of two-byte letters.
                    j += 2;
                    while (n - j >= 2 && static_cast<uchar>(p[j] - 0xC2) <= 0xDF - 0xC2 &&
                           (p[j + 1] & 0xC0) == 0x80)
                        j += 2;
                    continue;
                }
            } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
                if (n - j >= 3 && (p[j + 1] & 0xC0) == 0x80 && (p[j + 2] & 0xC0) == 0x80) {
                    // CJK: runs of three-byte characters (E0 and ED, with
                    // their narrower second byte, take the full rules).
                    j += 3;
                    while (n - j >= 3 && (p[j] & 0xF0) == 0xE0 && p[j] != 0xE0 && p[j] != 0xED &&
                           (p[j + 1] & 0xC0) == 0x80 && (p[j + 2] & 0xC0) == 0x80)
                        j += 3;
                    continue;
                }
            }
            r = utf8_sequence(p + j, n - j, len);
            if (r != Utf8::Valid)
                break;
            j += len;
        }
        if (high && mode == Mode::Ascii)
            flags |= MOX_DECODE_INVALID;
        if (j > i)
            out.put_direct(p + i, j - i);
        i = j;
        if (i == n)
            break;
        if (r == Utf8::Incomplete && !final)
            return n - i;
        if (mode == Mode::Strict) {
            out.put(kReplacement, 3);
            flags |= MOX_DECODE_INVALID;
            i += len;
        } else {
            uchar buf[4];
            out.put(buf, utf8_encode(cp1252_char(p[i]), buf));
            flags |= mode == Mode::Ascii ? MOX_DECODE_INVALID : MOX_DECODE_GUESSED;
            i += 1;
        }
    }
    return 0;
}

template <class Out> void cp1252_run(Out &out, const uchar *p, size_t n)
{
    size_t i = 0;
    while (i < n) {
        size_t a = ascii_run(p + i, n - i);
        if (a != 0)
            out.put_direct(p + i, a);
        i += a;
        // Bytes >= 0x80 make two or three bytes each.
        while (i < n && p[i] >= 0x80) {
            size_t got;
            uchar *dst = out.space(64, got);
            if (dst == nullptr)
                return;
            size_t k = 0;
            for (; i < n && p[i] >= 0x80 && k + 3 <= got; ++i)
                k += utf8_encode(cp1252_char(p[i]), dst + k);
            out.commit(k);
        }
    }
}

// Keeps what iconv wrote, whole characters only: valid UTF-8 as it is, and
// each character beyond U+10FFFF (a lead byte and its continuation bytes) as
// one U+FFFD.
template <class Out> void keep_checked(Out &out, const uchar *p, size_t n, int &flags)
{
    size_t i = 0;
    while (i < n) {
        size_t j = i;
        while (j < n) {
            j += ascii_run(p + j, n - j);
            size_t len;
            if (j == n || utf8_sequence(p + j, n - j, len) != Utf8::Valid)
                break;
            j += len;
        }
        out.put_direct(p + i, j - i);
        if (j == n)
            break;
        out.put(kReplacement, 3);
        flags |= MOX_DECODE_INVALID;
        for (++j; j < n && (p[j] & 0xC0) == 0x80; ++j) {
        }
        i = j;
    }
}

// Ends a conversion: writes what the converter still holds (windows-1258
// and TCVN keep the last letter back for a combining mark that may follow)
// and returns it to the initial shift state.
template <class Out> void flush_iconv(Out &out, iconv_t cd, int &flags)
{
    char produced[64];
    char *o = produced;
    size_t room = sizeof produced;
    size_t r = iconv(cd, nullptr, nullptr, &o, &room);
    keep_checked(
        out, reinterpret_cast<const uchar *>(produced), static_cast<size_t>(o - produced), flags);
    if (r == static_cast<size_t>(-1))
        iconv(cd, nullptr, nullptr, nullptr, nullptr); // back to the initial state all the same
}

// Converts with iconv; an unfinished character at the end is left for the
// next call unless `final`: returns how many bytes were left.  iconv's output
// is checked as UTF-8 before it is kept: glibc passes the five- and six-byte
// forms of old UTF-8 through, and UCS-4 input beyond U+10FFFF.
//
// After an error only the position iconv reports is trusted, and only within
// the input.  POSIX has the position at the start of the invalid sequence,
// but glibc's CP949 (EUC-KR's superset) steps past a pair it cannot map and
// then fails: at the end of the input there is nothing left to skip, and in
// the middle the byte after the pair is good.  So each failure is replaced
// once where it is reported, and a byte is skipped only when iconv fails
// again on the same spot without moving.  (Under that converter, a bad pair
// right before another bad byte makes one U+FFFD of the two.)  A failure
// reported where the input ends, or where the bytes held for the next feed
// start, is carried to that feed in `replaced_at_end`, so that the output
// does not depend on where the feeds were cut.
template <class Out>
size_t iconv_run(Out &out, iconv_t cd, const uchar *p, size_t n, bool final, int &flags,
                 bool &replaced_at_end)
{
    const char *const end = reinterpret_cast<const char *>(p) + n;
    char *in = const_cast<char *>(reinterpret_cast<const char *>(p));
    size_t left = n;
    // Where the last U+FFFD was reported.
    const char *replaced = replaced_at_end ? in : nullptr;
    replaced_at_end = false;
    char produced[4096];
    while (left != 0 && out.ok()) {
        char *const before = in;
        char *o = produced;
        size_t room = sizeof produced;
        size_t r = iconv(cd, &in, &left, &o, &room);
        int error = errno;
        keep_checked(out,
                     reinterpret_cast<const uchar *>(produced),
                     static_cast<size_t>(o - produced),
                     flags);
        if (in < before || in > end) // never: but nothing past the input is read
            in = const_cast<char *>(end);
        left = static_cast<size_t>(end - in);
        if (r != static_cast<size_t>(-1))
            break;
        if (error == E2BIG && o != produced)
            continue;
        if (error == EINVAL && !final) {
            replaced_at_end = in == replaced; // the held bytes start there
            return left;
        }
        if (in == replaced && o == produced) {
            ++in; // the byte already replaced: resynchronise on the next
            --left;
            replaced = nullptr;
            continue;
        }
        out.put(kReplacement, 3);
        flags |= MOX_DECODE_INVALID;
        if (error == EINVAL)
            break; // one replacement for the unfinished character
        if (left == 0) {
            replaced_at_end = !final;
            break;
        }
        if (in == before) {
            ++in; // failed where it started: that byte is the bad one
            --left;
        } else {
            replaced = in;
        }
    }
    if (final)
        flush_iconv(out, cd, flags);
    return 0;
}

// What iconv_open returns on failure.
const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

iconv_t open_iconv(const Charset &cs, int &error)
{
    iconv_t cd = iconv_open("UTF-8", cs.name);
    error = cd == kNoIconv ? errno : 0;
    return cd;
}

// Converters to UTF-8 kept by name for the one-shot conversions of one
// thread (header words, parameters).  Opening one through iconv loads a
// module, which glibc unloads again soon after the last converter for it
// closes: mail whose headers are in a charset iconv converts (Japanese,
// Chinese, Korean, Cyrillic) would load one for nearly every encoded word.
// Each thread has its own (a converter holds its shift state and is never
// shared between threads); they are closed when the thread ends.
class KeptConverters {
  public:
    KeptConverters() = default;
    KeptConverters(const KeptConverters &) = delete;
    KeptConverters &operator=(const KeptConverters &) = delete;
    ~KeptConverters()
    {
        for (Slot &slot : slots_)
            if (slot.cd != kNoIconv)
                iconv_close(slot.cd);
    }

    // A converter for cs in its initial state, or kNoIconv (error then
    // errno's value).  Handed back with give().
    iconv_t take(const Charset &cs, int &error)
    {
        error = 0;
        for (Slot &slot : slots_) {
            if (slot.cd != kNoIconv && !slot.taken && std::strcmp(slot.name, cs.name) == 0) {
                slot.taken = true;
                slot.used = ++clock_;
                // Back to the initial state, whatever the last text left.
                iconv(slot.cd, nullptr, nullptr, nullptr, nullptr);
                return slot.cd;
            }
        }
        iconv_t cd = open_iconv(cs, error);
        if (cd == kNoIconv)
            return cd;
        // It replaces the converter taken longest ago, unless every one is
        // in use; then it is closed when handed back.
        Slot *oldest = nullptr;
        for (Slot &slot : slots_)
            if (!slot.taken && (oldest == nullptr || slot.used < oldest->used))
                oldest = &slot;
        if (oldest != nullptr) {
            if (oldest->cd != kNoIconv)
                iconv_close(oldest->cd);
            oldest->cd = cd;
            std::strcpy(oldest->name, cs.name);
            oldest->taken = true;
            oldest->used = ++clock_;
        }
        return cd;
    }

    void give(iconv_t cd)
    {
        for (Slot &slot : slots_) {
            if (slot.cd == cd) {
                slot.taken = false;
                return;
            }
        }
        iconv_close(cd);
    }

  private:
    struct Slot {
        iconv_t cd = kNoIconv;
        uint64_t used = 0;
        bool taken = false;
        char name[sizeof Charset::name] = {};
    };
    static constexpr size_t kSlots = 8;
    Slot slots_[kSlots];
    uint64_t clock_ = 0;
};

thread_local KeptConverters t_converters;

} // namespace

iconv_t mox_internal::take_converter(const Charset &cs, int &error)
{
    return t_converters.take(cs, error);
}

void mox_internal::give_converter(iconv_t cd)
{
    t_converters.give(cd);
}

namespace mox_internal {

Charset resolve_charset(const char *label, size_t n)
{
    Charset cs{CharsetKind::Guess, {}};
    const auto *p = reinterpret_cast<const uchar *>(label);
    while (n != 0 && is_space(*p)) {
        ++p;
        --n;
    }
    while (n != 0 && is_space(p[n - 1]))
        --n;
    if (n == 0 || n > kMaxLabel)
        return cs;
    char lower[kMaxLabel + 1];
    for (size_t i = 0; i < n; ++i)
        lower[i] = static_cast<char>(ascii_lower(p[i]));
    std::string_view key(lower, n);
    const Alias *end = std::end(kAliases);
    const Alias *hit =
        std::lower_bound(std::begin(kAliases), end, key, [](const Alias &a, std::string_view k) {
            return a.label < k;
        });
    if (hit != end && hit->label == key) {
        cs.kind = hit->kind;
        if (hit->iconv_name != nullptr)
            std::strcpy(cs.name, hit->iconv_name);
        return cs;
    }
    for (size_t i = 0; i < n; ++i)
        if (!iconv_safe(p[i]))
            return cs;
    cs.kind = CharsetKind::Iconv;
    std::memcpy(cs.name, p, n);
    cs.name[n] = '\0';
    return cs;
}

std::vector<std::string_view> charset_table_labels()
{
    std::vector<std::string_view> labels;
    labels.reserve(std::size(kAliases));
    for (const Alias &a : kAliases)
        labels.push_back(a.label);
    return labels;
}

void guess_append(HeapOut &out, const uchar *p, size_t n, int &flags)
{
    utf8_run(out, p, n, Mode::Guess, true, flags);
}

void convert_append(HeapOut &out, const Charset &cs, const uchar *p, size_t n, int &flags)
{
    switch (cs.kind) {
    case CharsetKind::Utf8:
        utf8_run(out, p, n, Mode::Strict, true, flags);
        return;
    case CharsetKind::Ascii:
        utf8_run(out, p, n, Mode::Ascii, true, flags);
        return;
    case CharsetKind::Cp1252:
        cp1252_run(out, p, n);
        return;
    case CharsetKind::Guess:
        break;
    case CharsetKind::Iconv: {
        int error;
        iconv_t cd = take_converter(cs, error);
        if (cd != kNoIconv) {
            bool replaced_at_end = false;
            iconv_run(out, cd, p, n, true, flags, replaced_at_end);
            give_converter(cd);
            return;
        }
        if (error == ENOMEM) {
            out.fail();
            return;
        }
        break;
    }
    }
    flags |= MOX_DECODE_GUESSED;
    utf8_run(out, p, n, Mode::Guess, true, flags);
}

} // namespace mox_internal

// ---------------------------------------------------------------------------
// Streaming

namespace {
constexpr size_t kPending = 16; // longest unfinished character carried over
}

struct mox_charset_decoder {
    mox_charset_decoder(const Charset &c, iconv_t d, mox_write_fn w, void *ctx)
        : cs(c), cd(d), out(w, ctx)
    {
    }

    // Converts what it can of p[0..n); returns the unfinished tail's length.
    size_t run(const uchar *p, size_t n, bool final)
    {
        switch (cs.kind) {
        case CharsetKind::Utf8:
            return utf8_run(out, p, n, Mode::Strict, final, flags);
        case CharsetKind::Ascii:
            return utf8_run(out, p, n, Mode::Ascii, final, flags);
        case CharsetKind::Cp1252:
            cp1252_run(out, p, n);
            return 0;
        case CharsetKind::Guess:
            return utf8_run(out, p, n, Mode::Guess, final, flags);
        case CharsetKind::Iconv:
            return iconv_run(out, cd, p, n, final, flags, replaced_at_end);
        }
        return 0;
    }

    Charset cs;
    iconv_t cd;
    int flags = 0;
    bool replaced_at_end = false; // see iconv_run
    size_t npending = 0;
    uchar pending[kPending];
    StagedOut out;
};

extern "C" mox_charset_decoder *mox_charset_decoder_new(const char *charset, mox_write_fn write,
                                                        void *context)
{
    if (write == nullptr)
        return nullptr;
    Charset cs = resolve_charset(charset, charset == nullptr ? 0 : std::strlen(charset));
    iconv_t cd = kNoIconv;
    int guessed = cs.kind == CharsetKind::Guess ? MOX_DECODE_GUESSED : 0;
    if (cs.kind == CharsetKind::Iconv) {
        int error;
        cd = open_iconv(cs, error);
        if (cd == kNoIconv) {
            if (error == ENOMEM)
                return nullptr;
            cs.kind = CharsetKind::Guess;
            guessed = MOX_DECODE_GUESSED;
        }
    }
    void *block = mox_alloc(sizeof(mox_charset_decoder));
    if (block == nullptr) {
        if (cd != kNoIconv)
            iconv_close(cd);
        return nullptr;
    }
    auto *d = new (block) mox_charset_decoder(cs, cd, write, context);
    d->flags = guessed;
    return d;
}

extern "C" int mox_charset_decoder_feed(mox_charset_decoder *d, const char *bytes, size_t n)
{
    if (!d->out.ok())
        return 0;
    auto p = reinterpret_cast<const uchar *>(bytes);
    // A character begun in the last feed: its bytes and the first few new
    // ones are converted together.
    while (d->npending != 0 && n != 0) {
        uchar tmp[2 * kPending];
        size_t take = std::min(n, kPending);
        std::memcpy(tmp, d->pending, d->npending);
        std::memcpy(tmp + d->npending, p, take);
        size_t total = d->npending + take;
        size_t consumed = total - d->run(tmp, total, false);
        if (consumed >= d->npending) {
            p += consumed - d->npending;
            n -= consumed - d->npending;
            d->npending = 0;
            break;
        }
        if (total - consumed <= kPending) {
            std::memmove(d->pending, tmp + consumed, total - consumed);
            d->npending = total - consumed;
            p += take;
            n -= take;
            continue;
        }
        // No character is this long: the first byte cannot be converted.
        d->out.put(kReplacement, 3);
        d->flags |= MOX_DECODE_INVALID;
        std::memmove(d->pending, tmp + consumed + 1, d->npending - consumed - 1);
        d->npending -= consumed + 1;
    }
    if (n != 0) {
        size_t left = d->run(p, n, false);
        while (left > kPending) {
            d->out.put(kReplacement, 3);
            d->flags |= MOX_DECODE_INVALID;
            --left;
        }
        std::memcpy(d->pending, p + n - left, left);
        d->npending = left;
    }
    d->out.flush();
    return d->out.ok() ? 1 : 0;
}

extern "C" int mox_charset_decoder_finish(mox_charset_decoder *d)
{
    if (!d->out.ok())
        return 0;
    d->run(d->pending, d->npending, true);
    d->npending = 0;
    d->out.flush();
    return d->out.ok() ? 1 : 0;
}

extern "C" int mox_charset_decoder_flags(const mox_charset_decoder *d)
{
    return d->flags;
}

extern "C" void mox_charset_decoder_free(mox_charset_decoder *d)
{
    if (d == nullptr)
        return;
    if (d->cd != kNoIconv)
        iconv_close(d->cd);
    d->~mox_charset_decoder();
    std::free(d);
}

extern "C" char *mox_charset_to_utf8(const char *charset, const char *bytes, size_t n,
                                     size_t *length, int *flags)
{
    int f = 0;
    HeapOut out;
    out.reserve(n + n / 2);
    Charset cs = resolve_charset(charset, charset == nullptr ? 0 : std::strlen(charset));
    if (cs.kind == CharsetKind::Guess)
        f |= MOX_DECODE_GUESSED;
    convert_append(out, cs, reinterpret_cast<const uchar *>(bytes), n, f);
    char *result = out.release(length);
    if (result == nullptr)
        f = MOX_DECODE_NO_MEMORY;
    if (flags != nullptr)
        *flags = f;
    return result;
}

void mox_internal::charset_decoder_reuse(mox_charset_decoder *d)
{
    if (d == nullptr)
        return;
    d->flags = d->cs.kind == CharsetKind::Guess ? MOX_DECODE_GUESSED : 0;
    d->replaced_at_end = false;
    d->npending = 0;
    // A text stopped before its end may have left a shift state behind.
    if (d->cd != kNoIconv)
        iconv(d->cd, nullptr, nullptr, nullptr, nullptr);
    d->out.restart();
}
