// Splits an archive in memory (walked in place) and from a descriptor
// (through the reader's read callback); both must give the same messages,
// envelope lines, offsets and sizes.  With unquoting, memory and descriptor
// go through the same streaming path and must agree too.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mox.h"
#include "walk_log.h"

namespace {

std::vector<std::string> split(mox_mbox *box)
{
    std::vector<std::string> items;
    if (box == nullptr)
        return items;
    for (mox_parser *p; (p = mox_mbox_next(box)) != nullptr;) {
        uint64_t n = 0;
        const char *envelope = mox_mbox_envelope(box, &n);
        items.push_back("M " + std::to_string(mox_mbox_offset(box)) + " " +
                        (envelope ? std::string(envelope, n) : "<none>"));
        moxtest::WalkLog log;
        moxtest::walk(p, log);
        items.insert(items.end(), log.items().begin(), log.items().end());
        items.push_back("S " + std::to_string(mox_mbox_message_end(box)));
    }
    mox_mbox_free(box);
    return items;
}

std::vector<std::string> split_memory(const uint8_t *data, size_t size, int flags)
{
    // Exactly the archive's bytes: nothing may be read past them.
    std::vector<char> bytes(data, data + size);
    return split(mox_mbox_open_memory(bytes.data(), bytes.size(), flags));
}

std::vector<std::string> split_descriptor(const uint8_t *data, size_t size, int flags)
{
    int fd = memfd_create("archive", 0);
    if (fd < 0)
        abort();
    if (size != 0 && write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    lseek(fd, 0, SEEK_SET);
    std::vector<std::string> items = split(mox_mbox_open_fd(fd, flags));
    close(fd);
    return items;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (int flags : {0, MOX_MBOX_UNQUOTE}) {
        if (split_memory(data, size, flags) != split_descriptor(data, size, flags))
            abort();
    }
    return 0;
}
