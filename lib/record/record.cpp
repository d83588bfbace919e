// Message records: one walk of the parser builds the part tree (from the
// flat sequence of parts the part reader hands out), keeps the header
// fields the record shows (the last instance of each, as RFC 8621 section
// 4.1.3 reads a field), and counts decoded sizes; then the record is written
// as one JSON object shaped after the JMAP Email object.
#include <cstring>

#include "base/internal.h"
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
    kFieldCount
};

struct FieldName {
    const char *header;
    const char *key;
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
};

// The raw value of a header line: what follows the colon and the blanks
// after it.
std::string_view raw_value(std::string_view line)
{
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return {};
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    return v;
}

// Records that are no header give an empty view.
std::string_view raw_value(const mox_header *h)
{
    if (h->raw == nullptr || h->name == nullptr)
        return {};
    return raw_value(std::string_view(h->raw));
}

std::string_view raw_name(std::string_view line)
{
    return line.substr(0, line.find(':'));
}

class Walk {
  public:
    Walk(mox_parser *parser, const mox_record_options *options)
        : p_(parser), options_(options),
          bodies_(options != nullptr && (options->flags & MOX_RECORD_BODIES) != 0),
          headers_(options != nullptr && (options->flags & MOX_RECORD_HEADERS) != 0)
    {
    }

    bool run();
    bool write(mox_buffer *out);

  private:
    struct HeaderItem {
        Str name;
        Str value;
    };

    std::string_view unfolded(const mox_header *h);
    bool add_part(int32_t parent);
    bool part_header(int32_t index, const mox_header *h, bool top);
    bool leaf(int32_t index, char *(*next)(mox_parser *));
    void drain(char *(*next)(mox_parser *));
    bool set_lower(Str &field, std::string_view text);
    bool set_decoded(Str &field, char *decoded);
    bool finish_type(int32_t index, bool has_type);
    // In memory the message is the caller's block; from a descriptor, the
    // bytes of the lines handed out.
    uint64_t size() const
    {
        const mox_line_reader *r = p_->unfolder ? p_->unfolder->reader : nullptr;
        return r != nullptr && r->fd == -1 ? r->size : walked_;
    }
    // A header's bytes as read: its logical line, the line break and blank
    // of each fold, its own line break (breaks counted as LF).
    uint64_t header_bytes(const mox_header *h) const
    {
        return (h->raw ? std::strlen(h->raw) : 0) + 1 + 2 * uint64_t{p_->unfolder->folds};
    }
    // The boundary line that ended a body, when one did.
    void count_boundary(const char *line)
    {
        if (line != nullptr)
            walked_ += std::strlen(line) + 1;
    }
    uint64_t boundary_depth() const { return p_->boundaries ? p_->boundaries->depth : 0; }

    void write_addresses(JsonWriter &json, Str value, bool groups);
    void write_ids(JsonWriter &json, Str value);
    void write_text_fields(JsonWriter &json);
    void write_body_values(JsonWriter &json, const Selection &selection);
    void write_source(JsonWriter &json);

    mox_parser *p_;
    const mox_record_options *options_;
    bool bodies_;
    bool headers_;
    Tree tree_;
    Str fields_[kFieldCount];
    Array<HeaderItem> header_items_;
    mox_internal::record::AddressScratch address_scratch_;
    Array<char> line_;
    uint64_t walked_ = 0; // bytes of the lines handed out, breaks included
    bool has_type_ = false;
};

// The header's logical line unfolded as RFC 5322 section 2.2.3 says: the
// parser's unfolder drops the space or tab that begins a continuation line
// along with the line break, so "Subject: a\n b" reads "ab"; the blanks it
// took out are put back here ("a b").
std::string_view Walk::unfolded(const mox_header *h)
{
    const std::string_view raw(h->raw);
    const mox_unfolder *u = p_->unfolder;
    if (u == nullptr || u->folds == 0)
        return raw;
    line_.shrink(0);
    size_t from = 0;
    const uint32_t kept = u->folds < MOX_UNFOLD_KEPT ? u->folds : MOX_UNFOLD_KEPT;
    for (uint32_t i = 0; i < kept; ++i) {
        const size_t at = u->fold_at[i];
        if (at < from || at > raw.size())
            break;
        if (!line_.append(raw.data() + from, at - from) || !line_.push(u->fold_blank[i]))
            tree_.texts.fail();
        from = at;
    }
    if (!line_.append(raw.data() + from, raw.size() - from))
        tree_.texts.fail();
    return std::string_view(line_.data() ? line_.data() : "", line_.size());
}

bool Walk::set_lower(Str &field, std::string_view text)
{
    field = tree_.texts.add(text);
    if (field.null())
        return false;
    char *bytes = const_cast<char *>(tree_.texts.view(field).data());
    for (size_t i = 0; i < field.length; ++i)
        bytes[i] =
            static_cast<char>(mox_internal::ascii_lower(static_cast<unsigned char>(bytes[i])));
    return true;
}

// Keeps a decoded name; NULL (no such parameter, or no memory) leaves the
// field as it was.
bool Walk::set_decoded(Str &field, char *decoded)
{
    if (decoded == nullptr)
        return true;
    CString words(decoded);
    // RFC 2047 words inside a parameter, as mail programs write them.
    std::string_view text;
    char *owner = nullptr;
    const bool done = mox_internal::record::decode_words(decoded, text, owner);
    CString keep(owner);
    if (!done)
        return false;
    field = tree_.texts.add(text);
    return !field.null();
}

// One header of a part (or of the message, `top`): the fields of its
// bodyStructure entry.
bool Walk::part_header(int32_t index, const mox_header *h, bool top)
{
    if (h->name == nullptr)
        return true;
    const char *name = h->name;
    Part &part = tree_.parts[index];
    if (mox_internal::equal_ignoring_case(name, "Content-Type")) {
        const char *value = mox_internal::main_value(h);
        part.type = Str{};
        if (value != nullptr && !set_lower(part.type, trim(value)))
            return false;
        part.charset = Str{};
        const char *charset = mox_param_lookup(h, "charset");
        if (charset != nullptr && !set_lower(part.charset, trim(charset)))
            return false;
        int flags = 0;
        if (!set_decoded(part.type_name, mox_param_decode(h, "name", nullptr, &flags)))
            return false;
        if (flags & MOX_DECODE_NO_MEMORY)
            return false;
        if (top)
            has_type_ = true;
        return true;
    }
    if (mox_internal::equal_ignoring_case(name, "Content-Disposition")) {
        std::string_view v = raw_value(h);
        v = trim(v.substr(0, v.find(';')));
        part.disposition = Str{};
        if (!v.empty() && !set_lower(part.disposition, v))
            return false;
        int flags = 0;
        if (!set_decoded(part.file_name, mox_param_decode(h, "filename", nullptr, &flags)))
            return false;
        return (flags & MOX_DECODE_NO_MEMORY) == 0;
    }
    if (mox_internal::equal_ignoring_case(name, "Content-Transfer-Encoding")) {
        const char *value = mox_internal::main_value(h);
        part.encoding = value ? mox_content_code(value, MOX_TABLE_ENCODING) : MOX_ENC_UNSET;
        return true;
    }
    if (mox_internal::equal_ignoring_case(name, "Content-ID")) {
        // Without white space and angle brackets.
        char cid[512];
        size_t n = 0;
        for (char c : raw_value(h))
            if (!mox_internal::is_blank(c) && c != '\r' && c != '\n' && n < sizeof cid)
                cid[n++] = c;
        std::string_view v(cid, n);
        while (!v.empty() && (v.front() == '<' || v.front() == '>'))
            v.remove_prefix(1);
        while (!v.empty() && (v.back() == '<' || v.back() == '>'))
            v.remove_suffix(1);
        part.cid = tree_.texts.add(v);
        return !part.cid.null();
    }
    return true;
}

// After a part's header block: its type as RFC 2045 section 5.2 defaults
// it, and its charset as RFC 2046 section 4.1.2 does for text.
bool Walk::finish_type(int32_t index, bool has_type)
{
    Part &part = tree_.parts[index];
    const std::string_view type = tree_.texts.view(part.type);
    const size_t slash = type.find('/');
    const bool readable = slash != std::string_view::npos && slash != 0 &&
                          slash + 1 != type.size() &&
                          type.find('/', slash + 1) == std::string_view::npos;
    if (!readable) {
        // RFC 2046 section 5.1.5: in a digest the default is a message.
        const int32_t parent = part.parent;
        const bool digest =
            parent != kNoPart && tree_.texts.view(tree_.parts[parent].type) == "multipart/digest";
        part.type = tree_.texts.add(digest ? "message/rfc822" : "text/plain");
        if (part.type.null())
            return false;
    }
    const std::string_view final_type = tree_.texts.view(part.type);
    if (final_type.substr(0, 10) == "multipart/")
        part.multipart = true;
    if (part.charset.null() && (!has_type || final_type.substr(0, 5) == "text/")) {
        part.charset = tree_.texts.add("us-ascii");
        if (part.charset.null())
            return false;
    }
    return true;
}

bool Walk::add_part(int32_t parent)
{
    Part part;
    part.parent = parent;
    const int32_t index = static_cast<int32_t>(tree_.parts.size());
    if (parent != kNoPart) {
        Part &up = tree_.parts[parent];
        if (up.last_child == kNoPart) {
            up.first_child = index;
        } else {
            part.number = tree_.parts[up.last_child].number + 1;
            tree_.parts[up.last_child].next = index;
        }
        up.last_child = index;
    }
    return tree_.parts.push(part);
}

void Walk::drain(char *(*next)(mox_parser *))
{
    while (next(p_) != nullptr)
        walked_ += mox_line_length(p_) + mox_line_eol(p_);
}

bool Walk::leaf(int32_t index, char *(*next)(mox_parser *))
{
    LeafReader reader(tree_, index, bodies_, options_ ? options_->max_body : 0);
    if (!reader.start())
        return false;
    for (const char *line; (line = next(p_)) != nullptr;) {
        const uint64_t n = mox_line_length(p_);
        const mox_eol eol = mox_line_eol(p_);
        walked_ += n + eol;
        reader.line(line, static_cast<size_t>(n), eol);
    }
    // In a multipart the last line break belongs to the boundary line, and
    // a part cut short by the end of the input is read the same way.
    return reader.finish(next == mox_part_next_line);
}

bool Walk::run()
{
    if (!add_part(kNoPart))
        return false;
    // The message's own header block.
    for (const mox_header *h; (h = mox_next_header(p_)) != nullptr;) {
        walked_ += header_bytes(h);
        if (h->name == nullptr)
            continue;
        if (!part_header(0, h, true))
            return false;
        const std::string_view line = unfolded(h);
        const std::string_view value = raw_value(line);
        if (headers_) {
            HeaderItem item{tree_.texts.add(raw_name(line)), tree_.texts.add(value)};
            if (!tree_.texts.ok() || !header_items_.push(item))
                return false;
        }
        for (int f = 0; f < kFieldCount; ++f) {
            if (mox_internal::equal_ignoring_case(h->name, kFields[f].header)) {
                fields_[f] = tree_.texts.add(value);
                if (fields_[f].null())
                    return false;
                break;
            }
        }
    }
    walked_ += 1; // the empty line that ends the header block
    if (!finish_type(0, has_type_))
        return false;

    // Containers by the depth of their boundary on the parser's stack.
    int32_t container[MOX_BOUNDARY_MAX + 2];
    for (int32_t &c : container)
        c = kNoPart;
    const bool multipart = boundary_depth() >= 1;
    if (multipart) {
        tree_.parts[0].multipart = true;
        container[boundary_depth()] = 0;
        drain(mox_next_line); // the preamble
        count_boundary(p_->line);
        // A preamble that ends at the closing line: a multipart without
        // parts (the part reader would read the epilogue as one).
        const mox_boundary *entry = p_->boundaries->head->next;
        const char *line = p_->line;
        if (line != nullptr && entry != nullptr && entry->text != nullptr && line[0] == '-' &&
            line[1] == '-') {
            const size_t n = std::strlen(entry->text);
            if (std::strlen(line) == n + 4 &&
                mox_internal::equal_ignoring_case(line + 2, entry->text, n) && line[n + 2] == '-' &&
                line[n + 3] == '-')
                return tree_.texts.ok();
        }
    } else if (tree_.parts[0].multipart) {
        drain(mox_next_line); // a multipart without boundary has no parts
    } else if (!leaf(0, mox_next_line)) {
        return false;
    }

    bool after_close = false;
    while ((p_->content_type & MOX_CT_MULTIPART) && !mox_is_eof(p_) && multipart) {
        if (!mox_part_begin(p_))
            return false;
        const int8_t depth = p_->part->depth;
        const uint64_t stack_before = boundary_depth();
        const mox_header *h = mox_part_next_header(p_);
        bool epilogue = false;
        if (after_close) {
            // After an inner multipart's closing line the part reader starts
            // a part on whatever follows it: the inner epilogue, which ends
            // at the enclosing boundary's next line, or that boundary's
            // separator, read as a line of the header block.
            const char *line = h == nullptr ? nullptr : h->name ? h->raw : p_->line;
            const char *boundary = p_->part->boundary;
            epilogue = !(line && boundary && line[0] == '-' && line[1] == '-' &&
                         mox_internal::equal_ignoring_case(line + 2, boundary));
            if (!epilogue) {
                walked_ += std::strlen(line) + 1;
                h = mox_part_next_header(p_);
            }
        }
        int32_t parent = depth >= 1 ? container[depth] : kNoPart;
        if (parent == kNoPart)
            parent = 0; // a part the stack no longer places
        const int32_t index = static_cast<int32_t>(tree_.parts.size());
        if (!epilogue && !add_part(parent))
            return false;
        bool has_type = false;
        for (; h != nullptr; h = mox_part_next_header(p_)) {
            walked_ += header_bytes(h);
            if (epilogue || h->name == nullptr)
                continue;
            if (mox_internal::equal_ignoring_case(h->name, "Content-Type"))
                has_type = true;
            if (!part_header(index, h, false))
                return false;
        }
        walked_ += 1;
        if (epilogue) {
            drain(mox_part_next_line);
        } else {
            if (!finish_type(index, has_type))
                return false;
            const uint64_t stack_after = boundary_depth();
            if (stack_after > stack_before && stack_after <= MOX_BOUNDARY_MAX) {
                tree_.parts[index].multipart = true;
                container[stack_after] = index;
            }
            if (tree_.parts[index].multipart)
                drain(mox_part_next_line); // its preamble
            else if (!leaf(index, mox_part_next_line))
                return false;
        }
        count_boundary(p_->part->boundary_line);
        after_close = p_->part->depth == -1 && p_->part->boundary_line != nullptr;
    }
    return tree_.texts.ok() && tree_.previews.ok() && tree_.bodies.ok();
}

void Walk::write_addresses(JsonWriter &json, Str value, bool groups)
{
    if (value.null())
        json.null();
    else if (!mox_internal::record::write_addresses(
                 json, tree_.texts.view(value), groups, address_scratch_))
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
        const size_t close = v.find_first_of("<>", open + 1);
        if (close == std::string_view::npos)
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

void Walk::write_text_fields(JsonWriter &json)
{
    json.plain_key("subject");
    if (fields_[kSubject].null()) {
        json.null();
    } else {
        std::string_view text;
        char *owner = nullptr;
        if (!mox_internal::record::decode_words(tree_.texts.view(fields_[kSubject]), text, owner))
            tree_.texts.fail();
        CString keep(owner);
        json.string(trim(text));
    }
    json.plain_key("sentAt");
    mox_date date;
    const std::string_view when = tree_.texts.view(fields_[kDate]);
    if (!fields_[kDate].null() && mox_date_parse(when.data(), when.size(), &date)) {
        char text[MOX_DATE_RFC3339_SIZE];
        mox_date_format(&date, text, sizeof text);
        json.string(text);
    } else {
        json.null();
    }
}

void Walk::write_source(JsonWriter &json)
{
    json.plain_key("source");
    json.begin_object();
    json.plain_key("file");
    json.string(options_ ? options_->file : nullptr);
    json.plain_key("offset");
    if (options_ == nullptr || options_->offset < 0)
        json.null();
    else
        json.number(options_->offset);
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
            char id[mox_internal::record::kPartIdSize];
            mox_internal::record::part_id(tree_, index, id);
            json.plain_key(id);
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
    json.number(options_ && options_->size ? options_->size(options_->size_context) : size());
    json.plain_key("hasAttachment");
    bool has_attachment = false;
    for (size_t i = 0; i < selection.attachments.size(); ++i)
        has_attachment =
            has_attachment ||
            tree_.texts.view(tree_.parts[selection.attachments[i]].disposition) != "inline";
    json.boolean(has_attachment);

    // The text body parts' text, joined by a space, 256 characters.
    json.plain_key("preview");
    Array<char> preview;
    size_t chars = 0;
    for (size_t i = 0; i < selection.text.size() && chars < mox_internal::record::kPreviewChars;
         ++i) {
        const std::string_view text = tree_.previews.view(tree_.parts[selection.text[i]].preview);
        if (text.empty())
            continue;
        if (chars != 0) {
            preview.push(' ');
            ++chars;
        }
        // The characters (bytes that do not continue one) it starts; the
        // text goes whole unless it takes the count past the limit.
        size_t starts = 0;
        for (const char c : text)
            starts += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        size_t take = text.size();
        if (chars + starts > mox_internal::record::kPreviewChars) {
            take = 0;
            for (; take < text.size(); ++take) {
                const bool start = (static_cast<unsigned char>(text[take]) & 0xC0) != 0x80;
                if (start && chars == mox_internal::record::kPreviewChars)
                    break;
                chars += start;
            }
        } else {
            chars += starts;
        }
        if (!preview.append(text.data(), take))
            tree_.texts.fail();
    }
    json.string(std::string_view(preview.data() ? preview.data() : "", preview.size()));

    json.plain_key("bodyStructure");
    mox_internal::record::write_part(json, tree_, 0, true);
    const char *keys[] = {"textBody", "htmlBody", "attachments"};
    const Array<int32_t> *lists[] = {&selection.text, &selection.html, &selection.attachments};
    for (int k = 0; k < 3; ++k) {
        json.plain_key(keys[k]);
        json.begin_array();
        for (size_t i = 0; i < lists[k]->size(); ++i)
            mox_internal::record::write_part(json, tree_, (*lists[k])[i], false);
        json.end_array();
    }
    write_source(json);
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
    json.end_object();
    if (!json.ok()) {
        out->length = before;
        if (out->data != nullptr)
            out->data[before] = '\0';
        return 0;
    }
    return 1;
}
