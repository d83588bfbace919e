#include "mimeextract/decode.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "mimeextract/support.h"

namespace mimeextract {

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

void Decoder::line(const char *text, uint64_t length, bool ends_line)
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

bool Decoder::finish(bool keep_break)
{
    if (keep_break)
        put_pending();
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

// An "=" that begins neither a hex pair nor a soft line break is kept
// as it is (RFC 2045, 6.7, note 1), as is a NUL byte, rather than being
// turned into some byte: the line goes to the codec with each such
// byte written as its own escape.
void Decoder::qp_line(const char *text, uint64_t length, bool ends_line)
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

void Decoder::decode64(const char *text)
{
    if (!mox_base64_decode(table_, out_, text))
        failed_ = true;
    flush_out();
}

// Groups of four symbols may run across lines, so up to three symbols
// are carried to the next line.  The first padding ends the data
// (RFC 2045, 6.8): whatever follows, such as a footer a list server
// appended, is not base64 of this part.
void Decoder::base64_line(const char *text, uint64_t length)
{
    if (ended_ || failed_)
        return;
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

} // namespace mimeextract
