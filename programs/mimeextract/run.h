// The inputs of a run, one after another: each opened, found to be one
// message or an mbox archive of several, and its messages handed to the
// extractor with the place where their files go.
#ifndef MOX_PROGRAMS_MIMEEXTRACT_RUN_H
#define MOX_PROGRAMS_MIMEEXTRACT_RUN_H

#include <string>

#include "common/inputs.h"
#include "mimeextract/extract.h"
#include "mimeextract/naming.h"

namespace mimeextract {

class Run {
  public:
    // dirfd is DIR (with -l it may be -1: no DIR); with several, each
    // input gets a folder of its own in DIR, named after it.
    Run(int dirfd, bool list, bool several);

    // Saves (or lists) the parts of every message of one input.  What goes
    // wrong is said on standard error and the run goes on.
    void read(const programs::Input &input);

    // Also the files inside attached messages (Extractor::save_messages).
    void save_messages(bool messages) { extractor_.save_messages(messages); }

    // Every message is read under these limits (--limit).
    void set_limits(const programs::Limits &limits) { extractor_.set_limits(limits); }

    // 0, or 1 when anything went wrong.
    int status() const { return status_; }

  private:
    friend class MessagePlace;

    void read_open(int fd, const std::string &name, const std::string &shown);
    void fail(const std::string &shown, int error);

    int dirfd_;
    bool list_;
    bool several_;
    Folders folders_; // in DIR
    Extractor extractor_;
    int status_ = 0;
};

} // namespace mimeextract

#endif
