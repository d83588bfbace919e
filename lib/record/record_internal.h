// Library-internal pieces of the message record writer: the part tree as
// the message model's walk gives it, the strings of one record, and the
// leaf reader that keeps sizes and the text the record shows.
#ifndef MOX_RECORD_INTERNAL_H
#define MOX_RECORD_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/alloc.h"
#include "base/internal.h"
#include "base/output.h"
#include "header/mailbox_list_internal.h"
#include "mox.h"
#include "record/json_writer.h"

namespace mox_internal::record {

// The growable array (base/output.h), by its old name here.
using mox_internal::Array;

using mox_internal::trim;

// A string kept in one of the record's text blocks; `null` for none.
struct Str {
    size_t offset = SIZE_MAX;
    size_t length = 0;
    bool null() const { return offset == SIZE_MAX; }
};

// Text of one record, in one block (offsets stay valid as it grows).
class Texts {
  public:
    // The copy of bytes, or a null Str with ok() false when memory ran out.
    Str add(std::string_view bytes)
    {
        Str s{block_.size(), bytes.size()};
        if (!block_.append(bytes.data(), bytes.size())) {
            ok_ = false;
            return Str{};
        }
        return s;
    }
    // Appends to the string last added (which must be `s`).
    bool extend(Str &s, char byte)
    {
        if (!block_.push(byte))
            return ok_ = false;
        ++s.length;
        return true;
    }
    bool extend(Str &s, std::string_view bytes)
    {
        if (!block_.append(bytes.data(), bytes.size()))
            return ok_ = false;
        s.length += bytes.size();
        return true;
    }
    std::string_view view(Str s) const
    {
        return s.null() ? std::string_view() : std::string_view(block_.data() + s.offset, s.length);
    }
    // Drops the bytes of `s`, the string last added.
    void drop_last(Str s) { block_.shrink(s.offset); }
    // Empties the block, keeping its memory for the next record.
    void clear()
    {
        block_.shrink(0);
        ok_ = true;
    }
    size_t end() const { return block_.size(); }
    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

  private:
    Array<char> block_;
    bool ok_ = true;
};

constexpr int32_t kNoPart = -1;

// One node of the body structure.
struct Part {
    Str id;          // the IMAP-style section number ("1", "2.1")
    Str type;        // lower case, "text/plain" when missing or unreadable
    Str charset;     // lower case, or null
    Str disposition; // its token, lower case, or null
    Str name;        // the file name, decoded, or null
    Str cid;         // without white space and angle brackets, or null
    Str preview;     // text/plain and text/html: the start of the text,
                     // tags removed, white space collapsed
    Str body;        // with MOX_RECORD_BODIES: the decoded text
    uint64_t size = 0;
    int32_t parent = kNoPart;
    int32_t first_child = kNoPart;
    int32_t last_child = kNoPart;
    int32_t next = kNoPart; // next sibling
    bool multipart = false;
    // An attached message: the attachments of the message it encloses, as
    // its own record would list them; -1 when they were not counted.
    int64_t attachment_count = -1;
    // A file uuencoded in the text of a message that is not multipart: no
    // multipart holds it, but it is an attachment of the message.
    bool loose = false;
    bool body_problem = false;
    bool body_truncated = false;
};

// Characters of a part's preview text kept (the record shows 256 of all
// the text body parts together).
constexpr size_t kPreviewChars = 256;

// The tree and its texts, as the record writer fills them.
struct Tree {
    Array<Part> parts; // parts[0] is the message itself
    Texts texts;       // header values, names
    Texts previews;
    Texts bodies;
};

// The start of a part's text as the preview shows it: white space
// collapsed, leading white space dropped, and for HTML tags removed and the
// common entities read; kPreviewChars characters at most.
class Preview {
  public:
    explicit Preview(Texts &texts) : texts_(texts) {}
    void start(bool html);
    // UTF-8 text, in pieces of any size.
    void text(const char *bytes, size_t n);
    void finish();
    bool full() const { return full_; }
    bool failed() const { return failed_; }
    Str result() const { return text_; }

  private:
    void markup_byte(unsigned char c);
    void emit(const char *bytes, size_t n);

    Texts &texts_;
    Str text_;
    size_t chars_ = 0;
    bool html_ = false;
    bool full_ = false;
    bool space_ = false;   // white space pending before the next character
    bool started_ = false; // a character was kept
    bool in_tag_ = false;
    bool in_entity_ = false;
    char entity_[12];
    size_t entity_length_ = 0;
    bool failed_ = false;
};

// Reads the lines of one leaf part after another through the library's
// body reader: its decoded size and, for text/plain and text/html, the
// start of its text (and with `bodies` its whole text up to max_body
// bytes), converted to UTF-8.  The text is decoded only as long as it is
// wanted; the size of the rest is counted without decoding.
class LeafReader {
  public:
    LeafReader(Tree &tree, bool bodies, uint64_t max_body);
    // For the next record: what it keeps of the text.
    void configure(bool bodies, uint64_t max_body)
    {
        bodies_ = bodies;
        max_body_ = max_body;
        failed_ = false;
    }
    ~LeafReader();
    LeafReader(const LeafReader &) = delete;
    LeafReader &operator=(const LeafReader &) = delete;

    // The part `index` the walk stands on, or with `resume` the text part
    // `index` going on after a file uuencoded in it.  False when memory ran
    // out.
    bool begin(mox_walk *walk, int32_t index, bool resume = false);
    void line(const char *bytes, size_t n, mox_eol eol);
    // A piece of a long line that goes on (mox_walk_next_piece).
    void piece(const char *bytes, size_t n);
    // False when memory ran out.
    bool end();
    // MOX_DECODE_... bits met in the text read (none for a body only counted).
    int flags() const { return flags_; }

  private:
    static int take_text(void *context, const char *bytes, size_t n);
    void stop_text();
    bool wants_text() const { return !preview_.full() || (bodies_ && !body_full_); }

    Tree &tree_;
    bool bodies_;
    uint64_t max_body_;
    mox_body_reader *counter_ = nullptr; // sizes only
    mox_body_reader *reader_ = nullptr;  // the text, in UTF-8
    int32_t index_ = kNoPart;
    bool counting_ = false;    // counter_ reads this part
    bool text_ = false;        // the part is text/plain or text/html
    bool reading_ = false;     // reader_ reads this part
    bool discard_ = false;     // text written now is no one's
    int flags_ = 0;            // MOX_DECODE_... of the text read
    uint64_t size_before_ = 0; // of the pieces of a text part read before
    Preview preview_;
    Str body_;
    bool body_full_ = false;
    bool failed_ = false;
};

// RFC 8621 section 4.1.4: textBody, htmlBody and attachments as lists of
// part indexes.
struct Selection {
    Array<int32_t> text;
    Array<int32_t> html;
    Array<int32_t> attachments;
    bool ok = true;
};
void select_bodies(const Tree &tree, Selection &out);

// The record's preview: the previews of the text body parts `text`, joined
// by a space, kPreviewChars characters at most, appended to out.  False
// when memory ran out.
bool join_previews(const Tree &tree, const Array<int32_t> &text, Array<char> &out);

// The attachments (select_bodies) of the message a parser reads, from its
// part tree alone; -1 when memory ran out.
int64_t count_attachments(mox_parser *parser);

// Reads the body of the attached message part the walk stands on (an
// unencoded message/rfc822 or message/global leaf), each line to `leaf` as
// any leaf's, and through a parser of its own the message it encloses,
// whose attachments are counted (count_attachments); -1 when they cannot
// be.  Memory stays constant: the lines pass through as they are read.
int64_t read_enclosed(mox_walk *walk, LeafReader &leaf, const mox_parser *outer);

// The charset raw 8-bit header text is read in when it is not UTF-8 (see
// mox_decode_header_text): that of the first text/plain or text/html part
// (the message itself first) whose charset is other than US-ASCII; "" for
// none.
struct HeaderCharset {
    char name[64] = {};
};
HeaderCharset header_charset(const Tree &tree);

// RFC 2047 words of a header text decoded to UTF-8 (mox_decode_header_text
// with `charset`), with plain ASCII text passed through without a copy: the
// result is in `view`, its storage (when decoded) in `owner`.  False when
// memory ran out.
bool decode_words(std::string_view text, const char *charset, std::string_view &view, char *&owner);

// An address field's value as a JSON array of JMAP EmailAddress objects
// ({name, email}), or with `groups` of EmailAddressGroup objects ({name,
// addresses}), as mox_mailbox_list_parse reads it, display names unquoted
// and decoded (raw 8-bit text in `charset`, as decode_words reads it).
// False when memory ran out.  The scratch arrays are kept from one field to
// the next.
using AddressScratch = MailboxScratch;
bool write_addresses(JsonWriter &json, std::string_view value, bool groups, const char *charset,
                     AddressScratch &scratch);

// The part as JSON: partId, type, charset, disposition, name, cid, size, and
// with `children` its subParts.
void write_part(JsonWriter &json, const Tree &tree, int32_t index, bool children);

} // namespace mox_internal::record

#endif
