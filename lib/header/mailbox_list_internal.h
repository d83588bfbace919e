// The address-list reader of mox_mailbox_list_parse with its working
// arrays kept by the caller, for callers that read many fields in a row
// (the message record).
#ifndef MOX_MAILBOX_LIST_INTERNAL_H
#define MOX_MAILBOX_LIST_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "base/output.h"
#include "mox.h"

namespace mox_internal {

struct MailboxScratch {
    // A mailbox or group while the list is read: its strings as offsets
    // into `strings` (kNoString for none).
    static constexpr size_t kNoString = SIZE_MAX;
    struct Mailbox {
        size_t name, comment, email;
        int64_t group;
    };
    struct Group {
        size_t name;
        uint64_t first, count;
    };
    Array<char> text;     // the item being read, comments blanked
    Array<char> comments; // its comments' text
    Array<char> strings;  // every kept string, each NUL-terminated
    Array<Mailbox> mailboxes;
    Array<Group> groups;
};

// How the display name of an item whose "<...>" holds no address is kept:
// as written, quotes included (mox_mailbox_list_parse), or unquoted as an
// address's is (the message records).
enum class Names : uint8_t { AsWritten, Unquoted };

// mox_mailbox_list_parse with the caller's scratch arrays.
mox_mailbox_list *parse_mailbox_list(const char *text, size_t length, MailboxScratch &scratch,
                                     Names names = Names::AsWritten);

} // namespace mox_internal

#endif
