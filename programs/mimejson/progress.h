// The progress line on standard error: bytes done of the total, messages
// per second and the time left, rewritten in place at most a few times a
// second.  Never written to standard output.
#ifndef MOX_MIMEJSON_PROGRESS_H
#define MOX_MIMEJSON_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string_view>

namespace mimejson {

class Progress {
  public:
    // total: bytes of all the inputs, 0 when unknown (standard input).
    Progress(bool enabled, uint64_t total);
    ~Progress() { finish(); }

    // After each message: `done` bytes of all the inputs read so far.
    void update(uint64_t done, uint64_t messages)
    {
        // The clock is read every 64 messages, or after a large message.
        if (enabled_ && ((messages & 63) == 0 || done - done_ >= (4u << 20)))
            maybe_draw(done, messages);
        done_ = done;
        messages_ = messages;
    }
    // After a run of messages (the records of a range): `done` bytes of all
    // the inputs read so far.
    void advance(uint64_t done, uint64_t messages)
    {
        done_ = done;
        messages_ = messages;
        if (enabled_)
            maybe_draw(done, messages);
    }
    // After each input, when a large file may have taken long.
    void input_done(uint64_t done, uint64_t messages)
    {
        done_ = done;
        messages_ = messages;
        if (enabled_)
            maybe_draw(done, messages);
    }
    // A diagnostic on standard error, on a line of its own.
    void note(std::string_view text);
    // The last state, and the line left in place.
    void finish();

  private:
    using Clock = std::chrono::steady_clock;
    void maybe_draw(uint64_t done, uint64_t messages);
    void draw(uint64_t done, uint64_t messages);
    void clear();

    bool enabled_;
    bool shown_ = false;
    bool finished_ = false;
    uint64_t total_;
    uint64_t done_ = 0;
    uint64_t messages_ = 0;
    Clock::time_point start_;
    Clock::time_point last_;
};

} // namespace mimejson

#endif
