/*
 * Turns one mimejson record, a JSON object whose members are named as in RFC 8621, into the
 * Message that main writes. message_from_record parses the text and refuses anything that is not
 * an object, or that is an error record. It then runs a Reader. Reader::read adds header fields in
 * a fixed order, then the text and HTML bodies taken from bodyValues, then the attachments. It
 * stops at the first bad value, with a diagnostic. Attachment files are found under the --parts
 * folder by names worked out again from bodyStructure, so leaf_names must fill file_names_ before
 * the attachment parts are matched to them by partId.
 */
#include "mimecompose/record.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/input.h"
#include "mimeextract/naming.h"

namespace mimecompose {

using nlohmann::json;

bool read_record(int fd, std::string &text)
{
    // Reads until end of file in 64 KiB blocks and appends each block, so the whole record sits in
    // memory. A read error is reported as standard input's, whatever fd was passed.
    char block[1 << 16];
    for (;;) {
        ssize_t got = programs::read_full(fd, block, sizeof block);
        if (got < 0) {
            warn(std::string("standard input: ") + std::strerror(errno));
            return false;
        }
        if (got == 0)
            return true;
        text.append(block, static_cast<size_t>(got));
    }
}

namespace {

// Reads exactly n decimal digits starting at `at`. It returns false when the text is too short or
// holds a non-digit, and value may then hold a partial number.
bool digits(const std::string &text, size_t at, size_t n, int &value)
{
    if (at + n > text.size())
        return false;
    value = 0;
    for (size_t i = at; i < at + n; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

bool parse_rfc3339(const std::string &text, int64_t &seconds, int32_t &zone, bool &unknown_zone)
{
    // YYYY-MM-DDTHH:MM:SS, fractions of a second dropped, then Z or +-HH:MM.
    int year, month, day, hour, minute, second;
    // digits checks its own bounds, so a text shorter than the year fails at once. The size check
    // of 19 covers the separator characters indexed directly, up to the two digits of the seconds.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
        (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2, hour) ||
        text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second))
        return false;
    size_t at = 19;
    // Fraction digits are skipped, whatever their count, and the seconds are kept whole.
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
    }
    unknown_zone = false;
    zone = 0;
    // The zone must end the text exactly: either one 'Z' or 'z', or the six characters of "+HH:MM"
    // or "-HH:MM". Anything after the zone is refused.
    if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        // UTC
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') &&
               text[at + 3] == ':') {
        int zone_hours, zone_minutes;
        if (!digits(text, at + 1, 2, zone_hours) || !digits(text, at + 4, 2, zone_minutes) ||
            zone_minutes > 59)
            return false;
        // Minutes east of UTC, negative to the west: "-05:30" gives -(5*60+30) = -330.
        zone = (zone_hours * 60 + zone_minutes) * (text[at] == '-' ? -1 : 1);
        // "-00:00" gives zone 0, just as "+00:00" and "Z" do, but only "-00:00" is flagged as an
        // unknown local offset.
        unknown_zone = text[at] == '-' && zone == 0;
    } else {
        return false;
    }
    // A second of 60 is admitted for a leap second. A day up to 31 passes in any month and is left
    // for timegm to handle.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as if they were UTC, and the offset is then taken off. With
    // "+02:00", zone is 120, so 7200 seconds are subtracted to reach the instant.
    seconds = static_cast<int64_t>(timegm(&tm)) - static_cast<int64_t>(zone) * 60;
    return true;
}

namespace {

// A member present with the value null counts as absent, so "cc": null acts like no cc at all.
const json *member(const json &object, const char *name)
{
    auto it = object.find(name);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Returns an empty string for an absent, null or non-string member, so callers cannot tell "" from
// missing.
std::string string_member(const json &object, const char *name)
{
    const json *value = member(object, name);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A display name quoted (RFC 5322 quoted-string); the writer writes the
// list again and encodes what is not ASCII.
std::string quoted_name(const std::string &name)
{
    // Only '"' and '\' are escaped with a backslash. Every other byte, non-ASCII included, is
    // copied as it stands.
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string mailbox(const json &item)
{
    std::string name = string_member(item, "name");
    std::string email = string_member(item, "email");
    // No name gives the bare email. A name gives "\"Name\" <email>". When both are empty the
    // result is empty, and address_list drops it.
    return name.empty() ? email : quoted_name(name) + " <" + email + ">";
}

// A list of {name, email}, or with mimejson --groups of {name, addresses}.
bool address_list(const json &list, std::string &out)
{
    if (!list.is_array())
        return false;
    for (const json &item : list) {
        if (!item.is_object())
            return false;
        std::string piece;
        // A group entry: its own mailboxes are joined with ", " and, when the group has a name,
        // wrapped as "\"Name\": a, b;".
        if (const json *addresses = member(item, "addresses")) {
            if (!addresses->is_array())
                return false;
            std::string name = string_member(item, "name");
            std::string inner;
            for (const json &address : *addresses) {
                if (!address.is_object())
                    return false;
                if (!inner.empty())
                    inner += ", ";
                inner += mailbox(address);
            }
            // Mailboxes outside any group come as a group without a name.
            piece = name.empty() ? inner : quoted_name(name) + ": " + inner + ";";
        } else {
            piece = mailbox(item);
        }
        // Empty pieces are skipped, so a list whose entries all come out empty gives an empty
        // value while still returning true.
        if (piece.empty())
            continue;
        if (!out.empty())
            out += ", ";
        out += piece;
    }
    return true;
}

// Writes the instant in UTC with the zone "-0000", in the RFC 5322 day, month and time layout.
std::string date_text(int64_t seconds)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text,
                  sizeof text,
                  "%s, %02d %s %04d %02d:%02d:%02d -0000",
                  days[tm.tm_wday],
                  tm.tm_mday,
                  months[tm.tm_mon],
                  tm.tm_year + 1900,
                  tm.tm_hour,
                  tm.tm_min,
                  tm.tm_sec);
    return text;
}

// Holds references to the record and the message, and pointers into the record (uuencoded_), so it
// must not outlive either.
class Reader {
  public:
    Reader(const json &record, const char *parts, Message &message)
        : record_(record), parts_(parts), message_(message)
    {
    }

    // Fields are appended in this order: Sender, From, To, Cc, Bcc, Reply-To, Subject, Date,
    // Message-ID, In-Reply-To, References. The bodies and attachments follow, each stage only if
    // the one before succeeded.
    bool read()
    {
        static const char *const address_fields[][2] = {{"sender", "Sender"},
                                                        {"from", "From"},
                                                        {"to", "To"},
                                                        {"cc", "Cc"},
                                                        {"bcc", "Bcc"},
                                                        {"replyTo", "Reply-To"}};
        for (const auto &field : address_fields) {
            const json *list = member(record_, field[0]);
            if (list == nullptr)
                continue;
            std::string value;
            if (!address_list(*list, value))
                return bad(std::string("\"") + field[0] + "\" is no list of addresses");
            // A field without an address ("To: undisclosed-recipients:;"
            // and the like): an empty group says so (RFC 5322 section
            // 3.6.3).
            const std::string key = field[0];
            // This applies only when the JSON list itself is empty. A non-empty list whose entries
            // all came out empty writes no field. Sender, From and Reply-To with an empty list are
            // left out.
            if (value.empty() && list->empty() && (key == "to" || key == "cc" || key == "bcc"))
                value = "undisclosed-recipients:;";
            if (!value.empty())
                add(Field::addresses, field[1], value, field[0]);
        }
        if (const json *subject = member(record_, "subject")) {
            if (!subject->is_string())
                return bad("\"subject\" is no string");
            add(Field::text, "Subject", subject->get<std::string>(), "subject");
        }
        if (!date())
            return false;
        static const char *const id_fields[][2] = {{"messageId", "Message-ID"},
                                                   {"inReplyTo", "In-Reply-To"},
                                                   {"references", "References"}};
        for (const auto &field : id_fields) {
            const json *ids = member(record_, field[0]);
            if (ids == nullptr)
                continue;
            if (!ids->is_array())
                return bad(std::string("\"") + field[0] + "\" is no list");
            std::string value;
            for (const json &id : *ids) {
                if (!id.is_string())
                    return bad(std::string("\"") + field[0] + "\" holds something not a string");
                // Each id is wrapped in angle brackets and the ids are joined with spaces: ["a@b",
                // "c@d"] gives "<a@b> <c@d>". An empty array adds no field.
                value += (value.empty() ? "<" : " <") + id.get<std::string>() + ">";
            }
            if (!value.empty())
                add(Field::message_ids, field[1], value, field[0]);
        }
        return bodies() && attachments();
    }

  private:
    // Prefixes the diagnostic and returns false, so a caller can write `return bad(...)`.
    bool bad(const std::string &what)
    {
        warn("the record: " + what);
        return false;
    }

    // Every field added here is marked raw_fallback, with given_as set to "the record's " and the
    // JSON key, for the writer's diagnostics.
    void add(Field::Kind kind, const char *name, const std::string &value, const char *key)
    {
        message_.fields.push_back(
            {kind, name, value, 0, 0, std::string("the record's ") + key, true});
    }

    bool date()
    {
        const json *sent = member(record_, "sentAt");
        if (sent == nullptr)
            return true;
        int64_t seconds;
        int32_t zone;
        bool unknown;
        if (!sent->is_string() || !parse_rfc3339(sent->get<std::string>(), seconds, zone, unknown))
            return bad("\"sentAt\" is no RFC 3339 date");
        if (unknown) {
            // The time as written, its zone unknown: RFC 5322 section 3.3
            // writes that "-0000".
            add(Field::raw, "Date", date_text(seconds), "sentAt");
        } else {
            // A known zone becomes a date field written by the writer from its seconds and zone.
            // This field is not marked raw_fallback.
            message_.fields.push_back(
                {Field::date, "Date", "", seconds, zone, "the record's sentAt"});
        }
        return true;
    }

    // The values of a list's parts of one type, joined.  A record written
    // without --bodies has no bodyValues: its bodies cannot be had.
    bool values(const char *list, const char *type, std::optional<Body> &body)
    {
        const json *parts = member(record_, list);
        if (parts == nullptr)
            return true;
        if (!parts->is_array())
            return bad(std::string("\"") + list + "\" is no list");
        for (const json &part : *parts) {
            // Parts of another type in the list are skipped without a word. The text is then
            // looked up by the part's partId in bodyValues.
            if (!part.is_object() || string_member(part, "type") != type)
                continue;
            const std::string id = string_member(part, "partId");
            const json *all = member(record_, "bodyValues");
            const json *entry =
                all != nullptr && all->is_object() ? member(*all, id.c_str()) : nullptr;
            if (entry == nullptr || !entry->is_object() || member(*entry, "value") == nullptr ||
                !(*entry)["value"].is_string())
                return bad("no body value for part " + id +
                           " (write the record with mimejson --bodies)");
            // A truncated value is refused rather than sent cut short.
            if (const json *cut = member(*entry, "isTruncated");
                cut && cut->is_boolean() && cut->get<bool>())
                return bad("the body value of part " + id +
                           " is cut short (written with mimejson --max-body)");
            std::string value = (*entry)["value"].get<std::string>();
            // The first matching part creates an in-memory body with no path. Each later one is
            // appended after a line feed if the text so far does not end in one, so "a" then "b"
            // gives "a\nb".
            if (!body) {
                body = Body{"", std::string(), -1};
            } else if (!body->value->empty() && body->value->back() != '\n') {
                *body->value += '\n';
            }
            *body->value += value;
        }
        return true;
    }

    bool bodies()
    {
        // textBody holds the HTML parts where a message has no plain text,
        // and htmlBody the plain ones where it has no HTML (RFC 8621
        // section 4.1.4): each is taken from the list of its own kind.
        return values("textBody", "text/plain", message_.text) &&
               values("htmlBody", "text/html", message_.html);
    }

    // The leaves of the body structure in order, each with the name
    // mimeextract gives its file in a folder of its own.
    void leaf_names(const json &part, mimeextract::Namer &namer, unsigned &number)
    {
        // Multipart nodes only recurse into their object children, in order. Only leaves take a
        // number.
        if (const json *sub = member(part, "subParts"); sub != nullptr && sub->is_array()) {
            for (const json &child : *sub)
                if (child.is_object())
                    leaf_names(child, namer, number);
            return;
        }
        // A file uuencoded in a text part of a multipart is in the
        // structure too, after the part that holds it: named already.
        if (file_names_.count(string_member(part, "partId")) != 0)
            return;
        // Leaves are numbered from 1 in the order they are met. A uuencoded file takes the next
        // number, right after the part that holds it.
        ++number;
        const std::string name = string_member(part, "name");
        std::string chosen;
        // A null name is passed when the part has no "name" member at all, so an absent name is
        // told apart from an empty one.
        namer.claim(mimeextract::safe_name(member(part, "name") != nullptr ? name.c_str() : nullptr,
                                           number,
                                           string_member(part, "type")),
                    chosen);
        const std::string id = string_member(part, "partId");
        file_names_[id] = chosen;
        // Files uuencoded in a text part are not in the structure; they
        // come right after it, named by their "begin" lines.
        for (unsigned k = 1;; k++) {
            // The lookup tries "<partId>.u1", "<partId>.u2", … and stops at the first id missing
            // from the attachments.
            auto uu = uuencoded_.find(id + ".u" + std::to_string(k));
            if (uu == uuencoded_.end())
                break;
            ++number;
            const std::string uu_name = string_member(*uu->second, "name");
            namer.claim(
                mimeextract::safe_name(uu_name.c_str(), number, string_member(*uu->second, "type")),
                chosen);
            file_names_[uu->first] = chosen;
        }
    }

    bool attachments()
    {
        const json *list = member(record_, "attachments");
        if (list == nullptr)
            return true;
        if (!list->is_array())
            return bad("\"attachments\" is no list");
        // uuencoded files are indexed by a ".u" in their partId before the structure is walked,
        // because leaf_names needs them there.
        for (const json &part : *list)
            if (part.is_object() && string_member(part, "partId").find(".u") != std::string::npos)
                uuencoded_[string_member(part, "partId")] = &part;
        // File names are worked out only when a parts folder was given. Without one every
        // attachment is skipped further on.
        if (parts_ != nullptr) {
            if (const json *structure = member(record_, "bodyStructure");
                structure != nullptr && structure->is_object()) {
                mimeextract::Namer namer(-1, false);
                unsigned number = 0;
                leaf_names(*structure, namer, number);
            }
        }
        // The parts shown inline among the text and HTML that are neither
        // (an image of an HTML body is in both lists, so not in
        // attachments: RFC 8621 section 4.1.4) go with the attachments, so
        // that nothing of the message is lost.
        std::vector<const json *> parts;
        // seen keeps a part listed both in attachments and in a body list from being added twice.
        std::unordered_set<std::string> seen;
        for (const json &part : *list) {
            if (!part.is_object())
                return bad("\"attachments\" holds something not a part");
            parts.push_back(&part);
            seen.insert(string_member(part, "partId"));
        }
        for (const char *body : {"textBody", "htmlBody"}) {
            const json *inline_parts = member(record_, body);
            if (inline_parts == nullptr || !inline_parts->is_array())
                continue;
            for (const json &part : *inline_parts) {
                const std::string type = string_member(part, "type");
                if (part.is_object() && type != "text/plain" && type != "text/html" &&
                    seen.insert(string_member(part, "partId")).second)
                    parts.push_back(&part);
            }
        }
        for (const json *each : parts) {
            const json &part = *each;
            const std::string id = string_member(part, "partId");
            const std::string name = string_member(part, "name");
            const std::string shown = "part " + id + (name.empty() ? "" : " (" + name + ")");
            // Without --parts the attachment is dropped with a warning, and the message is still
            // written without it.
            if (parts_ == nullptr) {
                warn("the record's attachment " + shown +
                     " is left out: a record holds no attachment's content (see --parts)");
                continue;
            }
            auto file = file_names_.find(id);
            // A part missing from the structure has no file name to open, so the whole record is
            // refused.
            if (file == file_names_.end())
                return bad("attachment " + shown + " is not in \"bodyStructure\"");
            Attachment a;
            a.path = std::string(parts_) + "/" + file->second;
            a.type = string_member(part, "type");
            // A multipart read as one part (it has no boundary) is bytes
            // now: a multipart type would promise parts.
            if (a.type.empty() || a.type.rfind("multipart/", 0) == 0)
                a.type = "application/octet-stream";
            a.name = name;
            const std::string disposition = string_member(part, "disposition");
            if (!disposition.empty())
                a.disposition = disposition;
            a.charset = string_member(part, "charset");
            // The record's cid goes in as it stands. Attachment::content_id is documented to hold
            // no angle brackets.
            a.content_id = string_member(part, "cid");
            a.given_as = "the record's attachment " + shown;
            // An attachment without a name keeps none: its file's name
            // was made up.
            a.nameless = name.empty();
            struct stat st;
            // The recorded size is compared only for a regular file that stat can read, and a
            // mismatch only warns.
            if (const json *size = member(part, "size");
                size != nullptr && size->is_number_unsigned() && stat(a.path.c_str(), &st) == 0 &&
                S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) != size->get<uint64_t>())
                warn(a.path + ": " + std::to_string(st.st_size) + " bytes where the record's " +
                     shown + " has " + std::to_string(size->get<uint64_t>()) +
                     " (another message's parts?)");
            message_.attachments.push_back(a);
        }
        return true;
    }

    const json &record_;
    const char *parts_;
    Message &message_;
    // Maps partId to the file name chosen for it, including the ".uN" ids of uuencoded files.
    std::unordered_map<std::string, std::string> file_names_;
    std::unordered_map<std::string, const json *> uuencoded_;
};

} // namespace

bool message_from_record(const std::string &text, const char *parts, Message &message)
{
    // With exceptions turned off, invalid JSON yields a discarded value instead of throwing.
    json record = json::parse(text, nullptr, false);
    if (record.is_discarded()) {
        // JSON Lines: say so when the first line alone is a record.
        size_t newline = text.find('\n');
        // If the whole text fails but its first line parses alone, the input is taken to be
        // several records, one per line.
        if (newline != std::string::npos &&
            !json::parse(text.substr(0, newline), nullptr, false).is_discarded())
            warn("standard input holds more than one record: give one (head -n 1, or jq -c "
                 "'select(...)')");
        else
            warn("standard input holds no JSON record");
        return false;
    }
    if (!record.is_object()) {
        warn("standard input holds no JSON record (an object)");
        return false;
    }
    // Any non-null "error" member marks the record as an error record. It is shown as a string, or
    // as JSON text otherwise.
    if (const json *error = member(record, "error")) {
        warn("the record is an error record: " +
             (error->is_string() ? error->get<std::string>() : error->dump()));
        return false;
    }
    return Reader(record, parts, message).read();
}

} // namespace mimecompose
