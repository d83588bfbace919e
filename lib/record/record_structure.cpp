// The body structure of a record: each part as JSON, its IMAP-style section
// number, and the choice of textBody, htmlBody and attachments.
#include <string_view>

#include "record/record_internal.h"

namespace mox_internal::record {

namespace {

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool is_inline_media_type(std::string_view type)
{
    return starts_with(type, "image/") || starts_with(type, "audio/") ||
           starts_with(type, "video/");
}

// The parseStructure algorithm of RFC 8621 section 4.1.4, transcribed step
// for step: `parts` are the siblings from `first` on (the children of one
// multipart), or `first` alone, and a NULL body list is one that an
// enclosing alternative closed.
class Selector {
  public:
    Selector(const Tree &tree, Selection &out) : tree_(tree), out_(out) {}

    void parse(int32_t first, bool alone, std::string_view multipart_type, bool in_alternative,
               Array<int32_t> *html_body, Array<int32_t> *text_body)
    {
        // For multipartType == alternative
        const size_t text_length = text_body ? text_body->size() : SIZE_MAX;
        const size_t html_length = html_body ? html_body->size() : SIZE_MAX;

        size_t i = 0;
        for (int32_t index = first; index != kNoPart;
             index = alone ? kNoPart : tree_.parts[index].next, ++i) {
            const Part &part = tree_.parts[index];
            const std::string_view type = tree_.texts.view(part.type);
            const bool is_multipart = part.multipart;
            // Is this a body part rather than an attachment
            const bool is_inline =
                tree_.texts.view(part.disposition) != "attachment" &&
                // Must be one of the allowed body types
                (type == "text/plain" || type == "text/html" || is_inline_media_type(type)) &&
                // If multipart/related, only the first part can be inline
                // If a text part with a filename, and not the first item
                // in the multipart, assume it is an attachment
                (i == 0 || (multipart_type != "related" &&
                            (is_inline_media_type(type) || part.name.length == 0)));

            if (is_multipart) {
                const size_t slash = type.find('/');
                const std::string_view sub_type =
                    slash == std::string_view::npos ? std::string_view() : type.substr(slash + 1);
                parse(part.first_child,
                      false,
                      sub_type,
                      in_alternative || sub_type == "alternative",
                      html_body,
                      text_body);
            } else if (is_inline) {
                if (multipart_type == "alternative") {
                    // A list an enclosing alternative closed stays closed:
                    // the algorithm as printed would append to null here
                    // (an alternative inside a mixed part that followed a
                    // text part inside another alternative).
                    if (type == "text/plain") {
                        if (text_body)
                            add(*text_body, index);
                    } else if (type == "text/html") {
                        if (html_body)
                            add(*html_body, index);
                    } else
                        add(out_.attachments, index);
                    continue;
                } else if (in_alternative) {
                    if (type == "text/plain")
                        html_body = nullptr;
                    if (type == "text/html")
                        text_body = nullptr;
                }
                if (text_body)
                    add(*text_body, index);
                if (html_body)
                    add(*html_body, index);
                if ((!text_body || !html_body) && is_inline_media_type(type))
                    add(out_.attachments, index);
            } else {
                add(out_.attachments, index);
            }
        }

        if (multipart_type == "alternative" && text_body && html_body) {
            // Found HTML part only
            if (text_length == text_body->size() && html_length != html_body->size())
                for (size_t k = html_length; k < html_body->size(); ++k)
                    add(*text_body, (*html_body)[k]);
            // Found plaintext part only
            if (html_length == html_body->size() && text_length != text_body->size())
                for (size_t k = text_length; k < text_body->size(); ++k)
                    add(*html_body, (*text_body)[k]);
        }
    }

  private:
    void add(Array<int32_t> &list, int32_t index)
    {
        if (!list.push(index))
            out_.ok = false;
    }

    const Tree &tree_;
    Selection &out_;
};

void write_text(JsonWriter &json, const Texts &texts, Str s)
{
    if (s.null())
        json.null();
    else
        json.string(texts.view(s));
}

} // namespace

void select_bodies(const Tree &tree, Selection &out)
{
    // Nesting is bounded by the boundary stack (127 entries), so the
    // recursion is too.
    Selector(tree, out).parse(0, true, "mixed", false, &out.html, &out.text);
    for (size_t i = 1; i < tree.parts.size(); ++i)
        if (tree.parts[i].loose && !out.attachments.push(static_cast<int32_t>(i)))
            out.ok = false;
}

void write_part(JsonWriter &json, const Tree &tree, int32_t index, bool children)
{
    const Part &part = tree.parts[index];
    json.begin_object();
    json.plain_key("partId");
    if (part.multipart) {
        json.null(); // JMAP: null for a multipart
    } else {
        write_text(json, tree.texts, part.id);
    }
    json.plain_key("type");
    write_text(json, tree.texts, part.type);
    json.plain_key("charset");
    write_text(json, tree.texts, part.charset);
    json.plain_key("disposition");
    write_text(json, tree.texts, part.disposition);
    json.plain_key("name");
    write_text(json, tree.texts, part.name);
    json.plain_key("cid");
    write_text(json, tree.texts, part.cid);
    json.plain_key("size");
    json.number(part.size);
    if (part.attachment_count >= 0) {
        json.plain_key("attachmentCount");
        json.number(static_cast<uint64_t>(part.attachment_count));
    }
    if (children) {
        json.plain_key("subParts");
        if (!part.multipart) {
            json.null();
        } else {
            json.begin_array();
            for (int32_t c = part.first_child; c != kNoPart; c = tree.parts[c].next)
                write_part(json, tree, c, true);
            json.end_array();
        }
    }
    json.end_object();
}

} // namespace mox_internal::record
