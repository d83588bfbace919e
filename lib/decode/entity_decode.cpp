// The message model's fields decoded on request: file name, charset and
// parameters of the current entity, the value of the header last handed
// out, and its body through the body reader.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/internal.h"
#include "decode/names.h"
#include "input/unfolded.h"
#include "mime/walk_internal.h"

namespace {

using mox_internal::equal_ignoring_case;

bool is_text(const mox_entity &e)
{
    return e.media_type != nullptr && std::strncmp(e.media_type, "text/", 5) == 0;
}

// The charset as a lower-case token without the blanks around it.
char *normalised(char *value)
{
    if (value == nullptr)
        return nullptr;
    const std::string_view v = mox_internal::trim(value);
    char *out = value;
    for (char c : v)
        *out++ = static_cast<char>(mox_internal::ascii_lower(static_cast<unsigned char>(c)));
    *out = '\0';
    return value;
}

// The fields are final only once the header block has been read: asking
// earlier reads the headers not read yet.
void read_headers(mox_walk *w)
{
    while (w->stage == mox_walk::Stage::headers)
        mox_walk_next_field(w, nullptr, nullptr);
}

} // namespace

extern "C" const char *mox_walk_file_name(mox_walk *w)
{
    const mox_entity *e = mox_walk_entity(w);
    if (e == nullptr)
        return nullptr;
    if (e->uuencoded)
        return w->file_name; // its "begin" line's
    read_headers(w);
    if (!w->decoded.file_name_done) {
        w->decoded.file_name =
            mox_internal::decode_file_name(w->fields.filename_line, w->fields.name_line);
        w->decoded.file_name_done = true;
    }
    return w->decoded.file_name;
}

extern "C" const char *mox_walk_charset(mox_walk *w)
{
    const mox_entity *e = mox_walk_entity(w);
    if (e == nullptr || e->uuencoded)
        return nullptr;
    read_headers(w);
    if (!w->decoded.charset_done) {
        w->decoded.charset_done = true;
        char *value = nullptr;
        if (!w->fields.charset_extended) {
            // The common case: the value as written, no header to parse.
            value = w->fields.charset ? normalised(mox_strdup(w->fields.charset)) : nullptr;
        } else if (w->fields.type_line != nullptr) {
            if (mox_header *h = mox_header_parse(w->fields.type_line)) {
                value = normalised(mox_param_decode(h, "charset", nullptr, nullptr));
                mox_header_free(h);
            }
        }
        if (value != nullptr && value[0] == '\0') {
            std::free(value);
            value = nullptr;
        }
        // RFC 2045 section 5.2: text without a charset is US-ASCII, and so
        // is an entity without a Content-Type, which is text/plain (but not
        // in a digest, whose default is a message: RFC 2046 section 5.1.5).
        if (value == nullptr && is_text(*e))
            value = mox_strdup("us-ascii");
        w->decoded.charset = value;
    }
    return w->decoded.charset;
}

extern "C" char *mox_walk_param(mox_walk *w, const char *header, const char *name, size_t *length,
                                int *flags)
{
    if (flags != nullptr)
        *flags = 0;
    const mox_entity *e = mox_walk_entity(w);
    if (e == nullptr || e->uuencoded || header == nullptr || name == nullptr)
        return nullptr; // a uuencoded file has no header
    read_headers(w);
    const char *line = equal_ignoring_case(header, "content-type") ? w->fields.type_line
                       : equal_ignoring_case(header, "content-disposition")
                           ? w->fields.disposition_line
                           : nullptr;
    if (line == nullptr)
        return nullptr;
    mox_header *h = mox_header_parse(line);
    if (h == nullptr) {
        if (flags != nullptr)
            *flags = MOX_DECODE_NO_MEMORY;
        return nullptr;
    }
    char *value = mox_param_decode(h, name, length, flags);
    mox_header_free(h);
    return value;
}

extern "C" int mox_walk_begin_body(const mox_walk *w, mox_body_reader *reader, int form, int lines)
{
    const mox_entity *e = mox_walk_entity(w);
    if (e == nullptr || reader == nullptr)
        return 0;
    auto *walk = const_cast<mox_walk *>(w);
    read_headers(walk); // reading the body passes over them
    const char *charset = form == MOX_BODY_TEXT ? mox_walk_charset(walk) : nullptr;
    // The break before a boundary line is the boundary's; only a message
    // that is not multipart runs to the end of the input with its own.
    const bool keeps = (e->index == 0 || e->within == 0) && !e->multipart;
    return mox_body_reader_begin(reader, e->encoding, form, charset, lines, keeps ? 1 : 0);
}

extern "C" int mox_walk_read_body(mox_walk *w, mox_body_reader *reader, int form, int lines)
{
    if (!mox_walk_begin_body(w, reader, form, lines))
        return 0;
    bool ok = true;
    uint64_t n = 0;
    mox_eol eol = MOX_EOL_NONE;
    int more = 0;
    // A long line comes in pieces: memory stays constant whatever its length.
    for (const char *text; (text = mox_walk_next_piece(w, &n, &eol, &more)) != nullptr;)
        if (ok && !(more ? mox_body_reader_piece(reader, text, static_cast<size_t>(n))
                         : mox_body_reader_line(reader, text, static_cast<size_t>(n), eol)))
            ok = false; // the rest is passed over
    const bool read_failed = w->parser->unfolder && w->parser->unfolder->reader->error;
    const bool ended = mox_body_reader_end(reader) != 0;
    mox_walk_note_body(w, reader);
    return ended && ok && !read_failed ? 1 : 0;
}

extern "C" void mox_walk_note_body(mox_walk *w, const mox_body_reader *reader)
{
    if (reader != nullptr)
        mox_internal::note_body_flags(w, mox_body_reader_flags(reader));
}

extern "C" const char *mox_walk_header_value(mox_walk *w, size_t *length)
{
    if (w == nullptr || w->parser == nullptr)
        return nullptr;
    const mox_parser *p = w->parser;
    const char *line = w->field_line;
    if (w->field_name == nullptr || line == nullptr || p->unfolder == nullptr)
        return nullptr;
    mox_buffer *out = w->value;
    if (!mox_internal::unfold_as_rfc5322(p->unfolder, line, std::strlen(line), out))
        return nullptr;
    // The value: after the colon and the blanks after it.
    const char *colon = static_cast<const char *>(std::memchr(out->data, ':', out->length));
    if (colon == nullptr)
        return nullptr;
    size_t start = static_cast<size_t>(colon - out->data) + 1;
    while (start < out->length && mox_internal::is_blank(out->data[start]))
        ++start;
    size_t end = out->length;
    while (end > start && (out->data[end - 1] == '\r' || out->data[end - 1] == '\n'))
        --end;
    out->data[end] = '\0';
    if (length != nullptr)
        *length = end - start;
    return out->data + start;
}
