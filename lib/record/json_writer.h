// JSON text for the records, appended to a caller's mox_buffer.
//
// Strings are written as UTF-8: each maximal ill-formed subsequence of the
// input (Unicode §3.9, the practice of Python's "replace" and of WHATWG) is
// replaced by one U+FFFD; quotation mark and reverse solidus are escaped;
// control characters (U+0000-U+001F, U+007F-U+009F) are escaped, as \n, \r
// and \t or as \u00XX; U+2028 and U+2029 are escaped so that the text is
// also a valid JavaScript literal.  Nothing else is escaped, so non-ASCII
// text stays readable.
//
// The writer places commas itself: after a value or a closing bracket the
// next item gets one, after an opening bracket or a key it does not.  Keys
// and values must alternate inside objects; the writer does not check that.
//
// The buffer grows geometrically (a record holding a large body is written
// in time proportional to its length).  Once an allocation fails, ok() is
// false and nothing more is appended: the buffer then holds a prefix of the
// text, never a text with a gap.
#ifndef MOX_JSON_WRITER_H
#define MOX_JSON_WRITER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "mox.h"

namespace mox_internal {

class JsonWriter {
  public:
    // out must have been made by mox_buffer_new or mox_buffer_init (its
    // block, if any, holds capacity + 1 bytes); text is appended after what
    // it holds.
    explicit JsonWriter(mox_buffer *out) : out_(out) {}
    JsonWriter(const JsonWriter &) = delete;
    JsonWriter &operator=(const JsonWriter &) = delete;

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // An object member's name, then its colon.
    void key(std::string_view name);
    // key() for a name known to need no escape (printable ASCII without
    // '"' or '\\': the record's own member names), written in one piece.
    void plain_key(std::string_view name);

    void string(std::string_view bytes);
    // NULL gives null.
    void string(const char *text);
    void number(int64_t value);
    void number(uint64_t value);
    void number(int32_t value) { number(static_cast<int64_t>(value)); }
    void number(uint32_t value) { number(static_cast<uint64_t>(value)); }
    // Shortest text that reads back as the same double; NaN and the
    // infinities, which JSON cannot hold, give null.
    void number(double value);
    void boolean(bool value);
    void null();

    // Bytes outside the JSON grammar, written as they are (a line break
    // between records); the next value gets no comma.
    void raw(std::string_view bytes);

    bool ok() const { return ok_; }

  private:
    void open(char bracket);
    void close(char bracket);
    void separate();
    // Appends within the block's room inline; grows it out of line.
    void put(const void *bytes, size_t n)
    {
        if (ok_ && out_->data != nullptr && out_->capacity - out_->length >= n) {
            std::memcpy(out_->data + out_->length, bytes, n);
            out_->length += n;
            out_->data[out_->length] = '\0';
        } else {
            put_growing(bytes, n);
        }
    }
    void put(char byte) { put(&byte, 1); }
    void put_growing(const void *bytes, size_t n);
    bool reserve(size_t n);
    void escaped(std::string_view bytes);

    mox_buffer *out_;
    bool comma_ = false;
    bool ok_ = true;
};

} // namespace mox_internal

#endif
