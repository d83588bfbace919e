#include "mimejson/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mimejson {

namespace {

// The workers are handed ranges of about a sixteenth of their share of a
// file, so that they finish together: at least 64 KB (a range then costs
// next to nothing to set up), at most 2 MB, and at most kAheadBytes over
// all the ranges that may be at work or waiting to be written out, so that
// the records held stay a few megabytes whatever the number of threads.
constexpr uint64_t kRangeMin = 64 << 10;
constexpr uint64_t kRangeMax = 2 << 20;
constexpr uint64_t kAheadBytes = 32 << 20;

// The record writer asks for the message's size once its walk is over: the
// archive's count, in which the envelope line and the framing do not figure.
uint64_t message_size(void *box)
{
    return mox_mbox_message_end(static_cast<mox_mbox *>(box));
}

// strerror's text, without its shared buffer.
std::string error_text(int error)
{
    char text[256];
    // The GNU strerror_r returns the text (maybe not in `text`), the POSIX
    // one fills `text`: the overloads take either.
    struct Pick {
        static const char *of(const char *result, const char *) { return result; }
        static const char *of(int, const char *buffer) { return buffer; }
    };
    text[0] = '\0';
    return Pick::of(strerror_r(error, text, sizeof text), text);
}

} // namespace

// ---------------------------------------------------------------------------
// Writer: one thread's records.

Writer::Writer(const Options &options)
    : options_(options), record_(mox_buffer_new()), writer_(mox_record_writer_new())
{
}

Writer::~Writer()
{
    if (record_ != nullptr)
        mox_buffer_free(record_);
    mox_record_writer_free(writer_);
}

void Writer::error(Sink &sink, const std::string &name, uint64_t offset, const std::string &message)
{
    failed_ = true;
    sink.note(name + " at " + std::to_string(offset) + ": " + message);
    mox_record_options options{};
    options.file = name.c_str();
    options.offset = static_cast<int64_t>(offset);
    if (record_ != nullptr) {
        mox_buffer_clear(record_);
        if (mox_record_write_error(message.c_str(), &options, record_))
            sink.record(*record_, offset);
        mox_buffer_clear(record_);
    }
}

void Writer::messages(Sink &sink, const std::string &name, mox_mbox *box, const FileRange *range,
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
            return; // the next range's first message
        options.offset = static_cast<int64_t>(offset);
        // Its date is the record's receivedAt (NULL outside an mbox).
        options.envelope = mox_mbox_envelope(box, &options.envelope_length);
        mox_buffer_clear(record_);
        // One writer for every message: its memory and converters are kept.
        const bool written = writer_ != nullptr
                                 ? mox_record_writer_write(writer_, parser, &options, record_)
                                 : mox_record_write(parser, &options, record_);
        if (range != nullptr && range->truncated()) {
            // The message, or what came after it, ended where the file
            // was cut, not where its mail ends.
            mox_buffer_clear(record_);
            error(sink, name, offset, "the file was cut short while it was read");
            return;
        }
        if (written) {
            sink.record(*record_, offset);
            mox_buffer_clear(record_);
        } else {
            mox_buffer_clear(record_);
            error(sink, name, offset, "out of memory");
        }
        if (sink.stopped())
            return;
    }
    if (range != nullptr && range->truncated())
        error(sink, name, base + mox_mbox_offset(box), "the file was cut short while it was read");
    else if (mox_mbox_failed(box))
        error(sink, name, base + mox_mbox_offset(box), "the archive could not be read to its end");
}

void Writer::file(Sink &sink, const std::string &name, int fd, uint64_t size, uint64_t first,
                  uint64_t stop)
{
    if (record_ == nullptr) {
        error(sink, name, 0, "out of memory");
        return;
    }
    FileRange range(fd, size, first, stop);
    mox_mbox *box = mox_mbox_open_read(FileRange::read, &range, options_.mbox_flags);
    if (box == nullptr) {
        error(sink, name, 0, "out of memory");
        return;
    }
    options_.limits.apply(box);
    messages(sink, name, box, &range, first, stop);
    mox_mbox_free(box);
}

void Writer::descriptor(Sink &sink, const std::string &name, int fd)
{
    mox_mbox *box = record_ != nullptr ? mox_mbox_open_fd(fd, options_.mbox_flags) : nullptr;
    if (box == nullptr) {
        error(sink, name, 0, "out of memory");
        return;
    }
    options_.limits.apply(box);
    messages(sink, name, box, nullptr, 0, UINT64_MAX);
    mox_mbox_free(box);
}

// ---------------------------------------------------------------------------
// Converter: the inputs, in order, by the main thread and the workers.

// A file open for the jobs of its ranges, closed after the last of them.
struct Converter::File {
    std::string name;
    int fd;
    uint64_t size;
    bool owned; // standard input is left open
    File(std::string n, int f, uint64_t s, bool o) : name(std::move(n)), fd(f), size(s), owned(o) {}
    ~File()
    {
        if (owned)
            close(fd);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
};

struct Converter::Job {
    // Set by the main thread before the job is queued.
    std::shared_ptr<File> file; // NULL: written already (an error record)
    uint64_t first = 0, stop = UINT64_MAX;
    bool find_first = false;  // first is where to look for the first envelope line
    uint64_t progress_at = 0; // the inputs' bytes done once it is written out
    // Set by the worker; read by the main thread once `done`.
    std::string records;
    std::vector<std::string> notes;
    uint64_t messages = 0;
    bool failed = false;
    bool done = false; // guarded by the mutex
};

// The records straight to standard output, the progress line told of each.
class Converter::OutputSink : public Sink {
  public:
    explicit OutputSink(Converter &c) : c_(c) {}
    void record(const mox_buffer &record, uint64_t offset) override
    {
        c_.out_.put(record.data, static_cast<size_t>(record.length));
        c_.out_.put('\n');
        ++c_.count_;
        c_.progress_.update(c_.done_ + offset, c_.count_);
    }
    void note(std::string text) override { c_.progress_.note(text); }
    bool stopped() const override { return c_.out_.failed(); }

  private:
    Converter &c_;
};

// The records kept in the job, written out by the main thread in turn.
class Converter::JobSink : public Sink {
  public:
    explicit JobSink(Job &job) : job_(job) {}
    void record(const mox_buffer &record, uint64_t) override
    {
        job_.records.append(record.data, static_cast<size_t>(record.length));
        job_.records += '\n';
        ++job_.messages;
    }
    void note(std::string text) override { job_.notes.push_back(std::move(text)); }
    bool stopped() const override { return false; }

  private:
    Job &job_;
};

Converter::Converter(const Options &options, programs::Output &out, Progress &progress,
                     unsigned jobs)
    : options_(options), out_(out), progress_(progress), writer_(options),
      jobs_(jobs < 1 ? 1 : jobs), ahead_(2 * static_cast<size_t>(jobs_) + 2)
{
    if (jobs_ > 1) {
        for (unsigned i = 0; i < jobs_; ++i)
            workers_.emplace_back([this] { worker(); });
    }
}

Converter::~Converter()
{
    stop_workers();
}

void Converter::stop_workers()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    work_.notify_all();
    for (std::thread &t : workers_)
        t.join();
    workers_.clear();
}

void Converter::worker()
{
    // Its own reader and record writer: nothing shared with the others.
    Writer writer(options_);
    for (;;) {
        Job *job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            job = queue_.front();
            queue_.pop_front();
        }
        JobSink sink(*job);
        const File &f = *job->file;
        const uint64_t first = job->find_first
                                   ? envelope_at_or_after(f.fd, f.size, job->first, job->stop)
                                   : job->first;
        // A range inside one message holds none.
        if (first < f.size && first < job->stop)
            writer.file(sink, f.name, f.fd, f.size, first, job->stop);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Sticky, like the run's status it goes into.
            job->failed = writer.failed();
            job->done = true;
        }
        done_job_.notify_all();
    }
}

void Converter::submit(std::unique_ptr<Job> job)
{
    while (in_order_.size() >= ahead_ && !out_.failed())
        write_front();
    Job *queued = job->file != nullptr ? job.get() : nullptr;
    in_order_.push_back(std::move(job));
    if (queued != nullptr) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(queued);
        }
        work_.notify_one();
    }
}

void Converter::write_front()
{
    Job &job = *in_order_.front();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_job_.wait(lock, [&job] { return job.done; });
    }
    for (const std::string &note : job.notes)
        progress_.note(note);
    out_.put(job.records);
    if (spare_.size() < ahead_) {
        // Kept for a job to come: its pages are not faulted in again.
        job.records.clear();
        spare_.push_back(std::move(job.records));
    }
    failed_ = failed_ || job.failed;
    count_ += job.messages;
    progress_.advance(job.progress_at, count_);
    in_order_.pop_front();
}

bool Converter::finish()
{
    while (!in_order_.empty() && !out_.failed())
        write_front();
    stop_workers();
    return !out_.failed();
}

void Converter::error(const std::string &name, uint64_t offset, const std::string &message)
{
    if (jobs_ == 1) {
        OutputSink sink(*this);
        writer_.error(sink, name, offset, message);
        return;
    }
    // In its place among the records the workers are writing.
    auto job = std::make_unique<Job>();
    JobSink sink(*job);
    writer_.error(sink, name, offset, message);
    job->failed = true;
    job->done = true;
    job->progress_at = done_;
    submit(std::move(job));
}

bool Converter::convert(const Input &input)
{
    if (input.error != 0) {
        error(input.name, 0, error_text(input.error));
        done_ += input.size;
        return !out_.failed();
    }
    const bool standard_input = input.name == "-";
    int fd = standard_input ? 0 : open(input.name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error(input.name, 0, error_text(errno));
        done_ += input.size;
        return !out_.failed();
    }
    struct stat st;
    bool keep_fd = false; // the jobs of its ranges close it
    if (fstat(fd, &st) != 0) {
        error(input.name, 0, error_text(errno));
    } else if (S_ISDIR(st.st_mode)) {
        error(input.name, 0, error_text(EISDIR));
    } else if (S_ISREG(st.st_mode)) {
        // Read with pread as it was when opened, in constant memory.
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        const bool mbox = begins_mbox(fd, size);
        uint64_t first = 0, stop = UINT64_MAX;
        if (options_.pieces != 0) {
            // A piece is cut at envelope lines, so each message is written by
            // the one piece in whose part its envelope line starts.  A file
            // that is not an mbox is one message, the first piece's.
            const uint64_t k = options_.piece, n = options_.pieces;
            const auto part_start = [&](uint64_t i) {
                const uint64_t at =
                    static_cast<uint64_t>(static_cast<unsigned __int128>(size) * (i - 1) / n);
                return envelope_at_or_after(fd, size, at);
            };
            first = mbox ? part_start(k) : (k == 1 ? 0 : size);
            stop = mbox ? part_start(k + 1) : (k == 1 ? UINT64_MAX : size);
        }
        if (jobs_ == 1) {
            OutputSink sink(*this);
            writer_.file(sink, input.name, fd, size, first, stop);
        } else {
            // Ranges of about `range` bytes of the file, each holding the
            // messages whose envelope line starts in it, as the pieces do:
            // the worker of a range finds its first envelope line (in the
            // range's bytes only), and its archive reader stops at the
            // first message at or past the range's end, the next range's
            // first.  A file that is not an mbox is one message, one range.
            auto file = std::make_shared<File>(input.name, fd, size, !standard_input);
            keep_fd = true;
            const uint64_t end = stop < size ? stop : size;
            const uint64_t largest =
                std::max(kRangeMin, std::min<uint64_t>(kRangeMax, kAheadBytes / ahead_));
            const uint64_t range =
                std::clamp<uint64_t>((end - first) / 16 / jobs_, kRangeMin, largest);
            uint64_t at = first;
            do {
                const uint64_t next = mbox && end - at > range ? at + range : end;
                auto job = std::make_unique<Job>();
                if (!spare_.empty()) {
                    job->records = std::move(spare_.back());
                    spare_.pop_back();
                }
                job->file = file;
                job->first = at;
                job->find_first = at != first;
                job->stop = next < end ? next : stop;
                job->progress_at = done_ + (next < end ? next : input.size);
                submit(std::move(job));
                at = next;
            } while (at < end && !out_.failed());
        }
    } else if (options_.pieces != 0) {
        error(input.name, 0, "a piece (--piece) is taken of a regular file only");
    } else {
        // A pipe (or a terminal, a device) cannot be cut: read through its
        // descriptor by the main thread, in constant memory, once the ranges
        // before it are written out.
#ifdef F_SETPIPE_SZ
        // A pipe of a megabyte rather than 64 KB: the writer (cat, GNU
        // parallel's reader) and this reader then wake each other up far
        // less often.  Only a saving: a refusal (the system's limit) is
        // ignored.
        if (S_ISFIFO(st.st_mode))
            fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
        while (jobs_ > 1 && !in_order_.empty() && !out_.failed())
            write_front();
        if (!out_.failed()) {
            OutputSink sink(*this);
            writer_.descriptor(sink, input.name, fd);
        }
    }
    if (!standard_input && !keep_fd)
        close(fd);
    done_ += input.size;
    if (jobs_ == 1)
        progress_.input_done(done_, count_);
    return !out_.failed();
}

} // namespace mimejson
