// One input turned into records: its messages found by the mbox reader
// (a file in place through a mapping, anything else through its
// descriptor), each written by the library's record writer as one line.
#ifndef MOX_MIMEJSON_CONVERT_H
#define MOX_MIMEJSON_CONVERT_H

#include <cstdint>
#include <string>

#include "common/inputs.h"
#include "common/output.h"
#include "mimejson/mapping.h"
#include "mimejson/options.h"
#include "mimejson/progress.h"
#include "mox.h"

namespace mimejson {

using programs::Input;

class Converter {
  public:
    Converter(const Options &options, programs::Output &out, Progress &progress);
    ~Converter();
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    // Writes the records of every message of input; a message or an input
    // that cannot be read gets an error record.  False once standard
    // output cannot be written: the run is over.
    bool convert(const Input &input);

    // Some message or input could not be read.
    bool failed() const { return failed_; }

  private:
    // `mapping` is the file's mapping when it is walked in place; the box
    // begins at the file's byte `base`, and the messages beginning at or
    // after `stop` are left to the next piece.
    void messages(const std::string &name, mox_mbox *box, const Mapping *mapping, uint64_t base,
                  uint64_t stop);
    void error(const std::string &name, uint64_t offset, const std::string &message);
    void emit();

    const Options &options_;
    programs::Output &out_;
    Progress &progress_;
    mox_buffer *record_;
    mox_record_writer *writer_;
    bool failed_ = false;
    uint64_t done_ = 0;  // bytes of the inputs finished
    uint64_t count_ = 0; // messages written
};

} // namespace mimejson

#endif
