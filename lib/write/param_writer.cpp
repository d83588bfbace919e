// Content-Type and Content-Disposition with their parameters: name=value
// where RFC 2045 allows it on a line, else RFC 2231 sections in UTF-8
// followed by a name="..." form for readers that know no RFC 2231.
#include <cstdio>

#include "base/hex.h"
#include "base/utf8.h"
#include "write/field_build.h"

namespace mox_internal {

namespace {

using uchar = unsigned char;

// RFC 2231 attribute-char: a token character but "*", "'" and "%".
bool attribute_char(uchar c)
{
    return is_token_char(c) && c != '*' && c != '\'' && c != '%';
}

bool token(const char *p, size_t n)
{
    if (n == 0)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (!is_token_char(static_cast<uchar>(p[i])))
            return false;
    return true;
}

bool printable_ascii(const uchar *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] < 32 || p[i] > 126)
            return false;
    return true;
}

// The value as a quoted string, " and \ escaped (RFC 2045 section 5.1 and
// RFC 5322 section 3.2.4), after `lead`.
bool quote(Array<char> &to, Span lead, const char *p, size_t n)
{
    bool ok = to.append(lead.p, lead.n) && to.push('"');
    for (size_t i = 0; i < n && ok; ++i) {
        if (p[i] == '"' || p[i] == '\\')
            ok = to.push('\\');
        ok = ok && to.push(p[i]);
    }
    return ok && to.push('"');
}

// "=?", which readers of a plain value may take for an encoded word.
bool needs_encoding_in_quotes(const uchar *p, size_t n)
{
    for (size_t i = 0; i + 1 < n; ++i)
        if (p[i] == '=' && p[i + 1] == '?')
            return true;
    return false;
}

size_t percent_cost(const uchar *p, size_t len)
{
    size_t cost = 0;
    for (size_t k = 0; k < len; ++k)
        cost += attribute_char(p[k]) ? 1 : 3;
    return cost;
}

size_t percent_put(char *dst, const uchar *p, size_t len)
{
    size_t o = 0;
    for (size_t k = 0; k < len; ++k) {
        if (attribute_char(p[k])) {
            dst[o++] = static_cast<char>(p[k]);
        } else {
            o += put_hex_escape(dst + o, '%', p[k]);
        }
    }
    return o;
}

// The RFC 2231 form: name*=utf-8''... when it fits a line, else sections
// name*0*=utf-8''..., name*1*=..., each on a line of at most 78 characters
// where the name leaves room, each of whole characters (readers that
// convert each section alone get no broken character).
void extended(FieldLine &line, Span name, const uchar *v, size_t n, bool last)
{
    const Span semi = last ? Span{} : Span{";", 1};
    const size_t total = percent_cost(v, n);
    char buf[160];
    if (1 + name.n + 9 + total + semi.n <= kSoftLine) { // " name*=utf-8''...;"
        size_t o = 0;
        std::memcpy(buf, "*=utf-8''", 9);
        o = 9 + percent_put(buf + 9, v, n);
        line.item(Span{" ", 1}, name, Span{buf, o}, semi);
        return;
    }
    size_t i = 0;
    for (unsigned long k = 0; i < n && line.code() == MOX_WRITER_OK; ++k) {
        size_t o =
            static_cast<size_t>(std::snprintf(buf, 32, "*%lu*=%s", k, k == 0 ? "utf-8''" : ""));
        const size_t fixed = 1 + name.n + o + 1; // the space, the name, ";"
        size_t room = fixed < kSoftLine ? kSoftLine - fixed : 0;
        if (room < 12)
            room = 12; // one character at the least (four bytes, escaped)
        if (room > sizeof buf - o)
            room = sizeof buf - o;
        size_t used = 0;
        while (i < n) {
            const size_t len = utf8_char_length(v + i, n - i);
            const size_t cost = percent_cost(v + i, len);
            if (used + cost > room)
                break;
            o += percent_put(buf + o, v + i, len);
            used += cost;
            i += len;
        }
        line.item(Span{" ", 1}, name, Span{buf, o}, i == n ? semi : Span{";", 1});
    }
}

// The name="..." form older readers take: the value quoted, or RFC 2047
// words inside the quotes for a value that is not printable ASCII (or
// holds "=?"), as most mail programs write it.  A quoted value is never
// folded: the readers that take this form are the ones that do not unfold
// a parameter (Python's compat32 get_filename() gives "long\n name"), so
// it stands on a line of its own, up to 998 characters, and goes as words
// beyond that.
void legacy(FieldLine &line, Span name, const uchar *v, size_t n, bool last)
{
    Array<char> quoted; // name="value";
    if (!quoted.append(name.p, name.n) ||
        !quote(quoted, Span{"=", 1}, reinterpret_cast<const char *>(v), n) || !quoted.push(';')) {
        line.fail(MOX_WRITER_NO_MEMORY);
        return;
    }
    const bool words = !printable_ascii(v, n) || needs_encoding_in_quotes(v, n) ||
                       1 + 1 + quoted.size() > kHardLine;
    if (!words) {
        line.item(Span{" ", 1}, Span{quoted.data(), quoted.size() - (last ? 1 : 0)});
        return;
    }
    Array<char> lead;
    if (!lead.append(name.p, name.n) || !lead.append("=\"", 2)) {
        line.fail(MOX_WRITER_NO_MEMORY);
        return;
    }
    const Span close = last ? Span{"\"", 1} : Span{"\";", 2};
    encoded_words(line, Span{" ", 1}, Span{lead.data(), lead.size()}, v, n, true, close);
}

} // namespace

int field_param_check(const char *name, const char *value)
{
    if (name == nullptr)
        return MOX_WRITER_BAD_NAME;
    const size_t n = std::strlen(name);
    if (!token(name, n))
        return MOX_WRITER_BAD_NAME;
    for (size_t i = 0; i < n; ++i)
        if (!attribute_char(static_cast<uchar>(name[i])))
            return MOX_WRITER_BAD_NAME; // "*", "'" and "%" mean RFC 2231 forms
    return value_check(value, true);
}

int field_content_type_check(const char *type)
{
    if (type == nullptr)
        return MOX_WRITER_BAD_VALUE;
    const char *slash = std::strchr(type, '/');
    if (slash == nullptr || !token(type, static_cast<size_t>(slash - type)) ||
        !token(slash + 1, std::strlen(slash + 1)))
        return MOX_WRITER_BAD_VALUE;
    return MOX_WRITER_OK;
}

int field_with_params(FieldOut &out, const char *name, const char *value, const FieldParam *params,
                      size_t count)
{
    int code = field_name_check(name);
    if (code != MOX_WRITER_OK)
        return code;
    // "type/subtype" or a disposition token.
    const size_t vn = value != nullptr ? std::strlen(value) : 0;
    if (value == nullptr || vn == 0 || vn > kHardLine / 2)
        return MOX_WRITER_BAD_VALUE;
    for (size_t i = 0; i < vn; ++i)
        if (value[i] != '/' && !is_token_char(static_cast<uchar>(value[i])))
            return MOX_WRITER_BAD_VALUE;
    for (size_t k = 0; k < count; ++k) {
        code = field_param_check(params[k].name, params[k].value);
        if (code != MOX_WRITER_OK)
            return code;
    }

    FieldLine line(out);
    line.begin(name);
    line.item(Span{" ", 1}, Span{value, vn}, count != 0 ? Span{";", 1} : Span{});
    for (size_t k = 0; k < count && line.code() == MOX_WRITER_OK; ++k) {
        const bool last = k + 1 == count;
        const Span pname = span(params[k].name);
        const char *v = params[k].value != nullptr ? params[k].value : "";
        const size_t n = std::strlen(v);
        const uchar *u = reinterpret_cast<const uchar *>(v);
        const Span semi = last ? Span{} : Span{";", 1};
        if (printable_ascii(u, n) && !needs_encoding_in_quotes(u, n)) {
            if (token(v, n) && 1 + pname.n + 1 + n + semi.n <= kSoftLine) {
                line.item(Span{" ", 1}, pname, Span{"=", 1}, Span{v, n}, semi);
                continue;
            }
            Array<char> quoted;
            if (!quote(quoted, Span{"=", 1}, v, n)) {
                line.fail(MOX_WRITER_NO_MEMORY);
                break;
            }
            if (1 + pname.n + quoted.size() + semi.n <= kSoftLine) {
                line.item(Span{" ", 1}, pname, Span{quoted.data(), quoted.size()}, semi);
                continue;
            }
        }
        // Readers that know RFC 2231 take the first of the two forms
        // (Python's email package and GMime alike), so it goes first; the
        // others skip its starred names and take the plain one.
        extended(line, pname, u, n, false);
        legacy(line, pname, u, n, last);
    }
    return line.finish();
}

} // namespace mox_internal
