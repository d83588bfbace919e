// Walks a message in memory mode, in descriptor mode through a pipe fed in
// chunks of varying size, and in memory mode again on a parser restarted in
// the middle of an earlier walk; all three must hand out the same items.
// Then the C++ layer decodes every body: as text, always valid UTF-8.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "exact.h"
#include "mox.h"
#include "mox.hpp"
#include "utf8.h"
#include "walk_log.h"

namespace {

// The parser's state is compared too, and the part bodies run through the
// codecs.
constexpr unsigned kDetail = moxtest::kWalkState | moxtest::kWalkDecoded;

std::vector<std::string> walk(mox_parser *p, size_t limit = SIZE_MAX)
{
    moxtest::WalkLog log(kDetail, limit);
    moxtest::walk(p, log);
    return log.items();
}

std::vector<std::string> walk_memory(const uint8_t *data, size_t size)
{
    std::vector<char> copy = moxfuzz::exact_text(data, size);
    mox_block block{copy.data(), size};
    mox_parser *p = mox_begin(MOX_SRC_BUFFER, &block);
    if (!p)
        return {};
    std::vector<std::string> items = walk(p);
    mox_end(p);
    return items;
}

// A parser left in the middle of the message, then restarted on it, walks
// it exactly as a fresh one: nothing of the abandoned walk survives.
std::vector<std::string> walk_after_restart(const uint8_t *data, size_t size)
{
    std::vector<char> first = moxfuzz::exact_text(data, size);
    std::vector<char> second = first;
    mox_block first_block{first.data(), size};
    mox_block second_block{second.data(), size};
    mox_parser *p = mox_begin(MOX_SRC_BUFFER, &first_block);
    if (!p)
        return {};
    walk(p, data[size - 1] % 24);
    mox_restart(p, &second_block);
    std::vector<std::string> items = walk(p);
    mox_end(p);
    return items;
}

std::vector<std::string> walk_pipe(const uint8_t *data, size_t size)
{
    int fds[2];
    if (pipe(fds) != 0)
        abort();
    // Chunk sizes come from the data itself, so a failing input replays.
    std::thread writer([&] {
        uint32_t state = 2166136261u;
        for (size_t i = 0; i < size && i < 64; ++i)
            state = (state ^ data[i]) * 16777619u;
        size_t off = 0;
        while (off < size) {
            state = state * 1103515245u + 12345u;
            size_t chunk = 1 + (state >> 16) % 1500;
            if (chunk > size - off)
                chunk = size - off;
            ssize_t w = write(fds[1], data + off, chunk);
            if (w <= 0)
                break;
            off += static_cast<size_t>(w);
        }
        close(fds[1]);
    });
    int32_t fd = fds[0];
    mox_parser *p = mox_begin(MOX_SRC_FD, &fd);
    std::vector<std::string> items;
    if (p) {
        items = walk(p);
        mox_end(p);
    }
    // Drain whatever the walk left unread so the writer can finish.
    char sink[4096];
    while (read(fds[0], sink, sizeof sink) > 0) {
    }
    writer.join();
    close(fds[0]);
    return items;
}

// Every body decoded through decoded(), as bytes or (chosen by the data) as
// UTF-8 text, which must be valid UTF-8 whatever the charset and damage.
void decode_bodies(const uint8_t *data, size_t size)
{
    std::string copy(reinterpret_cast<const char *>(data), size);
    auto opened = mox::parser::from_memory(copy);
    if (!opened)
        return;
    const bool text = data[0] & 1;
    const auto form = text ? mox::content_form::text : mox::content_form::bytes;
    const auto lines = static_cast<mox::line_breaks>((data[0] >> 1) % 3);
    auto check = [text](mox::decoded_content content) {
        std::string all;
        for (std::string_view chunk : content) {
            if (chunk.empty())
                abort();
            all += chunk;
        }
        if (text && !moxtest::valid_utf8(all.data(), all.size()))
            abort();
        if (!content.complete())
            abort(); // nothing else was pulled, and memory does not run out here
    };
    check(opened->decoded(form, lines));
    for (const mox::part &part : opened->parts())
        check(part.decoded(form, lines));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0; // an empty block cannot be given to the parser
    std::vector<std::string> memory = walk_memory(data, size);
    std::vector<std::string> piped = walk_pipe(data, size);
    if (memory != piped)
        abort();
    if (walk_after_restart(data, size) != memory)
        abort();
    decode_bodies(data, size);
    return 0;
}
