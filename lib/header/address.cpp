// Address header values -> group name and one node per comma-separated
// item.  A lenient, quote-aware splitter, not a validator: every item gives
// a node, and one that is not an address gives a node without parts.

#include <cstdlib>

#include "base/alloc.h"
#include "base/internal.h"
#include "header/address_internal.h"
#include "mox.h"

namespace {

using mox_internal::CString;
using mox_internal::is_blank;

char *skip_blanks(char *text)
{
    while (is_blank(*text))
        ++text;
    return text;
}

} // namespace

namespace mox_internal {

bool parse_address_item(char *item, mox_address *address)
{
    if (item == nullptr)
        return true;

    // The display name is cut out first but only stored at the end: it is
    // unquoted only when the item turns out to be a complete address.
    const char *name = nullptr;
    char *part = item;
    char *angle = mox_find_unquoted(item, '<', nullptr);
    const bool angle_form = *angle == '<';
    if (angle_form) {
        *angle = '\0';
        if (angle[1] == '\0')
            return true;
        char *end = angle;
        while (end > item && is_blank(end[-1]))
            --end;
        *end = '\0';
        if (end > item)
            name = item; // leading blanks stay, as after a comma
        part = angle + 1;
    }

    char *at = mox_find_unquoted(part, '@', ">");
    if (*at != '@' || at[1] == '\0') {
        if (name == nullptr)
            return true;
        address->name = mox_strdup(name); // quotes and escapes kept
        return address->name != nullptr;
    }
    *at = '\0';
    address->local = mox_strdup(angle_form ? part : skip_blanks(part));

    // A space ends the search for '>' without cutting: "j@x foo>bar" keeps
    // its whole domain, and so does a trailing space.
    char *domain = at + 1;
    char *close = mox_find_unquoted(domain, '>', " ");
    if (*close == '>')
        *close = '\0';
    address->domain = mox_strdup(domain);

    bool ok = address->local != nullptr && address->domain != nullptr;
    if (name != nullptr) {
        address->name = mox_unquote(name);
        ok = ok && address->name != nullptr;
    }
    return ok;
}

} // namespace mox_internal

// Out of memory while copying a field leaves that field NULL.
extern "C" mox_address *mox_address_parse(char *item)
{
    auto *address = static_cast<mox_address *>(mox_alloc_zeroed(1, sizeof(mox_address)));
    if (address != nullptr)
        mox_internal::parse_address_item(item, address);
    return address;
}

extern "C" void mox_address_free(mox_address *address)
{
    if (address == nullptr)
        return;
    std::free(address->name);
    std::free(address->local);
    std::free(address->domain);
    std::free(address);
}

extern "C" mox_address_list *mox_address_list_parse(const char *text)
{
    auto *list = static_cast<mox_address_list *>(mox_alloc_zeroed(1, sizeof(mox_address_list)));
    auto *head = static_cast<mox_address *>(mox_alloc_zeroed(1, sizeof(mox_address)));
    CString work(mox_strdup(text));
    if (list == nullptr || head == nullptr || !work) {
        std::free(list);
        std::free(head);
        return nullptr;
    }
    list->head = head;

    // A colon is a group marker only before any '<', '>' or ';' outside
    // quotes, so "<sip:a@b>" and "a@b;k:d" have no group.
    char *rest = work.get();
    char *colon = mox_find_unquoted(rest, ':', "<>;");
    if (*colon == ':') {
        *colon = '\0';
        list->group = mox_unquote(rest); // untrimmed: '"G" : x' names 'G '
        rest = skip_blanks(colon + 1);
    }

    // Appending at a kept tail keeps a million-address list linear.
    mox_address *tail = head;
    auto append = [&](mox_address *address) {
        tail->next = address;
        tail = address;
        ++list->count;
    };
    for (;;) {
        char *comma = mox_find_unquoted(rest, ',', nullptr);
        if (*comma == '\0')
            break;
        *comma = '\0';
        // Every item before a comma counts, even an empty one.
        mox_address *address = mox_address_parse(rest);
        if (address == nullptr)
            break; // out of memory: this item is retried as the last one
        append(address);
        rest = comma + 1;
    }
    // The final item counts only when it holds something, so a trailing
    // comma adds no node.
    if (*rest != '\0') {
        mox_address *address = mox_address_parse(rest);
        if (address != nullptr)
            append(address);
    }
    return list;
}

extern "C" void mox_address_list_free(mox_address_list *list)
{
    if (list == nullptr)
        return;
    if (list->head != nullptr) {
        mox_address *address = list->head->next;
        while (address != nullptr) {
            mox_address *next = address->next;
            mox_address_free(address);
            address = next;
        }
        std::free(list->head);
    }
    std::free(list->group);
    std::free(list);
}
