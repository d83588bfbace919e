// Address fields (RFC 5322 section 3.4) read as mail readers show them: a
// list of mailboxes, each with its display name, comments and email, and
// the groups they belong to.
//
// The value is cut into items here, aware of quotes, comments (nested, RFC
// 5322 section 3.2.2) and angle brackets; each item is then read by
// mox_address_parse.  A group opens at a ":" that comes before any "<" or
// "@" of its item and closes at ";"; groups do not nest, so a ":" inside
// one is text.  An item that is not an address keeps its text as its email
// (inside its angle brackets when it has them), and an item that is only a
// comment, or empty, is no mailbox.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/alloc.h"
#include "base/internal.h"
#include "header/address_internal.h"
#include "header/comments.h"
#include "header/mailbox_list_internal.h"
#include "mox.h"

namespace mox_internal {

namespace {

using Mailbox = MailboxScratch::Mailbox;
using Group = MailboxScratch::Group;
constexpr size_t kNone = MailboxScratch::kNoString;

void free_fields(mox_address &a)
{
    std::free(a.name);
    std::free(a.local);
    std::free(a.domain);
}

// The bytes the reader acts on outside quotes; any other is kept as text,
// a run of them at once.
struct ActTable {
    bool acts[256] = {};
    constexpr ActTable()
    {
        for (const unsigned char c : std::string_view("\"(<>@,;:"))
            acts[c] = true;
    }
};
constexpr ActTable kActs;

const char *plain_run(const char *p, const char *end)
{
    while (p < end && !kActs.acts[static_cast<unsigned char>(*p)])
        ++p;
    return p;
}

std::string_view view(const Array<char> &a)
{
    return std::string_view(a.data() != nullptr ? a.data() : "", a.size());
}

class Reader {
  public:
    Reader(MailboxScratch &s, Names names) : s_(s), names_(names)
    {
        s_.text.shrink(0);
        s_.comments.shrink(0);
        s_.strings.shrink(0);
        s_.mailboxes.shrink(0);
        s_.groups.shrink(0);
    }

    bool run(const char *p, const char *end)
    {
        bool quoted = false, angle = false, saw_address = false;
        while (p < end && ok_) {
            const char c = *p++;
            if (quoted) {
                keep(s_.text, c);
                if (c == '\\' && p < end)
                    keep(s_.text, *p++);
                else if (c == '"')
                    quoted = false;
                continue;
            }
            switch (c) {
            case '"':
                quoted = true;
                keep(s_.text, c);
                break;
            case '(':
                // A comment stands for one space in the item; its text is
                // kept apart, comments joined by a space.
                if (s_.comments.size() != 0)
                    keep(s_.comments, ' ');
                keep(s_.text, ' ');
                p = walk_comment(p, end, Nesting::Nested, [this](const char *bytes, size_t n) {
                    if (!s_.comments.append(bytes, n))
                        ok_ = false;
                });
                break;
            case '<':
                angle = true;
                saw_address = true;
                keep(s_.text, c);
                break;
            case '>':
                angle = false;
                keep(s_.text, c);
                break;
            case '@':
                saw_address = true;
                keep(s_.text, c);
                break;
            case ',':
                if (angle) {
                    keep(s_.text, c);
                    break;
                }
                item();
                saw_address = false;
                break;
            case ';':
                if (angle) {
                    keep(s_.text, c);
                    break;
                }
                item();
                saw_address = false;
                group_ = -1;
                break;
            case ':':
                if (!angle && !saw_address && group_ < 0) {
                    open_group(trim(view(s_.text)));
                    s_.text.shrink(0);
                    s_.comments.shrink(0);
                    break;
                }
                keep(s_.text, c);
                break;
            default: {
                const char *run_end = plain_run(p, end);
                if (!s_.text.append(p - 1, static_cast<size_t>(run_end - p) + 1))
                    ok_ = false;
                p = run_end;
            }
            }
        }
        item();
        return ok_;
    }

  private:
    void keep(Array<char> &a, char c)
    {
        if (!a.push(c))
            ok_ = false;
    }

    // Keeps a string; kNone for an empty one when `empty_is_none`.
    size_t add(std::string_view text, bool empty_is_none)
    {
        if (text.empty() && empty_is_none)
            return kNone;
        const size_t at = s_.strings.size();
        if (!s_.strings.append(text.data(), text.size()) || !s_.strings.push('\0')) {
            ok_ = false;
            return kNone;
        }
        return at;
    }

    void open_group(std::string_view written)
    {
        // A copy to unquote, NUL-terminated.
        CString copy(static_cast<char *>(mox_alloc(written.size() + 1)));
        if (!copy) {
            ok_ = false;
            return;
        }
        std::memcpy(copy.get(), written.data(), written.size());
        copy.get()[written.size()] = '\0';
        CString unquoted(mox_unquote(copy.get()));
        if (!unquoted) {
            ok_ = false;
            return;
        }
        const Group group{add(unquoted.get(), true), s_.mailboxes.size(), 0};
        if (!s_.groups.push(group)) {
            ok_ = false;
            return;
        }
        group_ = static_cast<int64_t>(s_.groups.size() - 1);
    }

    void item()
    {
        if (!s_.text.push('\0')) {
            ok_ = false;
            return;
        }
        const std::string_view text = trim(std::string_view(s_.text.data(), s_.text.size() - 1));
        if (!text.empty())
            address(text, trim(view(s_.comments)));
        s_.text.shrink(0);
        s_.comments.shrink(0);
    }

    void address(std::string_view text, std::string_view comments)
    {
        // The email when the item holds no address: its text (inside the
        // angle brackets when it has them), taken before the parse cuts it.
        std::string_view bare = text;
        const size_t open = text.find('<');
        if (open != std::string_view::npos) {
            bare = text.substr(open + 1);
            bare = bare.substr(0, bare.find('>'));
        }
        const size_t mark = s_.strings.size();
        size_t email = add(trim(bare), false);
        // Parsed in place: the item's text ends the scratch array.
        char *item = s_.text.data() + (text.data() - s_.text.data());
        item[text.size()] = '\0';
        mox_address parsed{};
        mox_address *a = &parsed;
        if (!parse_address_item(item, a) || !ok_) {
            free_fields(parsed);
            ok_ = false;
            return;
        }
        if (a->local != nullptr && a->domain != nullptr) {
            const std::string_view local = trim(a->local), domain = trim(a->domain);
            s_.strings.shrink(mark);
            email = mark;
            if (!s_.strings.append(local.data(), local.size()) || !s_.strings.push('@') ||
                !s_.strings.append(domain.data(), domain.size()) || !s_.strings.push('\0'))
                ok_ = false;
        } else if (open == std::string_view::npos && a->name != nullptr) {
            s_.strings.shrink(mark);
            email = add("", false);
        }
        // A name before "<...>" that holds no address ('"Joe" <>', as
        // bounces are sent) is kept as written unless the caller asks for it
        // unquoted (RFC 5322 section 3.2.4: a quoted string's value is its
        // content, quoted pairs resolved), as it is for an address.
        CString unquoted;
        const char *written = a->name;
        if (names_ == Names::Unquoted && written != nullptr && open != std::string_view::npos &&
            (a->local == nullptr || a->domain == nullptr)) {
            unquoted.reset(mox_unquote(written));
            if (!unquoted) {
                free_fields(parsed);
                ok_ = false;
                return;
            }
            written = unquoted.get();
        }
        const size_t name = add(written != nullptr ? trim(written) : std::string_view(), true);
        free_fields(parsed);
        const size_t comment = add(comments, true);
        if (!ok_)
            return;
        if (name == kNone && comment == kNone && s_.strings[email] == '\0') {
            s_.strings.shrink(mark); // nothing to show
            return;
        }
        if (!s_.mailboxes.push(Mailbox{name, comment, email, group_})) {
            ok_ = false;
            return;
        }
        if (group_ >= 0)
            ++s_.groups[static_cast<size_t>(group_)].count;
    }

    MailboxScratch &s_;
    Names names_;
    int64_t group_ = -1; // the open group, or -1
    bool ok_ = true;
};

} // namespace

mox_mailbox_list *parse_mailbox_list(const char *text, size_t length, MailboxScratch &scratch,
                                     Names names)
{
    Reader reader(scratch, names);
    if (text == nullptr)
        length = 0;
    if (!reader.run(text, text + length))
        return nullptr;

    // One block: the list, the mailboxes, the groups, then the strings.
    const size_t count = scratch.mailboxes.size();
    const size_t groups = scratch.groups.size();
    const size_t head =
        sizeof(mox_mailbox_list) + count * sizeof(mox_mailbox) + groups * sizeof(mox_mailbox_group);
    char *block = static_cast<char *>(mox_alloc(head + scratch.strings.size() + 1));
    if (block == nullptr)
        return nullptr;
    auto *list = reinterpret_cast<mox_mailbox_list *>(block);
    auto *mailboxes = reinterpret_cast<mox_mailbox *>(block + sizeof(mox_mailbox_list));
    auto *group_nodes = reinterpret_cast<mox_mailbox_group *>(mailboxes + count);
    char *strings = block + head;
    if (scratch.strings.size() != 0)
        std::memcpy(strings, scratch.strings.data(), scratch.strings.size());
    strings[scratch.strings.size()] = '\0';
    auto string = [strings](size_t at) -> const char * {
        return at == kNone ? nullptr : strings + at;
    };
    for (size_t i = 0; i < count; ++i) {
        const Mailbox &m = scratch.mailboxes[i];
        mailboxes[i] = mox_mailbox{string(m.name), string(m.comment), string(m.email), m.group};
    }
    for (size_t i = 0; i < groups; ++i) {
        const Group &g = scratch.groups[i];
        group_nodes[i] = mox_mailbox_group{string(g.name), g.first, g.count};
    }
    *list = mox_mailbox_list{
        count != 0 ? mailboxes : nullptr, count, groups != 0 ? group_nodes : nullptr, groups};
    return list;
}

} // namespace mox_internal

extern "C" mox_mailbox_list *mox_mailbox_list_parse(const char *text, size_t length)
{
    mox_internal::MailboxScratch scratch;
    return mox_internal::parse_mailbox_list(text, length, scratch);
}

extern "C" void mox_mailbox_list_free(mox_mailbox_list *list)
{
    std::free(list);
}
