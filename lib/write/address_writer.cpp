// Address fields (RFC 5322 section 3.4): mailboxes and groups read with the
// library's own mailbox list reader, checked and written again, display
// names as atoms, quoted strings or RFC 2047 words (section 5(3)).
//
// A list is refused (MOX_WRITER_BAD_VALUE) when
//  - it holds no mailbox and no group;
//  - an item's email is not "local@domain": a dot-atom or a quoted string
//    without white space before the one "@" outside quotes, a dot-atom or
//    a domain literal after it (UTF-8 letters allowed, RFC 6532); so a
//    bare word ("Ann", "me"), two addresses without a comma, a bang path;
//  - the reader would pass text over without a trace: a quoted string,
//    comment or "<" left open, a second "<...>" in one item, anything but
//    comments after an item's "<...>";
//  - a group has no name;
//  - a display name decodes (RFC 2047 words in it) to CR, LF or NUL.
// Empty items ("a@x, , b@x") are dropped, a group left open is closed, a
// comment stands in for a missing display name and is dropped otherwise;
// display names given as RFC 2047 words are decoded and encoded again.
#include <cstdlib>

#include "base/utf8.h"
#include "write/field_build.h"

namespace mox_internal {

namespace {

using uchar = unsigned char;

bool is_dtext(uchar c)
{
    return c > 32 && c < 127 && c != '[' && c != ']' && c != '\\';
}

// A dot-atom (RFC 5322 section 3.2.3; UTF-8 beyond ASCII as RFC 6532
// allows it): atoms of atext joined by single dots.
bool dot_atom(const uchar *p, size_t n)
{
    if (n == 0 || p[0] == '.' || p[n - 1] == '.')
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == '.' ? p[i - 1] == '.' : !(is_atext(p[i]) || p[i] >= 0x80))
            return false;
    }
    return true;
}

// "local@domain" (RFC 5322 section 3.4.1): a dot-atom or quoted string
// (without white space) before the one "@" outside quotes, a dot-atom or
// domain literal after it.  No white space, controls or angle brackets.
bool addr_spec(const uchar *p, size_t n)
{
    size_t at;
    if (n != 0 && p[0] == '"') {
        size_t i = 1;
        while (i < n && p[i] != '"') {
            if (p[i] == '\\')
                ++i;
            if (i >= n || p[i] < 33 || p[i] == 127)
                return false;
            ++i;
        }
        if (i >= n || i == 1 || i + 1 >= n || p[i + 1] != '@')
            return false;
        at = i + 1;
    } else {
        const void *found = std::memchr(p, '@', n);
        if (found == nullptr)
            return false;
        at = static_cast<size_t>(static_cast<const uchar *>(found) - p);
        if (!dot_atom(p, at))
            return false;
    }
    const uchar *d = p + at + 1;
    const size_t dn = n - at - 1;
    if (dn >= 2 && d[0] == '[' && d[dn - 1] == ']') {
        for (size_t i = 1; i + 1 < dn; ++i)
            if (!is_dtext(d[i]))
                return false;
        return true;
    }
    return dot_atom(d, dn);
}

bool phrase_needs_encoding(const uchar *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < 32 || p[i] > 126)
            return true;
        if (p[i] == '=' && i + 1 < n && p[i + 1] == '?')
            return true;
    }
    return false;
}

// Words of atext separated by single spaces.
bool atoms(const uchar *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == ' ') {
            if (i == 0 || i + 1 == n || p[i + 1] == ' ')
                return false;
        } else if (!is_atext(p[i])) {
            return false;
        }
    }
    return true;
}

void trim(const uchar *&p, size_t &n)
{
    while (n != 0 && is_wsp(p[0])) {
        ++p;
        --n;
    }
    while (n != 0 && is_wsp(p[n - 1]))
        --n;
}

// A name as the reader gives it (RFC 2047 words not decoded) in UTF-8:
// decoded, so that it is encoded again as needed.  NULL when memory ran
// out; `bad` when it decodes to a line break or NUL.
struct Decoded {
    char *text = nullptr;
    size_t n = 0;
    bool bad = false;
    ~Decoded() { std::free(text); }
};

bool decode_name(const char *name, Decoded &out)
{
    const size_t n = std::strlen(name);
    if (std::strstr(name, "=?") == nullptr) {
        out.n = n;
        out.text = nullptr;
        return true;
    }
    int flags = 0;
    out.text = mox_decode_words(name, n, &out.n, &flags);
    if (out.text == nullptr)
        return false;
    out.bad = std::memchr(out.text, '\r', out.n) != nullptr ||
              std::memchr(out.text, '\n', out.n) != nullptr ||
              std::memchr(out.text, '\0', out.n) != nullptr;
    return true;
}

// What the mailbox list reader passes over without a trace, so that a
// list that would lose text is refused rather than written shorter: a
// quoted string, comment or angle address left open, a second "<...>" in
// an item, or anything but comments after one ("Ann <a@example.org> b@x"
// would lose "b@x").
bool list_shape(const uchar *p, size_t n)
{
    bool in_angle = false, closed = false;
    for (size_t i = 0; i < n; ++i) {
        const uchar c = p[i];
        if (is_wsp(c))
            continue;
        if (c == '(') {
            size_t depth = 1;
            for (++i; i < n && depth != 0; ++i) {
                if (p[i] == '\\')
                    ++i;
                else if (p[i] == '(')
                    ++depth;
                else if (p[i] == ')')
                    --depth;
            }
            if (depth != 0)
                return false;
            --i;
            continue;
        }
        if (in_angle) {
            if (c == '>') {
                in_angle = false;
                closed = true;
            } else if (c == '<') {
                return false;
            } else if (c == '"') {
                for (++i; i < n && p[i] != '"'; ++i)
                    if (p[i] == '\\')
                        ++i;
                if (i >= n)
                    return false;
            }
            continue;
        }
        if (c == ',' || c == ';') {
            closed = false;
            continue;
        }
        if (closed || c == '>')
            return false;
        if (c == '<') {
            in_angle = true;
        } else if (c == '"') {
            for (++i; i < n && p[i] != '"'; ++i)
                if (p[i] == '\\')
                    ++i;
            if (i >= n)
                return false;
        }
    }
    return !in_angle;
}

struct Entry {
    enum Kind : uint8_t { Mailbox, GroupOpen, EmptyGroup } kind;
    uint64_t index;
};

} // namespace

void phrase(FieldLine &line, Span ws, const uchar *text, size_t n, Span close)
{
    if (phrase_needs_encoding(text, n)) {
        encoded_words(line, ws, Span{}, text, n, true, close);
        return;
    }
    const char *t = reinterpret_cast<const char *>(text);
    // A name is folded inside only when a line of its own cannot hold it:
    // GMime (3.2) keeps the line break of a fold in the name it gives.
    if (atoms(text, n) && ws.n + n + close.n <= kSoftLine) {
        line.item(ws, Span{t, n}, close);
        return;
    }
    if (atoms(text, n)) {
        size_t i = 0;
        while (i < n) {
            const void *sp = std::memchr(t + i, ' ', n - i);
            size_t end = sp != nullptr ? static_cast<size_t>(static_cast<const char *>(sp) - t) : n;
            line.item(ws, Span{t + i, end - i}, end == n ? close : Span{});
            ws = Span{" ", 1};
            i = end + 1;
        }
        return;
    }
    // A quoted string, " and \ escaped (RFC 5322 section 3.2.4); folds may
    // go before its spaces, which unfolding gives back.
    Array<char> quoted;
    bool ok = quoted.push('"');
    for (size_t i = 0; i < n && ok; ++i) {
        if (t[i] == '"' || t[i] == '\\')
            ok = quoted.push('\\');
        ok = ok && quoted.push(t[i]);
    }
    ok = ok && quoted.push('"');
    if (!ok) {
        line.fail(MOX_WRITER_NO_MEMORY);
        return;
    }
    const char *q = quoted.data();
    const size_t qn = quoted.size();
    if (ws.n + qn + close.n <= kSoftLine) {
        line.item(ws, Span{q, qn}, close);
        return;
    }
    size_t i = 0;
    while (i < qn) {
        size_t end = i;
        while (end < qn && q[end] != ' ')
            ++end;
        size_t next = end;
        while (next < qn && q[next] == ' ')
            ++next;
        line.item(ws, Span{q + i, end - i}, next == qn ? close : Span{});
        ws = Span{q + end, next - end};
        i = next;
    }
}

int field_addresses(FieldOut &out, const char *name, const char *list)
{
    int code = field_name_check(name);
    if (code == MOX_WRITER_OK)
        code = value_check(list, true);
    if (code != MOX_WRITER_OK)
        return code;
    const char *text = list != nullptr ? list : "";
    if (!list_shape(reinterpret_cast<const uchar *>(text), std::strlen(text)))
        return MOX_WRITER_BAD_VALUE;
    mox_mailbox_list *parsed = mox_mailbox_list_parse(text, std::strlen(text));
    if (parsed == nullptr)
        return MOX_WRITER_NO_MEMORY;
    struct Release {
        mox_mailbox_list *list;
        ~Release() { mox_mailbox_list_free(list); }
    } release{parsed};

    // Every item an address; groups named.
    if (parsed->count == 0 && parsed->group_count == 0)
        return MOX_WRITER_BAD_VALUE;
    for (uint64_t i = 0; i < parsed->count; ++i) {
        const char *email = parsed->mailboxes[i].email;
        if (!addr_spec(reinterpret_cast<const uchar *>(email), std::strlen(email)))
            return MOX_WRITER_BAD_VALUE;
    }
    for (uint64_t g = 0; g < parsed->group_count; ++g)
        if (parsed->groups[g].name == nullptr)
            return MOX_WRITER_BAD_VALUE;

    // The items in the order written: empty groups where they stood.
    Array<Entry> entries;
    uint64_t g = 0;
    for (uint64_t i = 0; i <= parsed->count; ++i) {
        while (g < parsed->group_count && parsed->groups[g].count == 0 &&
               (parsed->groups[g].first <= i || i == parsed->count)) {
            if (!entries.push(Entry{Entry::EmptyGroup, g++}))
                return MOX_WRITER_NO_MEMORY;
        }
        if (i == parsed->count)
            break;
        const int64_t in = parsed->mailboxes[i].group;
        if (in >= 0 && parsed->groups[in].first == i) {
            if (!entries.push(Entry{Entry::GroupOpen, static_cast<uint64_t>(in)}))
                return MOX_WRITER_NO_MEMORY;
            g = static_cast<uint64_t>(in) + 1;
        }
        if (!entries.push(Entry{Entry::Mailbox, i}))
            return MOX_WRITER_NO_MEMORY;
    }

    FieldLine line(out);
    line.begin(name);
    Span ws{" ", 1};
    for (size_t e = 0; e < entries.size() && line.code() == MOX_WRITER_OK; ++e) {
        const bool more = e + 1 < entries.size();
        const Entry entry = entries[e];
        if (entry.kind != Entry::Mailbox) {
            Decoded decoded;
            const char *gname = parsed->groups[entry.index].name;
            if (!decode_name(gname, decoded))
                return MOX_WRITER_NO_MEMORY;
            const uchar *p =
                reinterpret_cast<const uchar *>(decoded.text != nullptr ? decoded.text : gname);
            size_t n = decoded.n;
            trim(p, n);
            if (decoded.bad || n == 0)
                return MOX_WRITER_BAD_VALUE;
            const char *close = entry.kind == Entry::GroupOpen ? ":" : more ? ":;," : ":;";
            phrase(line, ws, p, n, span(close));
        } else {
            const mox_mailbox &box = parsed->mailboxes[entry.index];
            const char *close = "";
            if (box.group >= 0) {
                const mox_mailbox_group &group = parsed->groups[box.group];
                if (entry.index + 1 == group.first + group.count)
                    close = more ? ";," : ";";
                else
                    close = ",";
            } else if (more) {
                close = ",";
            }
            // A comment stands in for a missing display name, as readers
            // show "a@example.org (Ann)"; other comments are dropped.
            const char *display = box.name != nullptr ? box.name : box.comment;
            Decoded decoded;
            if (display != nullptr && !decode_name(display, decoded))
                return MOX_WRITER_NO_MEMORY;
            const uchar *p = reinterpret_cast<const uchar *>(decoded.text != nullptr ? decoded.text
                                                             : display != nullptr    ? display
                                                                                     : "");
            size_t n = decoded.n;
            trim(p, n);
            if (decoded.bad)
                return MOX_WRITER_BAD_VALUE;
            if (n == 0) {
                line.item(ws, span(box.email), span(close));
            } else {
                phrase(line, ws, p, n, Span{});
                // The same close after the ">".
                const char *angle = close[0] == '\0'  ? ">"
                                    : close[0] == ',' ? ">,"
                                    : close[1] == ',' ? ">;,"
                                                      : ">;";
                line.item(Span{" ", 1}, Span{"<", 1}, span(box.email), span(angle));
            }
        }
        ws = Span{" ", 1};
    }
    return line.finish();
}

int field_mailbox(FieldOut &out, const char *name, const char *display, const char *address)
{
    int code = field_name_check(name);
    if (code == MOX_WRITER_OK)
        code = value_check(display, true);
    if (code == MOX_WRITER_OK)
        code = value_check(address, true);
    if (code != MOX_WRITER_OK)
        return code;
    if (address == nullptr ||
        !addr_spec(reinterpret_cast<const uchar *>(address), std::strlen(address)))
        return MOX_WRITER_BAD_VALUE;
    // The display name is text, never read for RFC 2047 words or quotes:
    // "=?" and specials in it are encoded or quoted like anything else.
    const uchar *p = reinterpret_cast<const uchar *>(display != nullptr ? display : "");
    size_t n = std::strlen(reinterpret_cast<const char *>(p));
    trim(p, n);

    FieldLine line(out);
    line.begin(name);
    if (n == 0) {
        line.item(Span{" ", 1}, span(address));
    } else {
        phrase(line, Span{" ", 1}, p, n, Span{});
        line.item(Span{" ", 1}, Span{"<", 1}, span(address), Span{">", 1});
    }
    return line.finish();
}

} // namespace mox_internal
