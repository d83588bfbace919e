// Library-internal pieces of the message record writer: the part tree built
// from the flat walk, the strings of one record, and the leaf reader that
// counts decoded sizes and keeps the text the record shows.
#ifndef MOX_RECORD_INTERNAL_H
#define MOX_RECORD_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/alloc.h"
#include "record/json_writer.h"
#include "mox.h"

namespace mox_internal::record {

// The text without the white space and control bytes around it.
inline std::string_view trim(std::string_view s)
{
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ')
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ')
        s.remove_suffix(1);
    return s;
}

// A growable array of trivially copyable items through the library's
// allocator; push() is false when memory ran out.
template <class T> class Array {
  public:
    Array() = default;
    ~Array() { std::free(items_); }
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;

    bool push(const T &item)
    {
        if (size_ == capacity_ && !grow(size_ + 1))
            return false;
        items_[size_++] = item;
        return true;
    }
    bool append(const T *items, size_t n)
    {
        if (capacity_ - size_ < n && !grow(size_ + n))
            return false;
        if (n != 0)
            std::memcpy(items_ + size_, items, n * sizeof(T));
        size_ += n;
        return true;
    }
    void shrink(size_t n) { size_ = n; }
    T &operator[](size_t i) { return items_[i]; }
    const T &operator[](size_t i) const { return items_[i]; }
    size_t size() const { return size_; }
    const T *data() const { return items_; }

  private:
    bool grow(size_t need)
    {
        // Text starts at 1 KB, so that most records grow it once at most.
        constexpr size_t kFirst = sizeof(T) == 1 ? 1024 : 16;
        size_t capacity = capacity_ < kFirst ? kFirst : capacity_ * 2;
        while (capacity < need)
            capacity *= 2;
        void *block = mox_realloc(items_, capacity * sizeof(T));
        if (block == nullptr)
            return false;
        items_ = static_cast<T *>(block);
        capacity_ = capacity;
        return true;
    }

    T *items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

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
    Str type;        // lower case, "text/plain" when missing or unreadable
    Str charset;     // lower case, or null
    Str disposition; // first token, lower case, or null
    Str file_name;   // Content-Disposition filename, decoded, or null
    Str type_name;   // Content-Type name, decoded, or null
    Str cid;         // without white space and angle brackets, or null
    Str preview;     // text/plain and text/html: the start of the text,
                     // tags removed, white space collapsed
    Str body;        // with MOX_RECORD_BODIES: the decoded text
    uint64_t size = 0;
    int32_t parent = kNoPart;
    int32_t first_child = kNoPart;
    int32_t last_child = kNoPart;
    int32_t next = kNoPart; // next sibling
    int32_t number = 1;     // place among its siblings, from 1
    int32_t encoding = MOX_ENC_UNSET;
    bool multipart = false;
    bool body_problem = false;
    bool body_truncated = false;

    Str name() const { return file_name.null() ? type_name : file_name; }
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

// Reads the lines of one leaf part: counts its decoded size and, for
// text/plain and text/html, keeps the start of its text (and with `bodies`
// its whole text up to max_body bytes).  Sizes are counted from the encoded
// lines without decoding them; only the text is decoded, and only as long
// as it is wanted.
class LeafReader {
  public:
    LeafReader(Tree &tree, int32_t index, bool bodies, uint64_t max_body);
    ~LeafReader();
    LeafReader(const LeafReader &) = delete;
    LeafReader &operator=(const LeafReader &) = delete;

    // False when memory ran out.
    bool start();
    void line(const char *bytes, size_t n, mox_eol eol);
    // The body ended at a boundary line (its last line break belongs to the
    // boundary, RFC 2046 section 5.1.1) or at the end of the input.
    bool finish(bool at_boundary);

  private:
    friend int leaf_decoded(void *, const char *, size_t);
    friend int leaf_counted(void *, const char *, size_t);
    friend int leaf_text(void *, const char *, size_t);
    void line_break();
    bool open_charset();
    void text_bytes(const char *bytes, size_t n);
    void count_base64(const char *bytes, size_t n);
    void count_qp(const char *bytes, size_t n);
    void decoded(const char *bytes, size_t n);
    void text(const char *bytes, size_t n);
    void preview_text(const char *bytes, size_t n);
    void preview_byte(unsigned char c);
    void preview_emit(const char *bytes, size_t n);
    bool wants_text() const;

    Tree &tree_;
    int32_t index_;
    bool bodies_;
    uint64_t max_body_;
    bool html_ = false;
    bool direct_ = false;  // the text needs no conversion
    bool ascii_ = false;   // ... as long as it is ASCII
    bool capture_ = false; // the text is wanted
    mox_eol pending_ = MOX_EOL_NONE;
    bool have_pending_ = false;
    mox_decoder *decoder_ = nullptr; // the text's transfer decoding
    mox_decoder *counter_ = nullptr; // quoted-printable lines that need it
    bool counter_pending_ = false;   // the pending break goes to counter_
    bool soft_ = false;              // the last line ended in a soft break
    mox_charset_decoder *charset_ = nullptr;
    // base64 counted without decoding: symbols seen, and whether "=" came.
    uint64_t symbols_ = 0;
    bool padded_ = false;
    // Preview state.
    size_t preview_chars_ = 0;
    bool preview_full_ = false;
    bool space_ = false;   // white space pending before the next character
    bool started_ = false; // a character was kept
    bool in_tag_ = false;
    char entity_[12];
    size_t entity_length_ = 0;
    bool in_entity_ = false;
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

// RFC 2047 words of a header text decoded to UTF-8 (mox_decode_words), with
// plain ASCII text passed through without a copy: the result is in `view`,
// its storage (when decoded) in `owner`.  False when memory ran out.
bool decode_words(std::string_view text, std::string_view &view, char *&owner);

// An address field's value as a JSON array of JMAP EmailAddress objects
// ({name, email}), or with `groups` of EmailAddressGroup objects ({name,
// addresses}).  False when memory ran out.
struct AddressScratch {
    Array<char> text;
    Array<char> comments;
    Array<char> email;
};
bool write_addresses(JsonWriter &json, std::string_view value, bool groups,
                     AddressScratch &scratch);

// The part as JSON: partId, type, charset, disposition, name, cid, size, and
// with `children` its subParts.  `id` is the IMAP-style section number.
void write_part(JsonWriter &json, const Tree &tree, int32_t index, bool children);

// The IMAP-style section number of a part ("1", "2.1"), written into buf
// (kPartIdSize bytes).
constexpr size_t kPartIdSize = 1536; // 129 levels of 10 digits and a dot
void part_id(const Tree &tree, int32_t index, char *buf);

} // namespace mox_internal::record

#endif
