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

BodyWriter::BodyWriter(int dirfd)
    : content_(mox_body_reader_new(to_sink, this)), as_is_(mox_body_reader_new(to_held, this)),
      dirfd_(dirfd), raw_(raw_limit, false)
{
    mox_base64_init(&base64_);
}

BodyWriter::~BodyWriter()
{
    mox_body_reader_free(content_);
    mox_body_reader_free(as_is_);
}

int BodyWriter::to_sink(void *context, const char *bytes, size_t n)
{
    static_cast<BodyWriter *>(context)->sink_->put(bytes, n);
    return 1;
}

int BodyWriter::to_held(void *context, const char *bytes, size_t n)
{
    static_cast<BodyWriter *>(context)->held_->put(bytes, n);
    return 1;
}

bool BodyWriter::begin(mox_walk *walk, const mox_entity *entity, Sink *sink)
{
    sink_ = sink;
    // Quoted-printable hard line breaks come out as the message has them,
    // as the lines of a part in any other encoding do.
    decoding_ = mox_walk_begin_body(walk, content_, MOX_BODY_BYTES, MOX_LINES_ASIS) != 0;
    checking_ = false;
    held_ = nullptr;
    if (!decoding_)
        return false;
    if (entity->encoding == MOX_ENC_BASE64) {
        checking_ = true;
        padded_ = false;
        symbols_ = 0;
        raw_.start(dirfd_);
        // Only the message's own body keeps its last break, as the content
        // reader has it.
        begin_as_is(&raw_, entity->index == 0 && !entity->multipart);
    }
    return true;
}

void BodyWriter::begin_as_is(Held *held, bool keeps_last_break)
{
    held_ = held;
    // Begun without a transfer decoder or a charset, nothing can run out.
    (void)mox_body_reader_begin(
        as_is_, MOX_ENC_UNSET, MOX_BODY_BYTES, nullptr, MOX_LINES_ASIS, keeps_last_break);
}

void BodyWriter::text(const char *text, size_t length, mox_eol eol, bool more)
{
    if (decoding_)
        (void)(more ? mox_body_reader_piece(content_, text, length)
                    : mox_body_reader_line(content_, text, length, eol));
    if (held_ != nullptr)
        (void)(more ? mox_body_reader_piece(as_is_, text, length)
                    : mox_body_reader_line(as_is_, text, length, eol));
    if (checking_ && !padded_)
        count_symbols(text, length);
}

// The first "=" ends the data (RFC 2045, 6.8), as the library's decoder
// reads it: the symbols before it are counted.
void BodyWriter::count_symbols(const char *text, size_t length)
{
    auto pad = static_cast<const char *>(std::memchr(text, '=', length));
    if (pad != nullptr) {
        padded_ = true;
        length = static_cast<size_t>(pad - text);
    }
    auto p = reinterpret_cast<const unsigned char *>(text);
    const uint8_t *valid = base64_.valid;
    // Only the count modulo 4 matters, which wrapping keeps.  Four sums
    // let the lookups run side by side.
    unsigned n[4] = {};
    size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        n[0] += valid[p[i]];
        n[1] += valid[p[i + 1]];
        n[2] += valid[p[i + 2]];
        n[3] += valid[p[i + 3]];
    }
    for (; i < length; ++i)
        n[0] += valid[p[i]];
    symbols_ += n[0] + n[1] + n[2] + n[3];
}

// A single symbol left over, six bits that make no byte, is what the
// decoder drops: such text is not base64 at all, in practice (a
// placeholder, a body in the wrong part), and is kept as it stands.
BodyWriter::Result BodyWriter::finish()
{
    bool ok = true;
    if (decoding_)
        ok = mox_body_reader_end(content_) != 0;
    if (held_ != nullptr)
        (void)mox_body_reader_end(as_is_);
    decoding_ = false;
    held_ = nullptr;
    if (!ok && (mox_body_reader_flags(content_) & MOX_DECODE_NO_MEMORY))
        return Result::no_memory;
    if (!checking_ || symbols_ % 4 != 1)
        return Result::decoded;
    checking_ = false;
    return raw_.overflowed() ? Result::undecodable_kept : Result::undecodable;
}

} // namespace mimeextract
