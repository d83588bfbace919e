// The inputs turned into records: each message found by the mbox reader
// (a regular file read with pread, anything else through its descriptor)
// and written by the library's record writer as one line.
//
// With more than one job (-j N), regular files are cut into ranges at
// envelope lines, as --piece cuts them, and N worker threads write the
// records of a range each, every thread with its own archive reader and
// record writer (the library shares nothing between them).  The ranges'
// records are written out in the order of the archive by the main thread,
// which runs a bounded number of ranges ahead: the output is byte for byte
// that of one job, in bounded memory.  What cannot be cut (a pipe, a
// terminal) is read by the main thread once the ranges before it are out.
#ifndef MOX_MIMEJSON_CONVERT_H
#define MOX_MIMEJSON_CONVERT_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/inputs.h"
#include "common/output.h"
#include "mimejson/file_range.h"
#include "mimejson/options.h"
#include "mimejson/progress.h"
#include "mox.h"

namespace mimejson {

using programs::Input;

// Where the records of one thread go, one a line, and its notes for
// standard error.
class Sink {
  public:
    virtual ~Sink() = default;
    // One record; `offset`: the message's byte in its input.
    virtual void record(const mox_buffer &record, uint64_t offset) = 0;
    virtual void note(std::string text) = 0;
    // Standard output cannot be written any more: the run is over.
    virtual bool stopped() const = 0;
};

// The records of the messages of one input, or of a range of one: the
// library's record writer and its buffer, used by one thread.
class Writer {
  public:
    explicit Writer(const Options &options);
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // The messages of the regular file fd (of `size` bytes when opened)
    // that begin at or after `first` and before `stop`.
    void file(Sink &sink, const std::string &name, int fd, uint64_t size, uint64_t first,
              uint64_t stop);
    // Every message read through fd (a pipe, say).
    void descriptor(Sink &sink, const std::string &name, int fd);
    // An error record, and its note on standard error.
    void error(Sink &sink, const std::string &name, uint64_t offset, const std::string &message);

    // Some message or input could not be read.
    bool failed() const { return failed_; }

  private:
    void messages(Sink &sink, const std::string &name, mox_mbox *box, const FileRange *range,
                  uint64_t base, uint64_t stop);

    const Options &options_;
    mox_buffer *record_;
    mox_record_writer *writer_;
    bool failed_ = false;
};

class Converter {
  public:
    // jobs: threads that write records (1: none but the caller's).
    Converter(const Options &options, programs::Output &out, Progress &progress, unsigned jobs);
    ~Converter();
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    // Writes the records of every message of input (or hands them to the
    // workers); a message or an input that cannot be read gets an error
    // record.  False once standard output cannot be written: the run is
    // over.
    bool convert(const Input &input);
    // Writes out the records of the ranges still at work; false when
    // standard output cannot be written.
    bool finish();

    // Some message or input could not be read.
    bool failed() const { return failed_ || writer_.failed(); }

  private:
    // A range of a file for a worker, and the records it wrote there.
    struct File;
    struct Job;
    class OutputSink;
    class JobSink;

    void submit(std::unique_ptr<Job> job);
    void write_front();
    void error(const std::string &name, uint64_t offset, const std::string &message);
    void worker();
    void stop_workers();

    const Options &options_;
    programs::Output &out_;
    Progress &progress_;
    Writer writer_; // the main thread's own
    bool failed_ = false;
    uint64_t done_ = 0;  // bytes of the inputs finished (or handed out)
    uint64_t count_ = 0; // messages written

    unsigned jobs_;
    size_t ahead_; // at most this many jobs not yet written out
    std::deque<std::unique_ptr<Job>> in_order_;
    std::vector<std::string> spare_; // record buffers of jobs written out
    std::mutex mutex_;
    std::condition_variable work_; // a job was queued, or the workers must stop
    std::condition_variable done_job_;
    std::deque<Job *> queue_; // jobs no worker has taken
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

} // namespace mimejson

#endif
