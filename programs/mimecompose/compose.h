// What mimecompose writes, however it was described (options or a JSON
// record): the header fields, the text and HTML bodies and the
// attachments, and the writing of it through the library's message writer.
#ifndef MOX_PROGRAMS_MIMECOMPOSE_COMPOSE_H
#define MOX_PROGRAMS_MIMECOMPOSE_COMPOSE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mox.h"

namespace mimecompose {

// "mimecompose: text" and a line feed on standard error.
void warn(const std::string &text);

// A header field and the writer call that writes it.
struct Field {
    enum Kind { addresses, text, raw, message_ids, date };
    Kind kind;
    std::string name;
    std::string value;
    int64_t seconds = 0;  // date
    int32_t zone = 0;     // date: minutes east of UTC
    std::string given_as; // how the user gave it, for diagnostics
    // From a record: an address list or message id the writer cannot read
    // (real mail has "To: Undisclosed", "Message-ID: <1234>") is written
    // as it stands instead, with a warning.
    bool raw_fallback = false;
};

// A text or HTML body: from a file ("-" for standard input) or, from a
// record, from memory.
struct Body {
    std::string path;
    std::optional<std::string> value;
    int fd = -1; // opened by open_sources
};

struct Attachment {
    std::string path;
    std::string type; // empty: guessed from the extension
    std::string name; // empty: the file's base name
    std::string disposition = "attachment";
    std::string charset;    // a type parameter, when given
    std::string content_id; // without angle brackets
    bool nameless = false;  // no file name at all (from a record)
    std::string given_as;
    int fd = -1;
};

struct Message {
    std::vector<Field> fields;
    std::optional<Body> text;
    std::optional<Body> html;
    std::vector<Attachment> attachments;
};

// The content type for a file name by its extension (a small table of the
// common ones), application/octet-stream for the rest.
std::string guess_type(const std::string &path);

// The last component of a path.
std::string base_name(const std::string &path);

// Whether bytes are UTF-8 (RFC 3629: no overlong forms, no surrogates,
// nothing past U+10FFFF), fed in pieces cut anywhere.
class Utf8Check {
  public:
    void feed(const unsigned char *bytes, size_t n);
    // true when everything fed was UTF-8 and no character was left cut.
    bool finish() const { return ok_ && need_ == 0; }
    bool ok() const { return ok_; }

  private:
    bool ok_ = true;
    int need_ = 0;                           // continuation bytes still expected
    unsigned char low_ = 0x80, high_ = 0xBF; // range of the next one
};

// Opens every file the message needs, each body checked to be UTF-8 (one
// from standard input or another stream first copied to an unnamed file,
// so that it can be read twice); false with a diagnostic on failure.
bool open_sources(Message &message);

// Closes what open_sources opened.
void close_sources(Message &message);

// Writes the message.  With `rehearse` every call is made against a writer
// that writes nowhere, the bodies empty, so that a value the writer refuses
// is found before a byte goes out.  false with a diagnostic (what was
// given and why the writer refused it) on failure.
bool write_message(mox_writer *writer, const Message &message, bool rehearse);

// The writer's error in words.
const char *writer_error_text(int error);

} // namespace mimecompose

#endif
