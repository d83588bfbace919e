#include "mimejson/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mimejson {

namespace {

// The record writer asks for the message's size once its walk is over: the
// archive's count, in which the envelope line and the framing do not figure.
uint64_t message_size(void *box)
{
    return mox_mbox_message_end(static_cast<mox_mbox *>(box));
}

// The first envelope line that starts at or after `at`: a line beginning
// "From " (the rule the mbox reader cuts by), or the end of the data.
uint64_t envelope_at_or_after(const char *data, uint64_t size, uint64_t at)
{
    if (at == 0 || at >= size)
        return at >= size ? size : 0;
    static constexpr char kLineStart[] = "\nFrom ";
    const void *found = memmem(data + at - 1, size - (at - 1), kLineStart, sizeof kLineStart - 1);
    return found == nullptr ? size
                            : static_cast<uint64_t>(static_cast<const char *>(found) - data) + 1;
}

} // namespace

Converter::Converter(const Options &options, programs::Output &out, Progress &progress)
    : options_(options), out_(out), progress_(progress), record_(mox_buffer_new()),
      writer_(mox_record_writer_new())
{
}

Converter::~Converter()
{
    if (record_ != nullptr)
        mox_buffer_free(record_);
    mox_record_writer_free(writer_);
}

void Converter::emit()
{
    out_.put(record_->data, static_cast<size_t>(record_->length));
    out_.put('\n');
    mox_buffer_clear(record_);
}

void Converter::error(const std::string &name, uint64_t offset, const std::string &message)
{
    failed_ = true;
    progress_.note(name + " at " + std::to_string(offset) + ": " + message);
    mox_record_options options{};
    options.file = name.c_str();
    options.offset = static_cast<int64_t>(offset);
    if (record_ != nullptr) {
        mox_buffer_clear(record_);
        if (mox_record_write_error(message.c_str(), &options, record_))
            emit();
    }
}

void Converter::messages(const std::string &name, mox_mbox *box, const Mapping *mapping,
                         uint64_t base, uint64_t stop)
{
    mox_record_options options{};
    options.flags = options_.record_flags;
    options.max_body = options_.max_body;
    options.file = name.c_str();
    options.size = message_size;
    options.size_context = box;
    while (mox_parser *parser = mox_mbox_next(box)) {
        const uint64_t offset = base + mox_mbox_offset(box);
        if (offset >= stop)
            return; // the next piece's first message
        options.offset = static_cast<int64_t>(offset);
        // Its date is the record's receivedAt (NULL outside an mbox).
        options.envelope = mox_mbox_envelope(box, &options.envelope_length);
        mox_buffer_clear(record_);
        // One writer for every message: its memory and converters are kept.
        const bool written = writer_ != nullptr
                                 ? mox_record_writer_write(writer_, parser, &options, record_)
                                 : mox_record_write(parser, &options, record_);
        if (mapping != nullptr && mapping->truncated()) {
            // What was read past the file's new end was zeros, not mail.
            mox_buffer_clear(record_);
            error(name, offset, "the file was cut short while it was read");
            return;
        }
        if (written) {
            emit();
        } else {
            mox_buffer_clear(record_);
            error(name, offset, "out of memory");
        }
        ++count_;
        progress_.update(done_ + offset, count_);
        if (out_.failed())
            return;
    }
    if (mapping != nullptr && mapping->truncated())
        error(name, base + mox_mbox_offset(box), "the file was cut short while it was read");
    else if (mox_mbox_failed(box))
        error(name, base + mox_mbox_offset(box), "the archive could not be read to its end");
}

bool Converter::convert(const Input &input)
{
    if (record_ == nullptr) {
        error(input.name, 0, "out of memory");
        return !out_.failed();
    }
    if (input.error != 0) {
        error(input.name, 0, std::strerror(input.error));
        return !out_.failed();
    }
    const bool standard_input = input.name == "-";
    int fd = standard_input ? 0 : open(input.name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error(input.name, 0, std::strerror(errno));
        return !out_.failed();
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error(input.name, 0, std::strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
        error(input.name, 0, std::strerror(EISDIR));
    } else {
        // A regular file is walked in place; a pipe (or a file that cannot
        // be mapped) through its descriptor, in constant memory either way.
#ifdef F_SETPIPE_SZ
        // A pipe of a megabyte rather than 64 KB: the writer (cat, GNU
        // parallel's reader) and this reader then wake each other up far
        // less often.  Only a saving: a refusal (the system's limit) is
        // ignored.
        if (S_ISFIFO(st.st_mode))
            fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
        Mapping mapping;
        const bool mapped =
            S_ISREG(st.st_mode) && mapping.map(fd, static_cast<uint64_t>(st.st_size));
        uint64_t first = 0, stop = UINT64_MAX;
        if (options_.pieces != 0 && mapped) {
            // A piece is cut at envelope lines, so each message is written by
            // the one piece in whose part its envelope line starts.  A file
            // that is not an mbox is one message, the first piece's.
            const uint64_t size = mapping.size(), k = options_.piece, n = options_.pieces;
            const auto part_start = [&](uint64_t i) {
                const uint64_t at =
                    static_cast<uint64_t>(static_cast<unsigned __int128>(size) * (i - 1) / n);
                return envelope_at_or_after(mapping.data(), size, at);
            };
            const bool mbox = size >= 5 && std::memcmp(mapping.data(), "From ", 5) == 0;
            first = mbox ? part_start(k) : (k == 1 ? 0 : size);
            stop = mbox ? part_start(k + 1) : (k == 1 ? UINT64_MAX : size);
        }
        mox_mbox *box = nullptr;
        if (options_.pieces != 0 && !mapped)
            error(input.name, 0, "a piece (--piece) is taken of a regular file only");
        else if ((box = mapped ? mox_mbox_open_memory(mapping.data() + first,
                                                      mapping.size() - first,
                                                      options_.mbox_flags)
                               : mox_mbox_open_fd(fd, options_.mbox_flags)) == nullptr)
            error(input.name, 0, "out of memory");
        if (box != nullptr) {
            options_.limits.apply(box);
            messages(input.name, box, mapped ? &mapping : nullptr, first, stop);
            mox_mbox_free(box);
        }
    }
    if (!standard_input)
        close(fd);
    done_ += input.size;
    progress_.input_done(done_, count_);
    return !out_.failed();
}

} // namespace mimejson
