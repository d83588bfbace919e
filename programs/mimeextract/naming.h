// Naming a part's file: the name the message gives (decoded by the
// library), made safe to create in DIR and safe to show, or one made from
// the part's number and type; and creating it without following links or
// replacing a file.  Folders for the messages of several inputs are made
// the same way.
#ifndef MOX_PROGRAMS_MIMEEXTRACT_NAMING_H
#define MOX_PROGRAMS_MIMEEXTRACT_NAMING_H

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace mimeextract {

// Names are cut to this many bytes: with a "-N" suffix they must still fit
// the 255 bytes most file systems allow.
constexpr size_t max_name = 200;

// An extension up to this long survives the cut.
constexpr size_t max_extension = 32;

// A decoded name (UTF-8) reduced to what may be shown and created: its last
// path component, without bidirectional controls and zero-width characters,
// with control characters and invalid UTF-8 as "_", without trailing dots
// and spaces, cut at a character boundary to max_name bytes keeping its
// extension.  Empty when nothing usable is left: nothing, "." or "..", or a
// name beginning with "." or "-".
std::string shown_name(std::string_view given);

// The name a part's file gets before any "-N": shown_name of the given one
// (which may be NULL), or part-N with an extension for its content type.
std::string safe_name(const char *given, unsigned index, const std::string &type);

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

// Makes folders in DIR (or in a folder in it) that were not there before:
// NAME, else NAME-2, NAME-3, ...
class Folders {
  public:
    explicit Folders(int dirfd) : dirfd_(dirfd) {}

    // The descriptor of a new folder and its final name in `chosen`; -1
    // with errno set when none can be made.
    int make(const std::string &name, std::string &chosen);

  private:
    int dirfd_;
    std::unordered_map<std::string, unsigned> next_suffix_;
};

} // namespace mimeextract

#endif
