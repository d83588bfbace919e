#include "mimeextract/decode.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/input.h"

namespace mimeextract {

namespace {

// Base64 text kept to save a part that does not decode as it stands.  A
// longer one keeps what decoded instead: holding all of it would make memory
// follow the size of the part.
constexpr size_t raw_limit = 1 << 20;

} // namespace

bool Sink::restart()
{
    count_ = 0;
    out_.discard();
    if (out_.fd() < 0)
        return true;
    if (ftruncate(out_.fd(), 0) != 0 || lseek(out_.fd(), 0, SEEK_SET) != 0)
        out_.fail();
    return !out_.failed();
}

bool Sink::close()
{
    if (out_.fd() < 0)
        return true;
    int fd = out_.release();
    if (::close(fd) != 0 && !out_.failed())
        out_.fail();
    return !out_.failed();
}

Held::~Held()
{
    close_file();
}

void Held::close_file()
{
    if (file_ >= 0)
        ::close(file_);
    file_ = -1;
}

void Held::start(int dirfd)
{
    dirfd_ = dirfd;
    memory_.clear();
    if (memory_.capacity() > limit_)
        memory_.shrink_to_fit();
    close_file();
    size_ = 0;
    overflowed_ = false;
    failed_ = false;
}

void Held::put(const char *p, size_t n)
{
    size_ += n;
    if (!spill_ && size_ > limit_ && !overflowed_) {
        overflowed_ = true;
        memory_.clear();
        memory_.shrink_to_fit();
    }
    if (dirfd_ < 0 || overflowed_ || failed_)
        return;
    if (file_ >= 0) {
        if (!programs::write_all(file_, p, n))
            failed_ = true;
        return;
    }
    if (memory_.size() + n > limit_) {
        file_ = openat(dirfd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (file_ < 0) {
            // Without a file to spill to, memory it is: rare, malformed
            // mail, and losing the text would be worse.
            FILE *tmp = std::tmpfile();
            if (tmp != nullptr) {
                file_ = fcntl(fileno(tmp), F_DUPFD_CLOEXEC, 0);
                std::fclose(tmp);
            }
        }
        if (file_ >= 0) {
            if (!programs::write_all(file_, memory_.data(), memory_.size()) ||
                !programs::write_all(file_, p, n))
                failed_ = true;
            memory_.clear();
            memory_.shrink_to_fit();
            return;
        }
    }
    memory_.append(p, n);
}

bool Held::copy_to(Sink &sink)
{
    if (overflowed_)
        return false;
    if (dirfd_ < 0) {
        sink.count_only(size_);
        return true;
    }
    if (failed_)
        return false;
    if (file_ < 0) {
        sink.put(memory_.data(), memory_.size());
        return true;
    }
    if (lseek(file_, 0, SEEK_SET) != 0)
        return false;
    constexpr size_t block_size = 1 << 16;
    std::unique_ptr<char[]> block(new char[block_size]);
    for (;;) {
        ssize_t got = programs::read_full(file_, block.get(), block_size);
        if (got < 0)
            return false;
        sink.put(block.get(), static_cast<size_t>(got));
        if (static_cast<size_t>(got) < block_size)
            return true;
    }
}

PartDecoder::PartDecoder(int dirfd)
    : pass_(mox_decoder_new(MOX_ENC_UNSET, MOX_LINES_LF, write, this)),
      qp_(mox_decoder_new(MOX_ENC_QP, MOX_LINES_LF, write, this)),
      base64_(mox_decoder_new(MOX_ENC_BASE64, MOX_LINES_LF, write, this)), dirfd_(dirfd),
      raw_(raw_limit, false)
{
}

PartDecoder::~PartDecoder()
{
    mox_decoder_free(pass_);
    mox_decoder_free(qp_);
    mox_decoder_free(base64_);
}

int PartDecoder::write(void *context, const char *bytes, size_t n)
{
    static_cast<PartDecoder *>(context)->sink_->put(bytes, n);
    return 1;
}

void PartDecoder::start(int32_t encoding, Sink *sink)
{
    current_ = (encoding & MOX_ENC_BASE64) ? base64_ : (encoding & MOX_ENC_QP) ? qp_ : pass_;
    mox_decoder_clear_flags(current_);
    sink_ = sink;
    pending_ = false;
    padded_ = false;
    lone_ = false;
    if (current_ == base64_)
        raw_.start(dirfd_);
}

void PartDecoder::line(const char *text, size_t length, mox_eol eol)
{
    if (current_ == base64_) {
        base64_line(text, length);
    } else {
        if (pending_)
            feed("\n", 1);
        if (current_ == qp_)
            qp_line(text, length);
        else
            feed(text, length);
    }
    pending_ = eol != MOX_EOL_NONE;
}

// White space at the end of an encoded line is kept, as Python's email
// package keeps it, although RFC 2045, 6.7 (3) lets a decoder drop it (the
// library's decoder does); and "=" followed by nothing but white space is
// no soft line break but an "=" kept as it stands.  So the line's last
// blanks (and a lone CR before its break, which would otherwise pair with
// the break) reach the decoder as escapes of themselves.
void PartDecoder::qp_line(const char *text, size_t length)
{
    size_t end = length;
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
        --end;
    feed(text, end);
    for (size_t i = end; i < length; ++i) {
        const char *escape = text[i] == ' ' ? "=20" : text[i] == '\t' ? "=09" : "=0D";
        feed(escape, 3);
    }
}

// The first "=" ends the data (RFC 2045, 6.8): whatever follows, such as a
// footer a list server appended, is not base64 of this part, so it is kept
// only in the part's raw text.
void PartDecoder::base64_line(const char *text, size_t length)
{
    if (pending_)
        raw_.put("\n", 1);
    raw_.put(text, length);
    if (padded_)
        return;
    auto pad = static_cast<const char *>(std::memchr(text, '=', length));
    if (pad == nullptr) {
        feed(text, length);
        return;
    }
    feed(text, static_cast<size_t>(pad - text));
    padded_ = true;
    lone_ = lone_symbol_at_end();
}

// Ends the base64 data where it stands: true when a single symbol was left
// over, six bits that make no byte.  Such text is not base64 at all, in
// practice (a placeholder, a body in the wrong part), and is kept as it
// stands.
bool PartDecoder::lone_symbol_at_end()
{
    // The decoder reports such a symbol as damage on finishing; other damage
    // (bytes outside the alphabet, which are skipped) has been seen before.
    mox_decoder_clear_flags(base64_);
    (void)mox_decoder_finish(base64_);
    return (mox_decoder_flags(base64_) & MOX_DECODE_DAMAGED) != 0;
}

PartDecoder::Result PartDecoder::finish(bool keep_break)
{
    if (current_ == base64_) {
        if (!padded_)
            lone_ = lone_symbol_at_end();
        if (!lone_)
            return Result::decoded;
        if (keep_break && pending_)
            raw_.put("\n", 1);
        return raw_.overflowed() ? Result::undecodable_kept : Result::undecodable;
    }
    if (keep_break && pending_)
        feed("\n", 1);
    (void)mox_decoder_finish(current_);
    return Result::decoded;
}

} // namespace mimeextract
