#include "mimeextract/extract.h"

#include <errno.h>
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/output.h"
#include "common/parser.h"
#include "mimeextract/decode.h"
#include "mimeextract/naming.h"
#include "mimeextract/support.h"
#include "mox.h"

namespace mimeextract {

namespace {

// What a part's (or the message's) headers say, as far as saving it goes;
// its file name comes decoded from the library.
struct Headers {
    std::string type;        // lower-case main value of Content-Type
    std::string encoding;    // lower-case main value of Content-Transfer-Encoding
    std::string disposition; // lower-case main value of Content-Disposition
    std::string boundary;    // boundary of the last Content-Type

    void note(const mox_header *header)
    {
        if (header == nullptr || header->name == nullptr)
            return;
        const char *value = main_value(header);
        if (strcasecmp(header->name, "Content-Type") == 0) {
            if (value != nullptr)
                type = lower(value);
            const char *b = mox_param_lookup(header, "boundary");
            if (b != nullptr)
                boundary = b;
        } else if (strcasecmp(header->name, "Content-Transfer-Encoding") == 0) {
            encoding = value != nullptr ? lower(value) : std::string();
        } else if (strcasecmp(header->name, "Content-Disposition") == 0) {
            disposition = value != nullptr ? lower(value) : std::string();
        }
    }

    // The content type that applies: the given one, or the default of the
    // enclosing multipart when none (or a malformed one) is given.
    std::string effective_type(bool in_digest) const
    {
        if (type.find('/') == std::string::npos)
            return in_digest ? "message/rfc822" : "text/plain";
        return type;
    }
};

// A listing field: one word, without control characters.
std::string field(const std::string &text)
{
    if (text.empty())
        return "-";
    std::string s = text;
    for (char &c : s)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            c = '?';
    return s;
}

// Lines of a multipart body held before it is known whether they are a
// part: in memory up to this many bytes, then in an unnamed file in DIR.
constexpr size_t held_in_memory = 1 << 18;

class Extractor {
  public:
    Extractor(int dirfd, bool list)
        : dirfd_(list ? -1 : dirfd), namer_(dirfd, !list), list_(list), decoder_(dirfd_),
          held_(held_in_memory, true)
    {
    }

    int run(int fd)
    {
        if (!decoder_.ready()) {
            warn("out of memory");
            return 1;
        }
        int32_t source = fd;
        programs::Output errors(2);
        parser_ = programs::begin(MOX_SRC_FD, &source, errors, "mimeextract: out of memory\n");
        if (parser_ == nullptr)
            return 1;
        walk();
        if (programs::read_failed(parser_)) {
            warn("read error");
            status_ = 1;
        }
        mox_end(parser_);
        return status_;
    }

  private:
    int8_t depth() const { return parser_->boundaries ? parser_->boundaries->depth : 0; }

    void walk()
    {
        Headers top;
        while (mox_header *header = mox_next_header(parser_))
            top.note(header);
        bool multipart = (parser_->content_type & MOX_CT_MULTIPART) && depth() > 0;
        if (!multipart) {
            leaf(top, mox_message_encoding(parser_), false, mox_message_file_name(parser_), true);
            return;
        }
        digest_[1] = top.type == "multipart/digest";
        held_.start(dirfd_);
        while (const char *line = mox_next_line(parser_))
            hold(line);
        if (mox_is_eof(parser_) || is_close(parser_->line, top.boundary)) {
            // No part begins anywhere: the body is all there is, and it is
            // kept as one part rather than lost.
            raw_part(top, mox_message_file_name(parser_));
            return;
        }
        parts();
    }

    // True for the closing line of the given boundary.
    static bool is_close(const char *line, const std::string &boundary)
    {
        size_t n = boundary.size();
        return line != nullptr && std::strlen(line) == n + 4 && line[0] == '-' && line[1] == '-' &&
               strncasecmp(line + 2, boundary.c_str(), n) == 0 && line[n + 2] == '-' &&
               line[n + 3] == '-';
    }

    // Keeps the line just handed out, with its break as LF, in held_.
    void hold(const char *line)
    {
        held_.put(line, static_cast<size_t>(mox_line_length(parser_)));
        if (mox_line_eol(parser_) != MOX_EOL_NONE)
            held_.put("\n", 1);
    }

    void parts()
    {
        bool after_close = false;
        while (!mox_is_eof(parser_)) {
            if (!mox_part_begin(parser_)) {
                warn("out of memory");
                status_ = 1;
                return;
            }
            mox_part *part = parser_->part;
            int8_t before = depth();
            int8_t own_depth = part->depth;
            std::string separator = part->boundary ? std::string("--") + part->boundary : "";
            bool saw_separator = false;
            Headers headers;
            while (mox_header *header = mox_part_next_header(parser_)) {
                headers.note(header);
                if (!separator.empty() && parser_->line != nullptr &&
                    strcasecmp(parser_->line, separator.c_str()) == 0)
                    saw_separator = true;
            }
            // The part record holds the type the library settled on.
            headers.type = part->content_type_value ? lower(part->content_type_value) : "";
            bool container = (part->content_type & MOX_CT_MULTIPART) && depth() > before;
            // After an inner multipart's closing line, what runs up to the
            // next separator is that multipart's epilogue, not a part, unless
            // the separator came first and the part's headers follow it.
            bool epilogue = after_close && !saw_separator;
            if (container) {
                digest_[static_cast<uint8_t>(depth()) & 0x7f] = headers.type == "multipart/digest";
                held_.start(dirfd_);
                while (const char *line = mox_part_next_line(parser_))
                    hold(line);
                // A nested multipart whose first separator never comes holds
                // all its lines in its preamble: they are kept as one part.
                bool opened = part->boundary_line != nullptr && part->depth != -1;
                if (!opened)
                    raw_part(headers, mox_part_file_name(parser_));
            } else if (epilogue) {
                while (mox_part_next_line(parser_) != nullptr) {
                }
            } else {
                bool in_digest = own_depth > 0 && digest_[static_cast<uint8_t>(own_depth) & 0x7f];
                leaf(headers, part->encoding, in_digest, mox_part_file_name(parser_), false);
            }
            after_close = part->depth == -1 && part->boundary_line != nullptr;
        }
    }

    // Opens the part's file (or, with -l, only chooses its name).
    bool open_part(const char *given, const std::string &type)
    {
        std::string name = safe_name(given, index_, type);
        int fd = namer_.claim(name, chosen_);
        if (fd == -1) {
            warn("part " + std::to_string(index_) + ": cannot create " + name + ": " +
                 std::strerror(errno));
            status_ = 1;
            return false;
        }
        sink_.open(fd >= 0 ? fd : -1);
        return true;
    }

    // Saves (or lists) one part whose body the parser is about to hand out;
    // top is the message's own body, read with mox_next_line.
    void leaf(const Headers &headers, int32_t encoding, bool in_digest, const char *given, bool top)
    {
        ++index_;
        std::string type = headers.effective_type(in_digest);
        bool open = open_part(given, type);
        Sink discard;
        discard.open(-1);
        decoder_.start(encoding, open ? &sink_ : &discard);
        for (;;) {
            const char *line = top ? mox_next_line(parser_) : mox_part_next_line(parser_);
            if (line == nullptr)
                break;
            decoder_.line(
                line, static_cast<size_t>(mox_line_length(parser_)), mox_line_eol(parser_));
        }
        // Python's email package drops the last break at the end of input
        // as well; only a message's own body keeps it.
        PartDecoder::Result result = decoder_.finish(top);
        if (result != PartDecoder::Result::decoded)
            keep_undecoded(result, open);
        finish_part(headers, type, open);
    }

    void keep_undecoded(PartDecoder::Result result, bool open)
    {
        status_ = 1;
        std::string what = "part " + std::to_string(index_) + " (" + chosen_ + "): does not decode";
        if (result == PartDecoder::Result::undecodable_kept || !open) {
            warn(what + "; kept what decoded");
            return;
        }
        sink_.restart();
        bool copied = decoder_.raw().copy_to(sink_);
        warn(what + (copied ? "; saved undecoded" : "; kept what decoded"));
    }

    void finish_part(const Headers &headers, const std::string &type, bool open)
    {
        if (!open)
            return;
        if (!sink_.close()) {
            warn("part " + std::to_string(index_) + ": cannot write " + chosen_ + ": " +
                 std::strerror(sink_.error()));
            status_ = 1;
        }
        if (!list_)
            return;
        std::string row = std::to_string(index_) + " " + field(type) + " " +
                          field(headers.encoding) + " " + field(headers.disposition) + " " +
                          std::to_string(sink_.count()) + " " + chosen_ + "\n";
        if (!programs::write_all(1, row.data(), row.size()))
            status_ = 1;
    }

    // A multipart in which no part begins: its lines, held in held_, are
    // saved as they are, as one part.
    void raw_part(const Headers &headers, const char *given)
    {
        ++index_;
        std::string type = headers.effective_type(false);
        bool open = open_part(given, type);
        if (open && !held_.copy_to(sink_)) {
            warn("part " + std::to_string(index_) + " (" + chosen_ + "): read error");
            status_ = 1;
        }
        finish_part(headers, type, open);
    }

    int dirfd_; // DIR, or -1 with -l: nothing is written
    mox_parser *parser_ = nullptr;
    Namer namer_;
    bool list_;
    PartDecoder decoder_;
    Held held_;
    Sink sink_;
    std::string chosen_;
    unsigned index_ = 0;
    int status_ = 0;
    bool digest_[128] = {};
};

} // namespace

int extract(int fd, int dirfd, bool list)
{
    // Large (a part's buffer among its members): on the heap.
    auto extractor = std::make_unique<Extractor>(dirfd, list);
    return extractor->run(fd);
}

} // namespace mimeextract
