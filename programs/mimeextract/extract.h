// The walk over one message: every leaf part saved to its file in the
// message's directory, decoded by its transfer encoding, or listed with -l.
#ifndef MOX_PROGRAMS_MIMEEXTRACT_EXTRACT_H
#define MOX_PROGRAMS_MIMEEXTRACT_EXTRACT_H

#include <memory>
#include <string>

#include "common/limits.h"
#include "mox.h"

namespace mimeextract {

// Where the parts of one message go.  Asked for its directory only when the
// first part is saved or listed, so that a message without parts leaves
// nothing behind.
class Destination {
  public:
    virtual ~Destination() = default;

    // The directory the message's files are created in; with -l the one
    // whose names are not to be given again, or -1 for none.  -2 when it
    // cannot be had: the destination has said why.
    virtual int directory() = 0;

    // What the warnings about the message begin with: "" when it is the
    // only message read, otherwise its input (and offset) and ": ".
    virtual std::string where() const { return std::string(); }
};

// A directory already open.
class OpenDirectory final : public Destination {
  public:
    explicit OpenDirectory(int dirfd) : dirfd_(dirfd) {}
    int directory() override { return dirfd_; }

  private:
    int dirfd_;
};

class Extractor {
  public:
    // spill is a directory for unnamed temporary files (the body of a
    // multipart is held in one while it is not known whether a part begins
    // in it); with list nothing is written and spill is not used.
    Extractor(int spill, bool list);
    ~Extractor();
    Extractor(const Extractor &) = delete;
    Extractor &operator=(const Extractor &) = delete;

    // Saves (or lists) every leaf part of the message `parser` is about to
    // read.  0, or 1 after a warning on standard error.  Reading the
    // parser's input is the caller's to check.
    int extract(mox_parser *parser, Destination &destination);

    // With messages set, the files inside an attached message are also
    // saved, into a folder of their own beside its .eml file (named as the
    // file without its extension), and so on inside those, a few levels
    // deep at most.
    void save_messages(bool messages);

    // Every message is read under these limits (--limit).
    void set_limits(const programs::Limits &limits);

  private:
    class Walk;
    std::unique_ptr<Walk> walk_;
};

} // namespace mimeextract

#endif
