// The leaf parts of a record: each body read by the library's body reader,
// which counts its decoded size and, for a text part, gives its text in
// UTF-8 for the preview (its whole text with MOX_RECORD_BODIES).  Memory
// stays constant whatever a part's size: an attachment is counted, never
// held.
#include <cstring>

#include "record/record_internal.h"

namespace mox_internal::record {

HeaderCharset header_charset(const Tree &tree)
{
    HeaderCharset found;
    for (size_t i = 0; i < tree.parts.size(); ++i) {
        const Part &part = tree.parts[i];
        const std::string_view type = tree.texts.view(part.type);
        const std::string_view charset = tree.texts.view(part.charset);
        if ((type != "text/plain" && type != "text/html") || charset.empty() ||
            charset == "us-ascii")
            continue;
        // A longer label is no charset's name.
        if (charset.size() < sizeof found.name)
            std::memcpy(found.name, charset.data(), charset.size());
        break;
    }
    return found;
}

bool decode_words(std::string_view text, const char *charset, std::string_view &view, char *&owner)
{
    owner = nullptr;
    bool plain = true;
    for (size_t i = 0; i < text.size() && plain; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        plain = c < 0x80 && c != 0 && !(c == '=' && i + 1 < text.size() && text[i + 1] == '?');
    }
    if (plain) {
        view = text;
        return true;
    }
    size_t length = 0;
    owner = mox_decode_header_text(text.data(), text.size(), charset, &length, nullptr);
    view = owner ? std::string_view(owner, length) : std::string_view();
    return owner != nullptr;
}

LeafReader::LeafReader(Tree &tree, bool bodies, uint64_t max_body)
    : tree_(tree), bodies_(bodies), max_body_(max_body), preview_(tree.previews)
{
}

LeafReader::~LeafReader()
{
    mox_body_reader_free(counter_);
    mox_body_reader_free(reader_);
}

bool LeafReader::begin(mox_walk *walk, int32_t index, bool resume)
{
    index_ = index;
    const Part &part = tree_.parts[index];
    // A text part resumed goes on with its size, preview and body.
    size_before_ = resume ? part.size : 0;
    if (!resume) {
        flags_ = 0;
        body_full_ = false;
    }
    const std::string_view type = tree_.texts.view(part.type);
    const bool html = type == "text/html";
    text_ = html || type == "text/plain";
    reading_ = text_;
    // The text reader gives the size too when it reads the whole body.
    counting_ = !reading_ || !bodies_ || max_body_ != 0;
    if (counting_) {
        if (counter_ == nullptr && (counter_ = mox_body_reader_new(nullptr, nullptr)) == nullptr)
            return false;
        if (!mox_walk_begin_body(walk, counter_, MOX_BODY_BYTES, MOX_LINES_ASIS))
            return false;
    }
    if (reading_) {
        if (reader_ == nullptr && (reader_ = mox_body_reader_new(take_text, this)) == nullptr)
            return false;
        if (!mox_walk_begin_body(walk, reader_, MOX_BODY_TEXT, MOX_LINES_ASIS))
            return false;
        if (!resume) {
            preview_.start(html);
            body_ = bodies_ ? tree_.bodies.add("") : Str{};
        }
    }
    return tree_.previews.ok() && tree_.bodies.ok();
}

void LeafReader::line(const char *bytes, size_t n, mox_eol eol)
{
    if (counting_)
        mox_body_reader_line(counter_, bytes, n, eol);
    if (reading_) {
        mox_body_reader_line(reader_, bytes, n, eol);
        // Once the record has all the text it shows, the rest is only
        // counted.
        if (!wants_text())
            stop_text();
    }
}

void LeafReader::piece(const char *bytes, size_t n)
{
    if (counting_)
        mox_body_reader_piece(counter_, bytes, n);
    if (reading_) {
        mox_body_reader_piece(reader_, bytes, n);
        if (!wants_text())
            stop_text();
    }
}

// Ends the text reader before the body does: what it still holds back is
// no one's, and the encoding problems are those of the text read.
void LeafReader::stop_text()
{
    flags_ |= mox_body_reader_flags(reader_);
    discard_ = true;
    mox_body_reader_end(reader_);
    discard_ = false;
    reading_ = false;
}

int LeafReader::take_text(void *context, const char *bytes, size_t n)
{
    auto *self = static_cast<LeafReader *>(context);
    if (self->discard_)
        return 1;
    if (self->bodies_ && !self->body_full_) {
        size_t take = n;
        if (self->max_body_ != 0 && self->body_.length + n > self->max_body_) {
            // Cut at a character boundary at most max_body bytes in.
            take = static_cast<size_t>(self->max_body_ - self->body_.length);
            while (take > 0 && (static_cast<unsigned char>(bytes[take]) & 0xC0) == 0x80)
                --take;
            self->body_full_ = true;
            self->tree_.parts[self->index_].body_truncated = true;
        }
        if (!self->tree_.bodies.extend(self->body_, std::string_view(bytes, take)))
            self->failed_ = true;
    }
    if (!self->preview_.full())
        self->preview_.text(bytes, n);
    return 1;
}

bool LeafReader::end()
{
    Part &part = tree_.parts[index_];
    if (reading_) {
        const bool whole = mox_body_reader_end(reader_) != 0;
        flags_ |= mox_body_reader_flags(reader_);
        reading_ = false;
        if (!whole && (flags_ & MOX_DECODE_NO_MEMORY))
            failed_ = true;
        if (!counting_)
            part.size = size_before_ + mox_body_reader_size(reader_);
    }
    if (counting_) {
        if (!mox_body_reader_end(counter_) &&
            (mox_body_reader_flags(counter_) & MOX_DECODE_NO_MEMORY))
            failed_ = true;
        part.size = size_before_ + mox_body_reader_size(counter_);
        counting_ = false;
    }
    if (text_) {
        preview_.finish();
        part.preview = preview_.result();
        part.body = body_;
        part.body_problem = (flags_ & (MOX_DECODE_DAMAGED | MOX_DECODE_INVALID)) != 0;
        failed_ = failed_ || preview_.failed();
    }
    const bool ok = !failed_;
    failed_ = false;
    return ok;
}

} // namespace mox_internal::record
