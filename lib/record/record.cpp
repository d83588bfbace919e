// Message records: one walk of the message model (mox_walk) gives the part
// tree and each part's content fields, keeps the header fields the record
// shows (the last instance of each, as RFC 8621 section 4.1.3 reads a
// field), and reads each leaf's body through the body reader for its
// decoded size and text; then the record is written as one JSON object
// shaped after the JMAP Email object.
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/internal.h"
#include "header/date_internal.h"
#include "mime/walk_internal.h"
#include "record/record_internal.h"

namespace {

using mox_internal::CString;
using mox_internal::JsonWriter;
using mox_internal::record::Array;
using mox_internal::record::kNoPart;
using mox_internal::record::LeafReader;
using mox_internal::record::Part;
using mox_internal::record::Selection;
using mox_internal::record::Str;
using mox_internal::record::Tree;
using mox_internal::record::trim;

// The header fields of the record, in the order it writes them.
enum Field {
    kMessageId,
    kInReplyTo,
    kReferences,
    kSender,
    kFrom,
    kTo,
    kCc,
    kBcc,
    kReplyTo,
    kSubject,
    kDate,
    kReceived,
    kFieldCount
};

struct FieldName {
    std::string_view header;
    std::string_view key;
};
constexpr FieldName kFields[kFieldCount] = {
    {"message-id", "messageId"},
    {"in-reply-to", "inReplyTo"},
    {"references", "references"},
    {"sender", "sender"},
    {"from", "from"},
    {"to", "to"},
    {"cc", "cc"},
    {"bcc", "bcc"},
    {"reply-to", "replyTo"},
    {"subject", "subject"},
    {"date", "sentAt"},
    {"received", "receivedAt"},
};

// The name of a header line: what precedes the colon (the line is not
// measured beyond it).
std::string_view raw_name(const char *line)
{
    const char *colon = std::strchr(line, ':');
    return colon != nullptr ? std::string_view(line, static_cast<size_t>(colon - line))
                            : std::string_view(line);
}

class Walk {
  public:
    Walk(mox_parser *parser, const mox_record_options *options)
        : p_(parser), options_(options),
          bodies_(options != nullptr && (options->flags & MOX_RECORD_BODIES) != 0),
          headers_(options != nullptr && (options->flags & MOX_RECORD_HEADERS) != 0),
          attached_(options != nullptr && (options->flags & MOX_RECORD_ATTACHED) != 0),
          leaf_(tree_, bodies_, options ? options->max_body : 0)
    {
    }
    ~Walk() { mox_walk_free(walk_); }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    // Ready for the next message, keeping the memory the last one grew:
    // an archive's records then allocate almost nothing, and a charset's
    // converter stays open from one message to the next.
    void reset(mox_parser *parser, const mox_record_options *options)
    {
        if (parser != walk_parser_) {
            mox_walk_free(walk_);
            walk_ = nullptr;
        }
        p_ = parser;
        options_ = options;
        bodies_ = options != nullptr && (options->flags & MOX_RECORD_BODIES) != 0;
        headers_ = options != nullptr && (options->flags & MOX_RECORD_HEADERS) != 0;
        attached_ = options != nullptr && (options->flags & MOX_RECORD_ATTACHED) != 0;
        leaf_.configure(bodies_, options ? options->max_body : 0);
        tree_.parts.shrink(0);
        tree_.texts.clear();
        tree_.previews.clear();
        tree_.bodies.clear();
        for (Str &field : fields_)
            field = Str{};
        header_items_.shrink(0);
        size_ = 0;
    }

    bool run();
    bool write(mox_buffer *out);
    // Only the part tree, with no header field, body or attached message
    // read: what the attachments are counted from.
    void tree_only() { tree_only_ = true; }
    const Tree &tree() const { return tree_; }

  private:
    struct HeaderItem {
        Str name;
        Str value;
    };

    bool top_header(const char *line, std::string_view name);
    bool add_part(const mox_entity &e);
    bool keep(Str &field, const char *text);
    bool leaf(const mox_entity &e);

    void write_addresses(JsonWriter &json, Str value, bool groups);
    void write_ids(JsonWriter &json, Str value);
    void write_text_fields(JsonWriter &json);
    void write_body_values(JsonWriter &json, const Selection &selection);
    void write_defects(JsonWriter &json);
    // The charset raw 8-bit header text is read in: found once a message.
    mox_internal::record::HeaderCharset header_charset_;

    mox_parser *p_;
    const mox_record_options *options_;
    bool bodies_;
    bool headers_;
    bool attached_; // MOX_RECORD_ATTACHED
    Tree tree_;
    LeafReader leaf_;
    mox_walk *walk_ = nullptr;
    mox_parser *walk_parser_ = nullptr; // the parser walk_ reads
    Str fields_[kFieldCount];
    Array<HeaderItem> header_items_;
    mox_internal::record::AddressScratch address_scratch_;
    uint64_t size_ = 0;
    bool tree_only_ = false;
    // The date of the message's mbox envelope line, when it has one that
    // reads: then its Received: fields are not kept for receivedAt.
    mox_date envelope_date_{};
    bool has_envelope_date_ = false;
};

// One header of the message: a field of the record (the last instance
// counts) and, with MOX_RECORD_HEADERS, an item of "headers"; the value
// unfolded as RFC 5322 section 2.2.3 says.
bool Walk::top_header(const char *line, std::string_view name)
{
    int field = kFieldCount;
    for (int f = 0; f < kFieldCount && field == kFieldCount; ++f)
        if (mox_internal::equal_ignoring_case(name, kFields[f].header))
            field = f;
    // The newest Received: field is the first (RFC 5321 section 4.4: each
    // server inserts its own at the top); the others are trace history.
    // None is needed when the envelope line gives the date.
    if (field == kReceived && (has_envelope_date_ || !fields_[kReceived].null()))
        field = kFieldCount;
    if (field == kFieldCount && !headers_)
        return true;
    size_t length = 0;
    const char *value = mox_walk_header_value(walk_, &length);
    if (value == nullptr)
        return false;
    const Str kept = tree_.texts.add(std::string_view(value, length));
    if (kept.null())
        return false;
    if (field != kFieldCount)
        fields_[field] = kept;
    if (headers_) {
        const HeaderItem item{tree_.texts.add(raw_name(line)), kept};
        if (!tree_.texts.ok() || !header_items_.push(item))
            return false;
    }
    return true;
}

bool Walk::keep(Str &field, const char *text)
{
    if (text == nullptr)
        return true;
    field = tree_.texts.add(text);
    return !field.null();
}

// A part as the walk has read its headers: its place in the tree and its
// content fields.
bool Walk::add_part(const mox_entity &e)
{
    const auto index = static_cast<int32_t>(tree_.parts.size());
    if (e.index != index || e.parent >= index)
        return false; // the walk hands out parts in order, parents first
    Part part;
    part.parent = e.index == 0 ? kNoPart : e.parent;
    if (e.within >= 0 && !e.uuencoded) // text read into the part it continues
        return tree_.parts.push(part);
    part.loose = e.uuencoded && part.parent == kNoPart;
    part.multipart = e.multipart != 0;
    if (!keep(part.id, e.part_id) || !keep(part.type, e.media_type) ||
        !keep(part.disposition, e.disposition_name) || !keep(part.cid, e.content_id))
        return false;
    // The charset and the file name are decoded only now, once.
    if (!keep(part.charset, mox_walk_charset(walk_)) || !keep(part.name, mox_walk_file_name(walk_)))
        return false;
    if (part.parent != kNoPart) {
        Part &up = tree_.parts[part.parent];
        if (up.last_child == kNoPart)
            up.first_child = index;
        else
            tree_.parts[up.last_child].next = index;
        up.last_child = index;
    }
    return tree_.parts.push(part);
}

bool Walk::leaf(const mox_entity &e)
{
    const bool resume = e.within >= 0 && !e.uuencoded;
    if (!leaf_.begin(walk_, resume ? e.within : e.index, resume))
        return false;
    if (attached_ && e.index != 0 && mox_internal::holds_message(e)) {
        tree_.parts[e.index].attachment_count =
            mox_internal::record::read_enclosed(walk_, leaf_, p_);
    } else {
        uint64_t n = 0;
        mox_eol eol = MOX_EOL_NONE;
        int more = 0;
        for (const char *text; (text = mox_walk_next_piece(walk_, &n, &eol, &more)) != nullptr;)
            if (more)
                leaf_.piece(text, static_cast<size_t>(n));
            else
                leaf_.line(text, static_cast<size_t>(n), eol);
    }
    const bool ok = leaf_.end();
    mox_internal::note_body_flags(walk_, leaf_.flags());
    return ok;
}

bool Walk::run()
{
    has_envelope_date_ =
        options_ != nullptr && options_->envelope != nullptr &&
        mox_internal::date::read_envelope_date(
            options_->envelope, static_cast<size_t>(options_->envelope_length), &envelope_date_);
    if (walk_ != nullptr) {
        mox_walk_restart(walk_);
    } else {
        walk_ = mox_walk_new(p_);
        walk_parser_ = p_;
        if (walk_ == nullptr)
            return false;
        // Each line goes to the leaf reader as it comes.
        mox_internal::walk_without_line_copies(walk_);
        mox_walk_set_flags(walk_, MOX_WALK_UUENCODED);
    }
    for (const mox_entity *e; (e = mox_walk_next(walk_)) != nullptr;) {
        const char *name = nullptr;
        size_t name_length = 0;
        for (const char *line; (line = mox_walk_next_field(walk_, &name, &name_length)) != nullptr;)
            if (e->index == 0 && name != nullptr && !tree_only_ &&
                !top_header(line, std::string_view(name, name_length)))
                return false;
        // The content fields are final once the header block is read.
        if (!add_part(*e))
            return false;
        // A multipart's preamble is passed over by the walk, and so is
        // every body when only the tree is wanted.
        if (!e->multipart && !tree_only_ && !leaf(*e))
            return false;
    }
    if (mox_walk_failed(walk_))
        return false;
    // In memory the message is the caller's block; from a descriptor, the
    // bytes of the lines the walk read.
    const mox_line_reader *r = p_->unfolder ? p_->unfolder->reader : nullptr;
    size_ = r != nullptr && r->fd == -1 ? r->size : mox_walk_bytes(walk_);
    return tree_.texts.ok() && tree_.previews.ok() && tree_.bodies.ok();
}

void Walk::write_addresses(JsonWriter &json, Str value, bool groups)
{
    if (value.null())
        json.null();
    else if (!mox_internal::record::write_addresses(
                 json, tree_.texts.view(value), groups, header_charset_.name, address_scratch_))
        tree_.texts.fail();
}

// Every <...> of the value, white space inside removed (JMAP
// asMessageIds); null when there is none.
void Walk::write_ids(JsonWriter &json, Str value)
{
    const std::string_view v = tree_.texts.view(value);
    bool any = false;
    for (size_t at = 0; at < v.size();) {
        const size_t open = v.find('<', at);
        if (open == std::string_view::npos)
            break;
        size_t close = open + 1;
        while (close < v.size() && v[close] != '<' && v[close] != '>')
            ++close;
        if (close == v.size())
            break;
        if (v[close] == '<') {
            at = close;
            continue;
        }
        char id[1024];
        size_t n = 0;
        for (size_t i = open + 1; i < close && n < sizeof id; ++i)
            if (static_cast<unsigned char>(v[i]) > ' ')
                id[n++] = v[i];
        if (n != 0) {
            if (!any)
                json.begin_array();
            any = true;
            json.string(std::string_view(id, n));
        }
        at = close + 1;
    }
    if (any)
        json.end_array();
    else
        json.null();
}

// A date as RFC 3339, or null.
void write_date(JsonWriter &json, const mox_date *date)
{
    char text[MOX_DATE_RFC3339_SIZE];
    if (date != nullptr && mox_date_format(date, text, sizeof text) != 0)
        json.string(text);
    else
        json.null();
}

void Walk::write_text_fields(JsonWriter &json)
{
    json.plain_key("subject");
    if (fields_[kSubject].null()) {
        json.null();
    } else {
        // Raw 8-bit text in it is read in the charset of the message's text
        // (the walk has read the whole message by now).
        std::string_view text;
        char *owner = nullptr;
        if (!mox_internal::record::decode_words(
                tree_.texts.view(fields_[kSubject]), header_charset_.name, text, owner))
            tree_.texts.fail();
        CString keep(owner);
        json.string(trim(text));
    }
    // The Date field as mail readers read it (free forms included).
    json.plain_key(kFields[kDate].key);
    mox_date date;
    const std::string_view when = tree_.texts.view(fields_[kDate]);
    const bool sent = !fields_[kDate].null() && mox_date_read(when.data(), when.size(), &date);
    write_date(json, sent ? &date : nullptr);

    // When the message reached its store (RFC 8621 section 4.1.1): the
    // date of its mbox envelope line, else that of its newest Received:
    // field, after the field's last ";" (RFC 5321 section 4.4).
    json.plain_key(kFields[kReceived].key);
    bool received = has_envelope_date_;
    if (received)
        date = envelope_date_;
    const std::string_view trace = tree_.texts.view(fields_[kReceived]);
    const size_t semicolon = trace.rfind(';');
    if (!received && semicolon != std::string_view::npos) {
        const std::string_view stamp = trace.substr(semicolon + 1);
        received = mox_date_read(stamp.data(), stamp.size(), &date);
    }
    write_date(json, received ? &date : nullptr);
}

// The faults met anywhere in the message, each kind once, by name.
void Walk::write_defects(JsonWriter &json)
{
    json.plain_key("defects");
    json.begin_array();
    size_t count = 0;
    const mox_defect *defects = mox_walk_defects(walk_, &count);
    bool seen[MOX_DEFECT_LAST + 1] = {};
    for (size_t i = 0; i < count; ++i) {
        const int32_t kind = defects[i].kind;
        if (kind >= 1 && kind <= MOX_DEFECT_LAST && !seen[kind]) {
            seen[kind] = true;
            json.string(mox_defect_name(kind));
        }
    }
    json.end_array();
}

// Where the message was read: the records and the error records alike.
void write_source(JsonWriter &json, const mox_record_options *options)
{
    json.plain_key("source");
    json.begin_object();
    json.plain_key("file");
    json.string(options ? options->file : nullptr);
    json.plain_key("offset");
    if (options == nullptr || options->offset < 0)
        json.null();
    else
        json.number(options->offset);
    json.end_object();
}

void Walk::write_body_values(JsonWriter &json, const Selection &selection)
{
    json.plain_key("bodyValues");
    json.begin_object();
    // A part in both lists is written once.
    Array<int32_t> done;
    for (const Array<int32_t> *list : {&selection.text, &selection.html}) {
        for (size_t i = 0; i < list->size(); ++i) {
            const int32_t index = (*list)[i];
            const Part &part = tree_.parts[index];
            if (part.body.null())
                continue;
            bool seen = false;
            for (size_t k = 0; k < done.size(); ++k)
                seen = seen || done[k] == index;
            if (seen)
                continue;
            if (!done.push(index))
                tree_.texts.fail();
            json.plain_key(tree_.texts.view(part.id));
            json.begin_object();
            json.plain_key("value");
            json.string(tree_.bodies.view(part.body));
            json.plain_key("isEncodingProblem");
            json.boolean(part.body_problem);
            json.plain_key("isTruncated");
            json.boolean(part.body_truncated);
            json.end_object();
        }
    }
    json.end_object();
}

bool Walk::write(mox_buffer *out)
{
    Selection selection;
    mox_internal::record::select_bodies(tree_, selection);
    if (!selection.ok)
        return false;
    const uint64_t before = out->length;
    const bool groups = options_ != nullptr && (options_->flags & MOX_RECORD_GROUPS) != 0;
    header_charset_ = mox_internal::record::header_charset(tree_);
    JsonWriter json(out);
    json.begin_object();
    for (int f = kMessageId; f <= kReferences; ++f) {
        json.plain_key(kFields[f].key);
        write_ids(json, fields_[f]);
    }
    for (int f = kSender; f <= kReplyTo; ++f) {
        json.plain_key(kFields[f].key);
        write_addresses(json, fields_[f], groups);
    }
    write_text_fields(json);
    json.plain_key("size");
    json.number(options_ && options_->size ? options_->size(options_->size_context) : size_);
    json.plain_key("hasAttachment");
    bool has_attachment = false;
    for (size_t i = 0; i < selection.attachments.size(); ++i)
        has_attachment =
            has_attachment ||
            tree_.texts.view(tree_.parts[selection.attachments[i]].disposition) != "inline";
    json.boolean(has_attachment);

    json.plain_key("preview");
    Array<char> preview;
    if (!mox_internal::record::join_previews(tree_, selection.text, preview))
        tree_.texts.fail();
    json.string(std::string_view(preview.data() ? preview.data() : "", preview.size()));

    json.plain_key("bodyStructure");
    mox_internal::record::write_part(json, tree_, 0, true);
    const std::string_view keys[] = {"textBody", "htmlBody", "attachments"};
    const Array<int32_t> *lists[] = {&selection.text, &selection.html, &selection.attachments};
    for (int k = 0; k < 3; ++k) {
        json.plain_key(keys[k]);
        json.begin_array();
        for (size_t i = 0; i < lists[k]->size(); ++i)
            mox_internal::record::write_part(json, tree_, (*lists[k])[i], false);
        json.end_array();
    }
    write_defects(json);
    write_source(json, options_);
    if (headers_) {
        json.plain_key("headers");
        json.begin_array();
        for (size_t i = 0; i < header_items_.size(); ++i) {
            json.begin_object();
            json.plain_key("name");
            json.string(tree_.texts.view(header_items_[i].name));
            json.plain_key("value");
            json.string(tree_.texts.view(header_items_[i].value));
            json.end_object();
        }
        json.end_array();
    }
    if (bodies_)
        write_body_values(json, selection);
    json.end_object();
    if (!json.ok() || !tree_.texts.ok()) {
        // The caller's buffer holds what it held before.
        out->length = before;
        if (out->data != nullptr)
            out->data[before] = '\0';
        return false;
    }
    return true;
}

} // namespace

int64_t mox_internal::record::count_attachments(mox_parser *parser)
{
    Walk walk(parser, nullptr);
    walk.tree_only();
    if (!walk.run())
        return -1;
    Selection selection;
    select_bodies(walk.tree(), selection);
    return selection.ok ? static_cast<int64_t>(selection.attachments.size()) : -1;
}

struct mox_record_writer {
    Walk walk{nullptr, nullptr};
};

extern "C" int mox_record_write(mox_parser *parser, const mox_record_options *options,
                                mox_buffer *out)
{
    if (parser == nullptr || out == nullptr)
        return 0;
    Walk walk(parser, options);
    if (!walk.run())
        return 0;
    return walk.write(out) ? 1 : 0;
}

extern "C" mox_record_writer *mox_record_writer_new(void)
{
    void *block = mox_alloc(sizeof(mox_record_writer));
    return block ? new (block) mox_record_writer() : nullptr;
}

extern "C" int mox_record_writer_write(mox_record_writer *writer, mox_parser *parser,
                                       const mox_record_options *options, mox_buffer *out)
{
    if (writer == nullptr || parser == nullptr || out == nullptr)
        return 0;
    writer->walk.reset(parser, options);
    if (!writer->walk.run())
        return 0;
    return writer->walk.write(out) ? 1 : 0;
}

extern "C" void mox_record_writer_free(mox_record_writer *writer)
{
    if (writer == nullptr)
        return;
    writer->~mox_record_writer();
    std::free(writer);
}

extern "C" int mox_record_write_error(const char *message, const mox_record_options *options,
                                      mox_buffer *out)
{
    if (out == nullptr)
        return 0;
    const uint64_t before = out->length;
    JsonWriter json(out);
    json.begin_object();
    json.plain_key("error");
    json.string(message ? message : "");
    write_source(json, options);
    json.end_object();
    if (!json.ok()) {
        out->length = before;
        if (out->data != nullptr)
            out->data[before] = '\0';
        return 0;
    }
    return 1;
}
