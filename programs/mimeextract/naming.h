// Naming a part's file: the name the message gives (RFC 2047 words and
// RFC 2231 parameters decoded), reduced to something safe to create in DIR,
// or one made from the part's number and type; and creating it without
// following links or replacing a file.
#ifndef MOX_PROGRAMS_MIMEEXTRACT_NAMING_H
#define MOX_PROGRAMS_MIMEEXTRACT_NAMING_H

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "mox.h"

namespace mimeextract {

// An RFC 2231 parameter: key*=charset'language'text with %XX escapes, or
// sections key*0, key*1*, ... joined in order.  Values in UTF-8 or US-ASCII
// are decoded; others are kept as they are written.  False when there is
// none.
bool extended_param(const mox_header *header, const std::string &key, std::string &out);

// The name a part's file gets before any "-N": the message's name reduced
// to its last path component, or part-N when that is unusable.
std::string safe_name(const std::string &given, unsigned index, const std::string &type,
                      const mox_base64_table *table);

// Hands out names that are not taken yet: in DIR for files that are
// created, and also among the names already listed with -l.
class Namer {
  public:
    Namer(int dirfd, bool create) : dirfd_(dirfd), create_(create) {}

    // The descriptor of a new file (or -2 with -l) and its final name in
    // `chosen`; -1 with errno set when no file can be created.
    int claim(const std::string &name, std::string &chosen);

  private:
    int dirfd_;
    bool create_;
    std::unordered_map<std::string, unsigned> next_suffix_;
    std::unordered_set<std::string> listed_;
};

} // namespace mimeextract

#endif
