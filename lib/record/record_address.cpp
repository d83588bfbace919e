// Address fields of a record (RFC 5322 section 3.4) as JMAP EmailAddress
// lists: {name, email}, groups flattened or kept.  The value is cut into
// items here, aware of quotes, comments and angle brackets; each item is then
// read by the library's address parser.  As mail readers do, a comment
// stands in for a missing display name ("a@b (Joe)" is Joe), and an item
// that is not an address keeps its text as the email.
#include <cstring>

#include "base/internal.h"
#include "record/record_internal.h"

namespace mox_internal::record {

namespace {

class ListWriter {
  public:
    ListWriter(JsonWriter &json, bool groups, AddressScratch &scratch)
        : json_(json), groups_(groups), text_(scratch.text), comments_(scratch.comments),
          email_(scratch.email)
    {
        text_.shrink(0);
        comments_.shrink(0);
    }

    bool run(std::string_view value)
    {
        json_.begin_array();
        int comment = 0;
        bool quoted = false, angle = false, saw_address = false;
        for (size_t i = 0; i < value.size() && ok_; ++i) {
            const char c = value[i];
            if (comment != 0) {
                if (c == '\\' && i + 1 < value.size()) {
                    keep(comments_, value[++i]);
                } else if (c == '(') {
                    ++comment;
                    keep(comments_, c);
                } else if (c == ')') {
                    if (--comment != 0)
                        keep(comments_, c);
                } else {
                    keep(comments_, c);
                }
                continue;
            }
            if (quoted) {
                keep(text_, c);
                if (c == '\\' && i + 1 < value.size())
                    keep(text_, value[++i]);
                else if (c == '"')
                    quoted = false;
                continue;
            }
            switch (c) {
            case '"':
                quoted = true;
                keep(text_, c);
                break;
            case '(':
                comment = 1;
                if (comments_.size() != 0)
                    keep(comments_, ' ');
                keep(text_, ' ');
                break;
            case '<':
                angle = true;
                saw_address = true;
                keep(text_, c);
                break;
            case '>':
                angle = false;
                keep(text_, c);
                break;
            case '@':
                saw_address = true;
                keep(text_, c);
                break;
            case ',':
                if (angle) {
                    keep(text_, c);
                    break;
                }
                item();
                saw_address = false;
                break;
            case ';':
                if (angle) {
                    keep(text_, c);
                    break;
                }
                item();
                saw_address = false;
                if (in_group_)
                    close_group();
                break;
            case ':':
                if (!angle && !saw_address && !in_group_) {
                    open_group(
                        trim(std::string_view(text_.data() ? text_.data() : "", text_.size())));
                    text_.shrink(0);
                    comments_.shrink(0);
                    break;
                }
                keep(text_, c);
                break;
            default:
                keep(text_, c);
            }
        }
        item();
        if (open_)
            end_group();
        json_.end_array();
        return ok_;
    }

  private:
    void keep(Array<char> &a, char c)
    {
        if (!a.push(c))
            ok_ = false;
    }

    // A display name: RFC 2047 words decoded, trimmed; null when empty.
    void name(std::string_view raw)
    {
        std::string_view decoded;
        char *owner = nullptr;
        const bool done = decode_words(raw, decoded, owner);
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

    void open_group(std::string_view group)
    {
        in_group_ = true;
        if (!groups_)
            return;
        if (open_)
            end_group();
        CString copy(static_cast<char *>(mox_alloc(group.size() + 1)));
        if (!copy) {
            ok_ = false;
            return;
        }
        std::memcpy(copy.get(), group.data(), group.size());
        copy.get()[group.size()] = '\0';
        CString unquoted(mox_unquote(copy.get()));
        if (!unquoted) {
            ok_ = false;
            return;
        }
        json_.begin_object();
        json_.plain_key("name");
        name(unquoted.get());
        json_.plain_key("addresses");
        json_.begin_array();
        open_ = true;
    }
    void close_group()
    {
        in_group_ = false;
        if (groups_ && open_)
            end_group();
    }
    void end_group()
    {
        json_.end_array();
        json_.end_object();
        open_ = false;
    }

    void item()
    {
        if (!text_.push('\0')) {
            ok_ = false;
            return;
        }
        const std::string_view text = trim(std::string_view(text_.data(), text_.size() - 1));
        const std::string_view comments =
            trim(std::string_view(comments_.data() ? comments_.data() : "", comments_.size()));
        // A comment alone is no address.
        if (!text.empty())
            address(text, comments);
        text_.shrink(0);
        comments_.shrink(0);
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
        bare = trim(bare);
        Array<char> &email = email_;
        email.shrink(0);
        if (!email.append(bare.data(), bare.size()))
            ok_ = false;
        const bool angle = open != std::string_view::npos;
        // Parsed in place: the item's text ends the buffer.
        char *item = const_cast<char *>(text.data());
        item[text.size()] = '\0';
        mox_address *a = mox_address_parse(item);
        if (a == nullptr) {
            ok_ = false;
            return;
        }
        if (a->local != nullptr && a->domain != nullptr) {
            const std::string_view local = trim(a->local), domain = trim(a->domain);
            email.shrink(0);
            if (!email.append(local.data(), local.size()) || !email.push('@') ||
                !email.append(domain.data(), domain.size()))
                ok_ = false;
        } else if (!angle && a->name != nullptr) {
            email.shrink(0);
        }
        std::string_view display = a->name ? trim(a->name) : std::string_view();
        if (display.empty())
            display = comments;
        if (!display.empty() || email.size() != 0) {
            if (groups_ && !open_) {
                // Addresses outside a group: a group without a name.
                json_.begin_object();
                json_.plain_key("name");
                json_.null();
                json_.plain_key("addresses");
                json_.begin_array();
                open_ = true;
            }
            json_.begin_object();
            json_.plain_key("name");
            if (display.empty())
                json_.null();
            else
                name(display);
            json_.plain_key("email");
            json_.string(std::string_view(email.data() ? email.data() : "", email.size()));
            json_.end_object();
        }
        mox_address_free(a);
    }

    JsonWriter &json_;
    bool groups_;
    Array<char> &text_;
    Array<char> &comments_;
    Array<char> &email_;
    bool in_group_ = false;
    bool open_ = false; // a group object is open (with groups_)
    bool ok_ = true;
};

} // namespace

bool write_addresses(JsonWriter &json, std::string_view value, bool groups, AddressScratch &scratch)
{
    return ListWriter(json, groups, scratch).run(value);
}

} // namespace mox_internal::record
