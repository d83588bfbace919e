#include "common/inputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/input.h"

namespace programs {

namespace {

bool is_directory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entries of a directory, "." and ".." left out, in byte order so that
// a run over the same tree always writes the same records.  False with
// errno set when it cannot be read.
bool list(const std::string &dir, std::vector<std::string> &entries)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    errno = 0;
    while (struct dirent *entry = readdir(d)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            entries.emplace_back(entry->d_name);
        errno = 0;
    }
    int error = errno;
    closedir(d);
    if (error != 0) {
        errno = error;
        return false;
    }
    std::sort(entries.begin(), entries.end());
    return true;
}

std::string join(const std::string &dir, const std::string &entry)
{
    if (!dir.empty() && dir.back() == '/')
        return dir + entry;
    return dir + "/" + entry;
}

void walk(const std::string &dir, std::vector<Input> &inputs, int depth);

// One entry met in a walk.  Links to files are followed, links to
// directories are not (a link back up the tree would never end).
void visit(const std::string &path, std::vector<Input> &inputs, int depth)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        inputs.push_back({path, 0, errno});
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        walk(path, inputs, depth + 1);
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        if (stat(path.c_str(), &st) != 0) {
            inputs.push_back({path, 0, errno}); // a dangling link: say so
            return;
        }
        if (!S_ISREG(st.st_mode))
            return;
    }
    if (S_ISREG(st.st_mode))
        inputs.push_back({path, static_cast<uint64_t>(st.st_size), 0});
    // Sockets, devices and the like hold no mail.
}

void walk(const std::string &dir, std::vector<Input> &inputs, int depth)
{
    // Deeper than any real archive: a bind mount looping back, say.
    if (depth > 64) {
        inputs.push_back({dir, 0, ELOOP});
        return;
    }
    std::vector<std::string> entries;
    if (!list(dir, entries)) {
        inputs.push_back({dir, 0, errno});
        return;
    }
    // A maildir keeps its messages in cur/ and new/; tmp/ holds deliveries
    // not finished yet, and the rest of its top (index files of the mail
    // server, "maildirfolder") is no mail.  Maildir++ folders are maildirs
    // named ".NAME" inside it.
    const bool maildir = std::binary_search(entries.begin(), entries.end(), "cur") &&
                         std::binary_search(entries.begin(), entries.end(), "new") &&
                         is_directory(join(dir, "cur")) && is_directory(join(dir, "new"));
    for (const std::string &entry : entries) {
        const std::string path = join(dir, entry);
        if (maildir) {
            if (entry == "cur" || entry == "new") {
                std::vector<std::string> files;
                if (!list(path, files)) {
                    inputs.push_back({path, 0, errno});
                    continue;
                }
                for (const std::string &file : files) {
                    const std::string message = join(path, file);
                    struct stat st;
                    if (stat(message.c_str(), &st) != 0)
                        inputs.push_back({message, 0, errno});
                    else if (S_ISREG(st.st_mode))
                        inputs.push_back({message, static_cast<uint64_t>(st.st_size), 0});
                }
            } else if (entry[0] == '.' && is_directory(path)) {
                walk(path, inputs, depth + 1);
            }
            continue;
        }
        visit(path, inputs, depth);
    }
}

} // namespace

void expand(const std::string &name, std::vector<Input> &inputs)
{
    if (name == "-") {
        inputs.push_back({name, 0, 0});
        return;
    }
    struct stat st;
    if (stat(name.c_str(), &st) != 0) {
        inputs.push_back({name, 0, errno});
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        walk(name, inputs, 0);
        return;
    }
    // Named on purpose: read whatever it is (a FIFO, /dev/stdin).
    inputs.push_back({name, S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0, 0});
}

bool read_names(const char *list, char separator, std::vector<std::string> &names)
{
    int fd = 0;
    if (std::strcmp(list, "-") != 0) {
        fd = open(list, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
    }
    std::string name;
    char block[1 << 14];
    bool ok = true;
    for (;;) {
        ssize_t got = read_full(fd, block, sizeof block);
        if (got < 0) {
            ok = false;
            break;
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (block[i] != separator) {
                name += block[i];
            } else if (!name.empty()) {
                names.push_back(name);
                name.clear();
            }
        }
        if (static_cast<size_t>(got) < sizeof block)
            break;
    }
    int error = errno;
    if (!name.empty())
        names.push_back(name);
    if (fd != 0)
        close(fd);
    errno = error;
    return ok;
}

} // namespace programs
