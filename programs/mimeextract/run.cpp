#include "mimeextract/run.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "common/input.h"
#include "common/output.h"
#include "mimeextract/support.h"
#include "mox.h"

namespace mimeextract {

namespace {

// A name as warnings and listings show it: its control characters as "?",
// so that it stays on its line.
std::string shown_path(const std::string &name)
{
    std::string shown = name;
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return shown;
}

// The folder an input's messages get when there are several inputs: its
// base name made safe as a part's file name is.
std::string folder_name(const std::string &path)
{
    if (path == "-")
        return "stdin";
    std::string base = path;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::string name = shown_name(base);
    return name.empty() ? "input" : name;
}

// The bytes of an input for a parser: those read to see what it holds,
// then the rest of its descriptor.
struct Source {
    int fd;
    std::string head;
    size_t at = 0;
    int error = 0; // errno of the read that failed
};

int64_t read_source(void *context, char *bytes, uint64_t n)
{
    auto *source = static_cast<Source *>(context);
    if (source->at < source->head.size()) {
        size_t k = std::min(static_cast<size_t>(n), source->head.size() - source->at);
        std::memcpy(bytes, source->head.data() + source->at, k);
        source->at += k;
        return static_cast<int64_t>(k);
    }
    for (;;) {
        ssize_t got = ::read(source->fd, bytes, static_cast<size_t>(n));
        if (got >= 0)
            return got;
        if (errno != EINTR) {
            source->error = errno;
            return -1;
        }
    }
}

// A parser that reads the source, or NULL when memory ran out.
mox_parser *begin_source(Source &source)
{
    int32_t none = -2; // no descriptor: the callback is asked instead
    mox_parser *parser = mox_begin(MOX_SRC_FD, &none);
    if (parser != nullptr) {
        parser->unfolder->reader->read = read_source;
        parser->unfolder->reader->read_context = &source;
    }
    return parser;
}

// The messages of the archive that begins at the descriptor's offset
// `start`, counted up to two (the second is found, not read), the offset
// put back; -1 with errno set when the archive cannot be read.
int count_messages(int fd, off_t start)
{
    mox_mbox *box = mox_mbox_open_fd(fd, 0);
    if (box == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    errno = 0;
    int count = 0;
    while (count < 2 && mox_mbox_next(box) != nullptr)
        ++count;
    int error = 0;
    if (mox_mbox_failed(box))
        error = errno != 0 ? errno : EIO;
    mox_mbox_free(box);
    if (error == 0 && lseek(fd, start, SEEK_SET) != start)
        error = errno;
    errno = error;
    return error == 0 ? count : -1;
}

// An archive that comes through a pipe is copied to an unnamed file (in
// TMPDIR, else /tmp) so that its messages can be counted before its parts
// are saved.  The copy's descriptor at offset 0, or -1 with errno set; then
// `input_failed` tells whether reading the input failed rather than
// writing the copy.
int spool(int fd, const std::string &head, bool &input_failed)
{
    input_failed = false;
    const char *dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0')
        dir = "/tmp";
    int copy = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (copy < 0) {
        std::string path = std::string(dir) + "/mimeextract.XXXXXX";
        copy = mkostemp(path.data(), O_CLOEXEC);
        if (copy >= 0)
            unlink(path.c_str());
    }
    if (copy < 0)
        return -1;
    constexpr size_t block_size = 1 << 16;
    std::unique_ptr<char[]> block(new char[block_size]);
    bool ok = programs::write_all(copy, head.data(), head.size());
    while (ok) {
        ssize_t got = programs::read_full(fd, block.get(), block_size);
        if (got < 0) {
            input_failed = true;
            ok = false;
            break;
        }
        ok = programs::write_all(copy, block.get(), static_cast<size_t>(got));
        if (static_cast<size_t>(got) < block_size)
            break;
    }
    if (ok && lseek(copy, 0, SEEK_SET) != 0)
        ok = false;
    if (!ok) {
        int error = errno;
        close(copy);
        errno = error;
        return -1;
    }
    return copy;
}

// The folder of one input among several, made in DIR when its first part
// comes.
struct InputFolder {
    std::string name; // wanted; the one made may have a suffix
    int fd = -1;
    bool failed = false;
    std::optional<Folders> inside; // the folders of an archive's messages

    ~InputFolder()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

// Where one message's files go: DIR itself (the only message of the only
// input), its input's folder, or a folder of its own named by its offset
// in its archive, in DIR or in its input's folder.  With -l a line names
// the message before its parts, unless it is the only message.
class MessagePlace final : public Destination {
  public:
    MessagePlace(Run &run, InputFolder *input, bool in_archive, uint64_t offset,
                 const std::string &shown)
        : run_(run), input_(input), in_archive_(in_archive), offset_(offset), shown_(shown)
    {
    }

    ~MessagePlace() override
    {
        if (own_ >= 0)
            close(own_);
    }

    int directory() override
    {
        const bool alone = input_ == nullptr && !in_archive_;
        if (run_.list_) {
            if (!alone) {
                std::string line = "message " + std::to_string(offset_) + " " + shown_ + "\n";
                if (!programs::write_all(1, line.data(), line.size()))
                    run_.status_ = 1;
            }
            return alone ? run_.dirfd_ : -1;
        }
        int parent = run_.dirfd_;
        Folders *folders = &run_.folders_;
        if (input_ != nullptr) {
            if (input_->failed)
                return -2;
            if (input_->fd < 0) {
                std::string chosen;
                input_->fd = run_.folders_.make(input_->name, chosen);
                if (input_->fd < 0) {
                    input_->failed = true;
                    return cannot_make(chosen);
                }
                input_->inside.emplace(input_->fd);
            }
            parent = input_->fd;
            folders = &*input_->inside;
        }
        if (!in_archive_)
            return parent;
        std::string chosen;
        own_ = folders->make(std::to_string(offset_), chosen);
        return own_ >= 0 ? own_ : cannot_make(chosen);
    }

    std::string where() const override
    {
        if (in_archive_)
            return shown_ + " at " + std::to_string(offset_) + ": ";
        return input_ != nullptr ? shown_ + ": " : std::string();
    }

  private:
    int cannot_make(const std::string &chosen)
    {
        const int error = errno;
        warn(where() + "cannot create the folder " + chosen + ": " + std::strerror(error));
        return -2;
    }

    Run &run_;
    InputFolder *input_; // NULL: the only input, straight in DIR
    bool in_archive_;
    uint64_t offset_;
    const std::string &shown_;
    int own_ = -1;
};

Run::Run(int dirfd, bool list, bool several)
    : dirfd_(dirfd), list_(list), several_(several), folders_(dirfd), extractor_(dirfd, list)
{
}

void Run::fail(const std::string &shown, int error)
{
    warn(shown + ": " + std::strerror(error));
    status_ = 1;
}

void Run::read(const programs::Input &input)
{
    const std::string shown = shown_path(input.name);
    if (input.error != 0) {
        fail(shown, input.error);
        return;
    }
    const bool standard_input = input.name == "-";
    int fd = standard_input ? 0 : open(input.name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(shown, errno);
        return;
    }
    read_open(fd, input.name, shown);
    if (!standard_input)
        close(fd);
}

void Run::read_open(int fd, const std::string &name, const std::string &shown)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fail(shown, errno);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        fail(shown, EISDIR);
        return;
    }
    bool regular = S_ISREG(st.st_mode);
    off_t start = regular ? lseek(fd, 0, SEEK_CUR) : -1;
    if (start < 0)
        regular = false;

    // What the input holds: nothing (no message, no part), one message, or
    // an mbox archive when its first line begins "From ", the library's
    // rule.
    char head[5];
    ssize_t got = programs::read_full(fd, head, sizeof head);
    if (got < 0) {
        fail(shown, errno);
        return;
    }
    if (got == 0)
        return;
    InputFolder folder;
    folder.name = folder_name(name);
    InputFolder *input = several_ ? &folder : nullptr;
    auto one_message = [&](Source &source) {
        mox_parser *parser = begin_source(source);
        if (parser == nullptr) {
            fail(shown, ENOMEM);
            return;
        }
        MessagePlace place(*this, input, false, 0, shown);
        status_ |= extractor_.extract(parser, place);
        if (source.error != 0)
            fail(shown, source.error);
        mox_end(parser);
    };
    if (got < 5 || std::memcmp(head, "From ", 5) != 0) {
        Source source{fd, std::string(head, static_cast<size_t>(got))};
        one_message(source);
        return;
    }

    // An archive of one message is read whole, as any other message (its
    // envelope line is no header and its last empty line stays its own);
    // one of several messages gets a folder of its own.
    int archive = fd;
    int copy = -1;
    if (regular) {
        if (lseek(fd, start, SEEK_SET) != start) {
            fail(shown, errno);
            return;
        }
    } else {
        bool input_failed = false;
        copy = spool(fd, std::string(head, sizeof head), input_failed);
        if (copy < 0) {
            if (input_failed) {
                fail(shown, errno);
            } else {
                const int error = errno;
                warn(shown +
                     ": cannot copy the archive to a temporary file: " + std::strerror(error));
                status_ = 1;
            }
            return;
        }
        archive = copy;
        start = 0;
    }
    int count = count_messages(archive, start);
    if (count < 0) {
        fail(shown, errno);
    } else if (count < 2) {
        Source source{archive, std::string()};
        one_message(source);
    } else if (mox_mbox *box = mox_mbox_open_fd(archive, 0)) {
        // The errno of a failed read is taken as soon as the archive says
        // it failed, before anything else can set it.
        int error = 0;
        errno = 0;
        while (mox_parser *parser = mox_mbox_next(box)) {
            MessagePlace place(*this, input, true, mox_mbox_offset(box), shown);
            status_ |= extractor_.extract(parser, place);
            if (mox_mbox_failed(box) && error == 0)
                error = errno != 0 ? errno : EIO;
            errno = 0;
        }
        if (mox_mbox_failed(box))
            fail(shown, error != 0 ? error : errno != 0 ? errno : EIO);
        mox_mbox_free(box);
    } else {
        fail(shown, ENOMEM);
    }
    if (copy >= 0)
        close(copy);
}

} // namespace mimeextract
