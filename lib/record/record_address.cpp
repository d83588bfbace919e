// Address fields of a record (RFC 5322 section 3.4) as JMAP EmailAddress
// lists: {name, email}, groups flattened or kept.  The field is read by the
// header layer's address-list reader (mox_mailbox_list_parse); here its
// mailboxes and groups become JSON.  As mail readers do, a comment stands
// in for a missing display name ("a@b (Joe)" is Joe), and a quoted name is
// unquoted also when its "<...>" holds no address ('"Joe" <>').
#include "base/internal.h"
#include "header/mailbox_list_internal.h"
#include "record/record_internal.h"

namespace mox_internal::record {

namespace {

class ListWriter {
  public:
    ListWriter(JsonWriter &json, bool groups, const char *charset)
        : json_(json), groups_(groups), charset_(charset)
    {
    }

    bool run(const mox_mailbox_list &list)
    {
        json_.begin_array();
        uint64_t next = 0; // the first mailbox not written
        for (uint64_t g = 0; g < list.group_count; ++g) {
            const mox_mailbox_group &group = list.groups[g];
            ungrouped(list, next, group.first);
            if (groups_) {
                json_.begin_object();
                json_.plain_key("name");
                name(group.name);
                json_.plain_key("addresses");
                json_.begin_array();
            }
            for (uint64_t i = group.first; i < group.first + group.count; ++i)
                mailbox(list.mailboxes[i]);
            if (groups_) {
                json_.end_array();
                json_.end_object();
            }
            next = group.first + group.count;
        }
        ungrouped(list, next, list.count);
        json_.end_array();
        return ok_;
    }

  private:
    // Mailboxes outside any group; with groups kept, a group without a name.
    void ungrouped(const mox_mailbox_list &list, uint64_t from, uint64_t to)
    {
        if (from == to)
            return;
        if (groups_) {
            json_.begin_object();
            json_.plain_key("name");
            json_.null();
            json_.plain_key("addresses");
            json_.begin_array();
        }
        for (uint64_t i = from; i < to; ++i)
            mailbox(list.mailboxes[i]);
        if (groups_) {
            json_.end_array();
            json_.end_object();
        }
    }

    void mailbox(const mox_mailbox &m)
    {
        json_.begin_object();
        json_.plain_key("name");
        name(m.name != nullptr ? m.name : m.comment);
        json_.plain_key("email");
        json_.string(m.email);
        json_.end_object();
    }

    // A display name: RFC 2047 words decoded (raw 8-bit text in the
    // message's charset), trimmed; null when empty.
    void name(const char *raw)
    {
        if (raw == nullptr) {
            json_.null();
            return;
        }
        std::string_view decoded;
        char *owner = nullptr;
        const bool done = decode_words(raw, charset_, decoded, owner);
        CString keep(owner);
        if (!done) {
            ok_ = false;
            json_.null();
            return;
        }
        const std::string_view text = trim(decoded);
        if (text.empty())
            json_.null();
        else
            json_.string(text);
    }

    JsonWriter &json_;
    bool groups_;
    const char *charset_;
    bool ok_ = true;
};

} // namespace

bool write_addresses(JsonWriter &json, std::string_view value, bool groups, const char *charset,
                     AddressScratch &scratch)
{
    mox_mailbox_list *list =
        parse_mailbox_list(value.data(), value.size(), scratch, Names::Unquoted);
    if (list == nullptr) {
        json.null();
        return false;
    }
    const bool ok = ListWriter(json, groups, charset).run(*list);
    mox_mailbox_list_free(list);
    return ok;
}

} // namespace mox_internal::record
