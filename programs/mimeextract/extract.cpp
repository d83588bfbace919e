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
#include "mimeextract/input.h"
#include "mimeextract/naming.h"
#include "mimeextract/support.h"
#include "mox.h"

namespace mimeextract {

namespace {

// What a part's (or the message's) headers say, as far as saving it goes.
struct Headers {
    std::string type;        // lower-case main value of Content-Type
    std::string encoding;    // lower-case main value of Content-Transfer-Encoding
    std::string disposition; // lower-case main value of Content-Disposition
    std::string filename;    // first Content-Disposition filename
    std::string name;        // first Content-Type name
    std::string boundary;    // boundary of the last Content-Type
    bool has_filename = false;
    bool has_name = false;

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
            first_name(header, "name", name, has_name);
        } else if (strcasecmp(header->name, "Content-Transfer-Encoding") == 0) {
            encoding = value != nullptr ? lower(value) : std::string();
        } else if (strcasecmp(header->name, "Content-Disposition") == 0) {
            disposition = value != nullptr ? lower(value) : std::string();
            first_name(header, "filename", filename, has_filename);
        }
    }

    // The first name the headers give under key, in the RFC 2231 form or
    // plain: kept in into, with has set.
    static void first_name(const mox_header *header, const char *key, std::string &into, bool &has)
    {
        if (has)
            return;
        if (extended_param(header, key, into)) {
            has = true;
        } else if (const char *plain = mox_param_lookup(header, key)) {
            into = plain;
            has = true;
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

class Extractor {
  public:
    Extractor(int dirfd, bool list) : namer_(dirfd, !list), list_(list), decoder_(&table_, nullptr)
    {
        mox_base64_init(&table_);
    }

    ~Extractor()
    {
        if (out_ != nullptr)
            mox_buffer_free(out_);
    }

    int run(int fd)
    {
        out_ = mox_buffer_new();
        if (out_ == nullptr || !mox_buffer_init(out_, nullptr, 0)) {
            warn("out of memory");
            return 1;
        }
        decoder_ = Decoder(&table_, out_);
        raw_.attach(fd);
        int32_t source = fd;
        programs::Output errors(2);
        parser_ = programs::begin(MOX_SRC_FD, &source, errors, "mimeextract: out of memory\n");
        if (parser_ == nullptr)
            return 1;
        walk();
        if (parser_->unfolder != nullptr && parser_->unfolder->reader->error) {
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
        raw_.skip_header_block();
        uint64_t body_start = raw_.pos();
        bool multipart = (parser_->content_type & MOX_CT_MULTIPART) && depth() > 0;
        if (!multipart) {
            leaf(top,
                 top.encoding.empty() ? MOX_ENC_UNSET
                                      : mox_content_code(top.encoding.c_str(), MOX_TABLE_ENCODING),
                 false,
                 nullptr,
                 true);
            return;
        }
        digest_[1] = top.type == "multipart/digest";
        while (const char *line = mox_next_line(parser_))
            raw_.take(line, mox_line_length(parser_));
        if (mox_is_eof(parser_) || is_close(parser_->line, top.boundary)) {
            // No part begins anywhere: the body is all there is, and it is
            // kept as one part rather than lost.
            raw_part(top, body_start, raw_.pos());
            return;
        }
        take_text(parser_->line);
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

    void take_text(const char *line)
    {
        if (line != nullptr)
            raw_.take(line, std::strlen(line));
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
            raw_.skip_header_block();
            // The part record holds the type the library settled on.
            headers.type = part->content_type_value ? lower(part->content_type_value) : "";
            bool container = (part->content_type & MOX_CT_MULTIPART) && depth() > before;
            // After an inner multipart's closing line, what runs up to the
            // next separator is that multipart's epilogue, not a part, unless
            // the separator came first and the part's headers follow it.
            bool epilogue = after_close && !saw_separator;
            if (container) {
                digest_[static_cast<uint8_t>(depth()) & 0x7f] = headers.type == "multipart/digest";
                uint64_t start = raw_.pos();
                uint64_t end = drain();
                // A nested multipart whose first separator never comes holds
                // all its lines in its preamble: they are kept as one part.
                bool opened = part->boundary_line != nullptr && part->depth != -1;
                if (!opened)
                    raw_part(headers, start, end);
            } else if (epilogue) {
                drain();
            } else {
                bool in_digest = own_depth > 0 && digest_[static_cast<uint8_t>(own_depth) & 0x7f];
                leaf(headers, part->encoding, in_digest, part->filename, false);
            }
            after_close = part->depth == -1 && part->boundary_line != nullptr;
        }
    }

    // Reads a body that is not saved; gives the offset of the line that
    // ended it.
    uint64_t drain()
    {
        while (const char *line = mox_part_next_line(parser_))
            raw_.take(line, mox_line_length(parser_));
        uint64_t end = raw_.pos();
        take_text(parser_->part->boundary_line);
        return end;
    }

    Mode mode_for(int32_t encoding) const
    {
        if (encoding & MOX_ENC_BASE64)
            return Mode::base64;
        if (encoding & MOX_ENC_QP)
            return Mode::quoted_printable;
        return Mode::as_is;
    }

    // Opens the part's file (or, with -l, only chooses its name).
    bool open_part(const Headers &headers, const std::string &type, const char *fallback_name)
    {
        std::string given = headers.has_filename ? headers.filename
                            : headers.has_name   ? headers.name
                            : fallback_name      ? fallback_name
                                                 : "";
        std::string name = safe_name(given, index_, type, &table_);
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
    void leaf(const Headers &headers, int32_t encoding, bool in_digest, const char *fallback_name,
              bool top)
    {
        ++index_;
        std::string type = headers.effective_type(in_digest);
        bool open = open_part(headers, type, fallback_name);
        Sink discard;
        discard.open(-1);
        decoder_.start(mode_for(encoding), open ? &sink_ : &discard);
        uint64_t start = raw_.pos();
        uint64_t end = start;
        int last_break = 0;
        for (;;) {
            const char *line = top ? mox_next_line(parser_) : mox_part_next_line(parser_);
            if (line == nullptr)
                break;
            uint64_t length = mox_line_length(parser_);
            int brk = raw_.take(line, length);
            decoder_.line(line, length, brk != 0);
            last_break = brk < 0 ? 0 : brk;
            end = raw_.pos();
        }
        // MIME gives the break before a boundary line to the boundary, and
        // Python's email package drops it at the end of input as well; only
        // a message's own body keeps its last break.
        if (!top)
            end -= static_cast<uint64_t>(last_break);
        if (!top)
            take_text(parser_->part->boundary_line);
        bool decoded = decoder_.finish(top);
        if (!decoded)
            keep_undecoded(start, end, open);
        finish_part(headers, type, open);
    }

    void keep_undecoded(uint64_t start, uint64_t end, bool open)
    {
        status_ = 1;
        std::string what = "part " + std::to_string(index_) + " (" + chosen_ + "): does not decode";
        if (!raw_.ok() || !open) {
            warn(what + "; kept what decoded");
            return;
        }
        sink_.restart();
        bool copied =
            raw_.copy_lines(start, end, [this](const char *p, size_t n) { sink_.put(p, n); });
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

    // A multipart in which no part begins: its lines in [start, end) are
    // saved as they are, as one part.
    void raw_part(const Headers &headers, uint64_t start, uint64_t end)
    {
        ++index_;
        std::string type = headers.effective_type(false);
        bool open = open_part(headers, type, nullptr);
        if (open && raw_.ok())
            raw_.copy_lines(start, end, [this](const char *p, size_t n) { sink_.put(p, n); });
        finish_part(headers, type, open);
    }

    mox_base64_table table_;
    mox_buffer *out_ = nullptr;
    mox_parser *parser_ = nullptr;
    RawInput raw_;
    Namer namer_;
    bool list_;
    Decoder decoder_;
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
