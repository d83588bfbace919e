// mimeextract [-d DIR] [-l] [FILE]: saves every leaf part of a message as a
// file in DIR, decoded by its transfer encoding, or lists the parts with -l.
//
// Everything streams: a part's bytes go to its file as its lines arrive, and
// the codec buffer is emptied after every line, so memory follows the longest
// line, never the size of a part.
//
// The parser hands out lines without their line breaks; text parts are
// written with LF breaks.  To give back the raw body of a part that does not
// decode, the program reads the input a second time, through pread, beside
// the parser, following it line by line.  Input that cannot be read that way
// (a pipe) is first copied to an unnamed file in DIR.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "mox.h"

namespace
{

const char usage_line[] = "usage: mimeextract [-d DIR] [-l] [FILE]\n";

// File names longer than this are replaced: with a "-N" suffix they must
// still fit the 255 bytes most file systems allow.
constexpr size_t max_name = 200;

// Gives up on a name after this many taken "-N" variants.
constexpr unsigned max_suffix = 1000000;

void warn(const std::string &text)
{
    std::string line = "mimeextract: " + text + "\n";
    if (write(2, line.data(), line.size()) < 0) {
        // Nothing more can be done about a failing standard error.
    }
}

bool write_all(int fd, const char *p, size_t n)
{
    while (n != 0) {
        ssize_t done = write(fd, p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done == 0) errno = EIO;
        if (done <= 0) return false;
        p += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

std::string lower(std::string_view text)
{
    std::string s(text);
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_hex(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The main value of a header: the value of its first parameter.
const char *main_value(const mox_header *header)
{
    if (header == nullptr || header->params == nullptr || header->params->next == nullptr)
        return nullptr;
    return header->params->next->value;
}

// ------------------------------------------------------------------------
// The input seen a second time: raw bodies, and the break of a last line
// ------------------------------------------------------------------------

class RawInput
{
  public:
    // Follows fd (a regular file) from where it stands; false leaves the
    // view off.
    bool attach(int fd)
    {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        off_t here = lseek(fd, 0, SEEK_CUR);
        if (here < 0) return false;
        pos_ = static_cast<uint64_t>(here);
        window_.reset(new (std::nothrow) char[window_size]);
        if (!window_) return false;
        fd_ = fd;
        size_ = static_cast<uint64_t>(st.st_size);
        ok_ = true;
        return true;
    }

    bool ok() const { return ok_; }
    uint64_t pos() const { return pos_; }

    // Steps over the physical line the parser has just handed out and gives
    // the length of its line break: 0 at the end of the input without one,
    // 1 for LF, 2 for CR LF; -1 once the view has lost step with the parser.
    int take(const char *line, uint64_t length)
    {
        if (!ok_) return -1;
        // A spot check of both ends is enough to notice a lost step.
        uint64_t head = length < 16 ? length : 16;
        for (uint64_t i = 0; i < head; ++i)
            if (at(pos_ + i) != static_cast<unsigned char>(line[i])) return lose();
        for (uint64_t i = length > 16 ? length - 16 : head; i < length; ++i)
            if (at(pos_ + i) != static_cast<unsigned char>(line[i])) return lose();
        uint64_t end = pos_ + length;
        int brk;
        int c = at(end);
        if (c == '\n')
            brk = 1;
        else if (c == '\r' && at(end + 1) == '\n')
            brk = 2;
        else if (end == size_ && ok_)
            brk = 0;
        else
            return lose();
        pos_ = end + static_cast<uint64_t>(brk);
        return brk;
    }

    // Steps over a header block as the unfolder reads it: every line up to
    // and including the first empty one.
    void skip_header_block()
    {
        while (ok_ && pos_ < size_) {
            uint64_t start = pos_;
            uint64_t lf = find_lf(start);
            pos_ = lf < size_ ? lf + 1 : size_;
            uint64_t length = lf - start;
            if (length == 0 || (length == 1 && at(start) == '\r')) return;
        }
    }

    // Hands the lines in [from, to) to sink with LF breaks, as the parser
    // would have handed them out (a CR before an LF dropped); false on a
    // read failure.
    template <typename Sink> bool copy_lines(uint64_t from, uint64_t to, Sink &&sink)
    {
        bool cr = false; // a CR ended the previous piece
        while (from < to) {
            if (!load(from)) return false;
            uint64_t n = to - from;
            uint64_t have = window_len_ - (from - window_off_);
            if (n > have) n = have;
            const char *p = window_.get() + (from - window_off_);
            const char *end = p + n;
            if (cr && *p != '\n') sink("\r", 1);
            cr = false;
            while (p < end) {
                const char *r = static_cast<const char *>(std::memchr(p, '\r', end - p));
                if (r == nullptr) {
                    sink(p, static_cast<size_t>(end - p));
                    break;
                }
                sink(p, static_cast<size_t>(r - p));
                if (r + 1 == end)
                    cr = true;
                else if (r[1] != '\n')
                    sink("\r", 1);
                p = r + 1;
            }
            from += n;
        }
        if (cr) sink("\r", 1);
        return true;
    }

  private:
    static constexpr uint64_t window_size = 1 << 16;

    int lose()
    {
        ok_ = false;
        return -1;
    }

    bool load(uint64_t off)
    {
        if (off >= window_off_ && off < window_off_ + window_len_) return true;
        if (off >= size_) return false;
        uint64_t want = size_ - off < window_size ? size_ - off : window_size;
        ssize_t got;
        do {
            got = pread(fd_, window_.get(), static_cast<size_t>(want), static_cast<off_t>(off));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            ok_ = false;
            return false;
        }
        window_off_ = off;
        window_len_ = static_cast<uint64_t>(got);
        return true;
    }

    // The byte at off, or -1 past the end (or when it cannot be read).
    int at(uint64_t off)
    {
        if (!load(off)) return -1;
        return static_cast<unsigned char>(window_[off - window_off_]);
    }

    // Offset of the next LF at or after off, or size_ when there is none.
    uint64_t find_lf(uint64_t off)
    {
        while (off < size_) {
            if (!load(off)) return size_;
            const char *start = window_.get() + (off - window_off_);
            uint64_t have = window_len_ - (off - window_off_);
            const void *lf = std::memchr(start, '\n', static_cast<size_t>(have));
            if (lf != nullptr)
                return off + static_cast<uint64_t>(static_cast<const char *>(lf) - start);
            off += have;
        }
        return size_;
    }

    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
    bool ok_ = false;
    std::unique_ptr<char[]> window_;
    uint64_t window_off_ = 0;
    uint64_t window_len_ = 0;
};

// ------------------------------------------------------------------------
// Where a part's bytes go: its file, or only a count with -l
// ------------------------------------------------------------------------

class Sink
{
  public:
    void open(int fd)
    {
        fd_ = fd;
        used_ = 0;
        count_ = 0;
        error_ = 0;
    }

    void put(const char *p, size_t n)
    {
        count_ += n;
        if (fd_ < 0 || error_ != 0) return;
        if (n > sizeof buffer_ - used_) {
            drain();
            if (n >= sizeof buffer_) {
                if (!write_all(fd_, p, n)) fail();
                return;
            }
        }
        std::memcpy(buffer_ + used_, p, n);
        used_ += n;
    }

    // Throws away what was written so far, to start the file again.
    bool restart()
    {
        count_ = 0;
        used_ = 0;
        if (fd_ < 0) return true;
        if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) fail();
        return error_ == 0;
    }

    // Writes out the rest and closes the file; false when any write failed
    // (error() then tells why).
    bool close()
    {
        if (fd_ < 0) return true;
        drain();
        if (::close(fd_) != 0 && error_ == 0) fail();
        fd_ = -1;
        return error_ == 0;
    }

    uint64_t count() const { return count_; }
    int error() const { return error_; }

  private:
    void fail() { error_ = errno != 0 ? errno : EIO; }

    void drain()
    {
        if (used_ != 0 && error_ == 0 && !write_all(fd_, buffer_, used_)) fail();
        used_ = 0;
    }

    int fd_ = -1;
    size_t used_ = 0;
    uint64_t count_ = 0;
    int error_ = 0; // errno of the first failure
    char buffer_[1 << 16];
};

// ------------------------------------------------------------------------
// Decoding one part's body, line by line
// ------------------------------------------------------------------------

enum class Mode { as_is, quoted_printable, base64 };

class Decoder
{
  public:
    Decoder(const mox_base64_table *table, mox_buffer *out) : table_(table), out_(out) {}

    void start(Mode mode, Sink *sink)
    {
        mode_ = mode;
        sink_ = sink;
        pending_ = false;
        carry_n_ = 0;
        ended_ = false;
        failed_ = false;
    }

    // One body line without its break; ends_line tells whether it had one
    // in the message.  Text comes out with LF breaks, whether the message
    // has LF or CR LF, and a break is written only once the next line shows
    // that the line was not the last of the body.
    void line(const char *text, uint64_t length, bool ends_line)
    {
        switch (mode_) {
        case Mode::as_is:
            put_pending();
            sink_->put(text, static_cast<size_t>(length));
            pending_ = ends_line;
            break;
        case Mode::quoted_printable:
            put_pending();
            qp_line(text, length, ends_line);
            break;
        case Mode::base64:
            base64_line(text, length);
            break;
        }
    }

    // The body has ended; keep_break writes the last line's break too.
    // False when the body does not decode.
    bool finish(bool keep_break)
    {
        if (keep_break) put_pending();
        if (mode_ == Mode::base64 && !ended_ && !failed_ && carry_n_ != 0) {
            // Text that stops short of padding, as some encoders leave it:
            // two or three symbols still make whole bytes.
            if (carry_n_ == 1) {
                failed_ = true;
            } else {
                char text[6];
                std::memcpy(text, carry_, carry_n_);
                text[carry_n_] = '=';
                text[carry_n_ + 1] = '\0';
                decode64(text);
            }
        }
        return !failed_;
    }

  private:
    void put_pending()
    {
        if (pending_) sink_->put("\n", 1);
        pending_ = false;
    }

    void flush_out()
    {
        sink_->put(out_->data, static_cast<size_t>(out_->length));
        mox_buffer_clear(out_);
    }

    // An "=" that begins neither a hex pair nor a soft line break is kept
    // as it is (RFC 2045, 6.7, note 1), as is a NUL byte, rather than being
    // turned into some byte: the line goes to the codec with each such
    // byte written as its own escape.
    void qp_line(const char *text, uint64_t length, bool ends_line)
    {
        bool soft = length != 0 && text[length - 1] == '=';
        uint64_t end = soft ? length - 1 : length;
        bool clean = true;
        for (uint64_t i = 0; i < end && clean; ++i) {
            if (text[i] == '\0')
                clean = false;
            else if (text[i] == '=') {
                if (i + 2 < end && is_hex(static_cast<unsigned char>(text[i + 1])) &&
                    is_hex(static_cast<unsigned char>(text[i + 2])))
                    i += 2;
                else
                    clean = false;
            }
        }
        if (clean) {
            // With a soft break the codec stops at the final "=" after
            // appending everything before it, which is all that is wanted.
            (void)mox_qp_decode(out_, text);
        } else {
            scratch_.clear();
            for (uint64_t i = 0; i < end; ++i) {
                unsigned char c = static_cast<unsigned char>(text[i]);
                if (c == '\0') {
                    scratch_ += "=00";
                } else if (c == '=') {
                    if (i + 2 < end && is_hex(static_cast<unsigned char>(text[i + 1])) &&
                        is_hex(static_cast<unsigned char>(text[i + 2]))) {
                        scratch_.append(text + i, 3);
                        i += 2;
                    } else {
                        scratch_ += "=3D";
                    }
                } else {
                    scratch_ += static_cast<char>(c);
                }
            }
            (void)mox_qp_decode(out_, scratch_.c_str());
        }
        flush_out();
        pending_ = !soft && ends_line;
    }

    void decode64(const char *text)
    {
        if (!mox_base64_decode(table_, out_, text)) failed_ = true;
        flush_out();
    }

    // Groups of four symbols may run across lines, so up to three symbols
    // are carried to the next line.  The first padding ends the data
    // (RFC 2045, 6.8): whatever follows, such as a footer a list server
    // appended, is not base64 of this part.
    void base64_line(const char *text, uint64_t length)
    {
        if (ended_ || failed_) return;
        uint64_t symbols = 0;
        bool pad = false;
        bool nul = false;
        for (uint64_t i = 0; i < length; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (table_->valid[c])
                ++symbols;
            else if (c == '=') {
                pad = true;
                break;
            } else if (c == '\0')
                nul = true;
        }
        if (carry_n_ == 0 && !nul && (pad || symbols % 4 == 0)) {
            decode64(text);
            ended_ = pad;
            return;
        }
        scratch_.assign(carry_, carry_n_);
        for (uint64_t i = 0; i < length; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (table_->valid[c])
                scratch_ += static_cast<char>(c);
            else if (c == '=')
                break;
        }
        if (pad) {
            scratch_ += '=';
            decode64(scratch_.c_str());
            ended_ = true;
            return;
        }
        size_t keep = scratch_.size() % 4;
        carry_n_ = keep;
        std::memcpy(carry_, scratch_.data() + scratch_.size() - keep, keep);
        scratch_.resize(scratch_.size() - keep);
        decode64(scratch_.c_str());
    }

    const mox_base64_table *table_;
    mox_buffer *out_;
    Sink *sink_ = nullptr;
    Mode mode_ = Mode::as_is;
    bool pending_ = false;
    char carry_[4] = {};
    size_t carry_n_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    std::string scratch_;
};

// ------------------------------------------------------------------------
// File names
// ------------------------------------------------------------------------

// Decodes RFC 2047 encoded words in UTF-8 or US-ASCII; words in other
// charsets, and words that do not decode, stay as they are.
std::string decode_words(const std::string &text, const mox_base64_table *table)
{
    std::string result;
    size_t i = 0;
    size_t after_word = std::string::npos; // end of the last decoded word
    mox_buffer *buffer = mox_buffer_new();
    if (buffer == nullptr) return text;
    while (i < text.size()) {
        size_t start = text.find("=?", i);
        if (start == std::string::npos) break;
        size_t q1 = text.find('?', start + 2);
        size_t q2 = q1 == std::string::npos ? q1 : text.find('?', q1 + 1);
        size_t close = q2 == std::string::npos ? q2 : text.find("?=", q2 + 1);
        if (close == std::string::npos || q2 != q1 + 2) {
            result.append(text, i, start + 2 - i);
            i = start + 2;
            continue;
        }
        std::string charset = lower(std::string_view(text).substr(start + 2, q1 - start - 2));
        size_t star = charset.find('*'); // RFC 2231 language tag
        if (star != std::string::npos) charset.resize(star);
        char kind = text[q1 + 1];
        std::string payload = text.substr(q2 + 1, close - q2 - 1);
        bool known = charset == "utf-8" || charset == "us-ascii" || charset == "utf8";
        bool decoded = false;
        mox_buffer_clear(buffer);
        if (known && (kind == 'B' || kind == 'b')) {
            decoded = mox_base64_decode(table, buffer, payload.c_str()) == 1;
        } else if (known && (kind == 'Q' || kind == 'q')) {
            for (char &c : payload)
                if (c == '_') c = ' ';
            decoded = mox_qp_decode(buffer, payload.c_str()) == 1;
        }
        // White space between two adjacent encoded words is dropped.
        std::string_view gap = std::string_view(text).substr(i, start - i);
        bool only_space = gap.find_first_not_of(" \t\r\n") == std::string_view::npos;
        if (!(decoded && after_word == i && only_space)) result.append(gap);
        if (decoded) {
            result.append(buffer->data, static_cast<size_t>(buffer->length));
            after_word = close + 2;
        } else {
            result.append(text, start, close + 2 - start);
        }
        i = close + 2;
    }
    if (i < text.size()) result.append(text, i, std::string::npos);
    mox_buffer_free(buffer);
    return result;
}

struct Extension {
    const char *type;
    const char *ext;
};

// Exact types first, then whole families ("text/" prefixes).
constexpr Extension extensions[] = {
    {"text/html", ".html"},
    {"text/calendar", ".ics"},
    {"text/csv", ".csv"},
    {"text/xml", ".xml"},
    {"text/", ".txt"},
    {"multipart/", ".txt"},
    {"message/rfc822", ".eml"},
    {"message/", ".txt"},
    {"image/jpeg", ".jpg"},
    {"image/png", ".png"},
    {"image/gif", ".gif"},
    {"image/tiff", ".tif"},
    {"image/svg+xml", ".svg"},
    {"application/pdf", ".pdf"},
    {"application/zip", ".zip"},
    {"application/json", ".json"},
    {"application/xml", ".xml"},
    {"application/postscript", ".ps"},
    {"application/pgp-signature", ".asc"},
    {"application/pkcs7-signature", ".p7s"},
    {"application/x-pkcs7-signature", ".p7s"},
    {"application/pkcs7-mime", ".p7m"},
    {"application/x-pkcs7-mime", ".p7m"},
    {"audio/mpeg", ".mp3"},
    {"video/mp4", ".mp4"},
};

std::string generated_name(unsigned index, const std::string &type)
{
    const char *ext = ".bin";
    for (const Extension &e : extensions) {
        size_t n = std::strlen(e.type);
        bool family = e.type[n - 1] == '/';
        if (family ? type.compare(0, n, e.type) == 0 : type == e.type) {
            ext = e.ext;
            break;
        }
    }
    return "part-" + std::to_string(index) + ext;
}

// The name a part's file gets before any "-N": the message's name reduced
// to its last path component, or part-N when that is unusable.
std::string safe_name(const std::string &given, unsigned index, const std::string &type,
                      const mox_base64_table *table)
{
    std::string name = decode_words(given, table);
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    bool usable = !name.empty() && name != "." && name != ".." && name[0] != '.' &&
                  name[0] != '-' && name.size() <= max_name;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) usable = false;
    return usable ? name : generated_name(index, type);
}

// Hands out names that are not taken yet: in DIR for files that are
// created, and also among the names already listed with -l.
class Namer
{
  public:
    Namer(int dirfd, bool create) : dirfd_(dirfd), create_(create) {}

    // The descriptor of a new file (or -2 with -l) and its final name in
    // `chosen`; -1 with errno set when no file can be created.
    int claim(const std::string &name, std::string &chosen)
    {
        size_t dot = name.find_last_of('.');
        if (dot == 0 || dot == std::string::npos) dot = name.size();
        unsigned &next = next_suffix_[name];
        for (; next <= max_suffix; ++next) {
            chosen = next == 0
                         ? name
                         : name.substr(0, dot) + "-" + std::to_string(next) + name.substr(dot);
            if (create_) {
                int fd = openat(dirfd_, chosen.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
                if (fd >= 0) {
                    ++next;
                    return fd;
                }
                if (errno != EEXIST) return -1;
            } else {
                struct stat st;
                bool exists =
                    dirfd_ >= 0 && fstatat(dirfd_, chosen.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
                if (!exists && listed_.insert(chosen).second) {
                    ++next;
                    return -2;
                }
            }
        }
        errno = EEXIST;
        return -1;
    }

  private:
    int dirfd_;
    bool create_;
    std::unordered_map<std::string, unsigned> next_suffix_;
    std::unordered_set<std::string> listed_;
};

// ------------------------------------------------------------------------
// The walk
// ------------------------------------------------------------------------

// An RFC 2231 parameter: key*=charset'language'text with %XX escapes, or
// sections key*0, key*1*, ... joined in order.  Values in UTF-8 or US-ASCII
// are decoded; others are kept as they are written.  False when there is
// none.
bool extended_param(const mox_header *header, const std::string &key, std::string &out)
{
    std::map<unsigned, std::pair<bool, std::string>> sections; // n -> (encoded, text)
    const mox_param *p = header->params != nullptr ? header->params->next : nullptr;
    for (; p != nullptr; p = p->next) {
        if (p->name == nullptr || p->value == nullptr) continue;
        std::string_view n(p->name);
        if (n.size() <= key.size() || strncasecmp(p->name, key.c_str(), key.size()) != 0 ||
            n[key.size()] != '*')
            continue;
        std::string_view rest = n.substr(key.size() + 1);
        if (rest.empty()) {
            sections.clear();
            sections[0] = {true, p->value};
            break;
        }
        bool encoded = rest.back() == '*';
        if (encoded) rest.remove_suffix(1);
        if (rest.empty() || rest.size() > 3 ||
            rest.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        sections.emplace(static_cast<unsigned>(std::stoul(std::string(rest))),
                         std::make_pair(encoded, std::string(p->value)));
    }
    if (sections.count(0) == 0) return false;
    std::string decoded, written, charset;
    for (unsigned i = 0; sections.count(i) != 0; ++i) {
        const auto &[encoded, text] = sections[i];
        written += text;
        std::string_view t(text);
        if (encoded && i == 0) {
            size_t q1 = t.find('\'');
            size_t q2 = q1 == std::string_view::npos ? q1 : t.find('\'', q1 + 1);
            if (q2 != std::string_view::npos) {
                charset = lower(t.substr(0, q1));
                t.remove_prefix(q2 + 1);
            }
        }
        for (size_t k = 0; k < t.size(); ++k) {
            unsigned char c1 = k + 1 < t.size() ? static_cast<unsigned char>(t[k + 1]) : 0;
            unsigned char c2 = k + 2 < t.size() ? static_cast<unsigned char>(t[k + 2]) : 0;
            if (encoded && t[k] == '%' && is_hex(c1) && is_hex(c2)) {
                decoded += static_cast<char>(mox_qp_hex_pair(c1, c2));
                k += 2;
            } else {
                decoded += t[k];
            }
        }
    }
    bool known =
        charset.empty() || charset == "utf-8" || charset == "us-ascii" || charset == "utf8";
    out = known ? decoded : written;
    return true;
}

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
        if (header == nullptr || header->name == nullptr) return;
        const char *value = main_value(header);
        if (strcasecmp(header->name, "Content-Type") == 0) {
            if (value != nullptr) type = lower(value);
            const char *b = mox_param_lookup(header, "boundary");
            if (b != nullptr) boundary = b;
            const char *n = mox_param_lookup(header, "name");
            if (!has_name && extended_param(header, "name", name))
                has_name = true;
            else if (n != nullptr && !has_name) {
                name = n;
                has_name = true;
            }
        } else if (strcasecmp(header->name, "Content-Transfer-Encoding") == 0) {
            encoding = value != nullptr ? lower(value) : std::string();
        } else if (strcasecmp(header->name, "Content-Disposition") == 0) {
            disposition = value != nullptr ? lower(value) : std::string();
            const char *f = mox_param_lookup(header, "filename");
            if (!has_filename && extended_param(header, "filename", filename))
                has_filename = true;
            else if (f != nullptr && !has_filename) {
                filename = f;
                has_filename = true;
            }
        }
    }

    // The content type that applies: the given one, or the default of the
    // enclosing multipart when none (or a malformed one) is given.
    std::string effective_type(bool in_digest) const
    {
        if (type.find('/') == std::string::npos) return in_digest ? "message/rfc822" : "text/plain";
        return type;
    }
};

// A listing field: one word, without control characters.
std::string field(const std::string &text)
{
    if (text.empty()) return "-";
    std::string s = text;
    for (char &c : s)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) c = '?';
    return s;
}

class Extractor
{
  public:
    Extractor(int dirfd, bool list) : namer_(dirfd, !list), list_(list), decoder_(&table_, nullptr)
    {
        mox_base64_init(&table_);
    }

    ~Extractor()
    {
        if (out_ != nullptr) mox_buffer_free(out_);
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
        parser_ = mox_begin(MOX_SRC_FD, &source);
        if (parser_ == nullptr) {
            warn("out of memory");
            return 1;
        }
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
                 false, nullptr, true);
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
        if (line != nullptr) raw_.take(line, std::strlen(line));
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
                if (!opened) raw_part(headers, start, end);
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
        if (encoding & MOX_ENC_BASE64) return Mode::base64;
        if (encoding & MOX_ENC_QP) return Mode::quoted_printable;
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
            if (line == nullptr) break;
            uint64_t length = mox_line_length(parser_);
            int brk = raw_.take(line, length);
            decoder_.line(line, length, brk != 0);
            last_break = brk < 0 ? 0 : brk;
            end = raw_.pos();
        }
        // MIME gives the break before a boundary line to the boundary, and
        // Python's email package drops it at the end of input as well; only
        // a message's own body keeps its last break.
        if (!top) end -= static_cast<uint64_t>(last_break);
        if (!top) take_text(parser_->part->boundary_line);
        bool decoded = decoder_.finish(top);
        if (!decoded) keep_undecoded(start, end, open);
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
        if (!open) return;
        if (!sink_.close()) {
            warn("part " + std::to_string(index_) + ": cannot write " + chosen_ + ": " +
                 std::strerror(sink_.error()));
            status_ = 1;
        }
        if (!list_) return;
        std::string row = std::to_string(index_) + " " + field(type) + " " +
                          field(headers.encoding) + " " + field(headers.disposition) + " " +
                          std::to_string(sink_.count()) + " " + chosen_ + "\n";
        if (!write_all(1, row.data(), row.size())) status_ = 1;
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

// A pipe cannot be read twice: its bytes go to an unnamed file in DIR
// first.  -1 when that is impossible (the parser then reads the pipe and
// line breaks come out as LF).
int spool(int in, int dirfd)
{
    int fd = openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    constexpr size_t block_size = 1 << 16;
    std::unique_ptr<char[]> block(new char[block_size]);
    for (;;) {
        ssize_t got = read(in, block.get(), block_size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || (got > 0 && !write_all(fd, block.get(), static_cast<size_t>(got)))) {
            close(fd);
            return -1;
        }
        if (got == 0) break;
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    const char *dir = ".";
    bool list = false;
    opterr = 0;
    int option;
    while ((option = getopt(argc, argv, "d:l")) != -1) {
        if (option == 'd') {
            dir = optarg;
        } else if (option == 'l') {
            list = true;
        } else {
            fputs(usage_line, stderr);
            return 2;
        }
    }
    if (argc - optind > 1) {
        fputs(usage_line, stderr);
        return 2;
    }
    const char *file = optind < argc ? argv[optind] : nullptr;

    int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0 && !list) {
        warn(std::string(dir) + ": " + std::strerror(errno));
        return 1;
    }
    int fd = 0;
    if (file != nullptr && std::strcmp(file, "-") != 0) {
        fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            warn(std::string(file) + ": " + std::strerror(errno));
            return 1;
        }
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && dirfd >= 0) {
        int copy = spool(fd, dirfd);
        if (copy >= 0) {
            if (fd != 0) close(fd);
            fd = copy;
        }
    }
    int status;
    {
        auto extractor = std::make_unique<Extractor>(dirfd, list);
        status = extractor->run(fd);
    }
    if (fd != 0) close(fd);
    if (dirfd >= 0) close(dirfd);
    return status;
}
