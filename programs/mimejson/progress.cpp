/*
 * Draws the progress line on standard error. The header's update, advance and input_done keep the
 * latest byte and message counts and call maybe_draw, which lets draw run at most once per 250 ms.
 * draw builds one line that starts with a carriage return and ends with an erase-to-end escape, so
 * each draw overwrites the last. note erases that line before printing a diagnostic, and finish
 * draws the final counts once and ends the line with a newline; shown_ tells clear whether there
 * is a line to erase.
 */
#include "mimejson/progress.h"

#include <cstdio>
#include <string>

#include "common/output.h"

namespace mimejson {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(250);

std::string bytes_text(uint64_t n)
{
    char text[32];
    // For example, 1536 MiB is shown as "1.50 GiB" and 512 MiB as "512.0 MiB".
    const double mib = static_cast<double>(n) / (1024.0 * 1024.0);
    if (mib >= 1024.0)
        std::snprintf(text, sizeof text, "%.2f GiB", mib / 1024.0);
    else
        std::snprintf(text, sizeof text, "%.1f MiB", mib);
    return text;
}

std::string time_text(double seconds)
{
    char text[32];
    // Rounds to the nearest second, so 59.6 s becomes 60 and prints "1:00", and 3661.4 s prints
    // "1:01:01".
    const auto s = static_cast<uint64_t>(seconds + 0.5);
    if (s >= 3600)
        std::snprintf(text,
                      sizeof text,
                      "%llu:%02llu:%02llu",
                      static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s / 60 % 60),
                      static_cast<unsigned long long>(s % 60));
    else
        std::snprintf(text,
                      sizeof text,
                      "%llu:%02llu",
                      static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    return text;
}

void put_err(std::string_view text)
{
    programs::write_all(2, text.data(), text.size());
}

} // namespace

Progress::Progress(bool enabled, uint64_t total)
    : enabled_(enabled), total_(total), start_(Clock::now()), last_(start_)
{
}

void Progress::maybe_draw(uint64_t done, uint64_t messages)
{
    const Clock::time_point now = Clock::now();
    // last_ starts at start_, so nothing is drawn during the first 250 ms.
    if (now - last_ < kRedrawEvery)
        return;
    last_ = now;
    draw(done, messages);
}

void Progress::draw(uint64_t done, uint64_t messages)
{
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    std::string line = "\rmimejson: " + bytes_text(done);
    // A total of 0 means the size is unknown, so the percentage is left out and nothing is divided
    // by zero.
    if (total_ != 0) {
        char percent[16];
        std::snprintf(
            percent,
            sizeof percent,
            " (%d%%)",
            static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total_)));
        line += " of " + bytes_text(total_) + percent;
    }
    char rate[64];
    std::snprintf(rate,
                  sizeof rate,
                  ", %llu messages, %.0f messages/s",
                  static_cast<unsigned long long>(messages),
                  seconds > 0 ? static_cast<double>(messages) / seconds : 0.0);
    line += rate;
    // The time left scales elapsed time by the part still unread: 10 s for 100 of 400 MiB gives 30
    // s, shown as "0:30". It is skipped when the total is unknown, nothing has been read,
    // everything has been read, or no time has passed.
    if (total_ != 0 && done != 0 && done < total_ && seconds > 0) {
        const double left =
            seconds * static_cast<double>(total_ - done) / static_cast<double>(done);
        line += ", " + time_text(left) + " left";
    }
    line += "\033[K"; // erase what a longer line left on the right
    put_err(line);
    shown_ = true;
}

void Progress::clear()
{
    if (shown_)
        put_err("\r\033[K");
    shown_ = false;
}

void Progress::note(std::string_view text)
{
    clear();
    std::string line = "mimejson: ";
    line += text;
    line += '\n';
    put_err(line);
}

void Progress::finish()
{
    // The destructor also calls finish, so finished_ keeps the last line and newline from being
    // written twice; a disabled Progress never writes.
    if (!enabled_ || finished_)
        return;
    finished_ = true;
    draw(done_, messages_);
    put_err("\n");
}

} // namespace mimejson
