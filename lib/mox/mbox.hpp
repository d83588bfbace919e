/*
 * Archives: the messages of an mbox (mox_mbox), each read by a parser that
 * the archive lends.  Part of mox.hpp.
 *
 *     auto box = mox::mbox::from_fd(fd);
 *     if (!box)
 *         return;
 *     while (mox::parser *message = box->next())
 *         for (const mox::part &part : message->parts())
 *             use(part);
 */
#ifndef MOX_MBOX_HPP
#define MOX_MBOX_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "../mox.h"
#include "detail.hpp"
#include "parser.hpp"
#include "text.hpp"

namespace mox {

// An archive being read (see mox.h for what starts a message and what is
// framing).  Move-only; the parser next() hands out belongs to it.
class mbox {
  public:
    mbox() = default;

    // Reads the open descriptor fd (a pipe will do; never closed here).
    // With unquote, a line matching ^>+From loses one '>' (mboxrd).
    static result<mbox> from_fd(int fd, bool unquote = false) noexcept
    {
        if (fd < 0)
            return error::bad_descriptor;
        return adopt(mox_mbox_open_fd(fd, unquote ? MOX_MBOX_UNQUOTE : 0));
    }
    // Reads data in place (without unquote): it must stay alive and
    // unchanged until the archive's end.  No NUL byte is needed after it.
    static result<mbox> from_memory(std::string_view data, bool unquote = false) noexcept
    {
        return adopt(
            mox_mbox_open_memory(data.data(), data.size(), unquote ? MOX_MBOX_UNQUOTE : 0));
    }

    // The next message, or nullptr after the last one (and when reading
    // failed or memory ran out: failed() tells).  What was not read of the
    // previous message is passed over, and every view of it dies.  The
    // parser stays the archive's: restarting it makes it read a source of
    // its own, and the next call takes it back.
    parser *next() noexcept
    {
        if (!box_)
            return nullptr;
        if (!message_.borrow(mox_mbox_next(box_.get())))
            return nullptr;
        return &message_;
    }

    // Each message's parser descends into attached messages
    // (parser::descend_messages), from the next message on.
    void descend_messages(bool on = true) noexcept { message_.descend_messages(on); }
    // Each message's parser reads files uuencoded inside text
    // (parser::read_uuencoded), from the next message on.
    void read_uuencoded(bool on = true) noexcept { message_.read_uuencoded(on); }

    // Each message is read under the limit (parser::set_limit), from the
    // next message on.  False for a value mox_set_limit refuses.
    bool set_limit(limit which, std::uint64_t value) noexcept
    {
        return box_ && mox_mbox_set_limit(box_.get(), static_cast<std::int32_t>(which), value);
    }

    // Archive offset of the current message's envelope line (0 for a
    // source that is not an mbox).
    std::uint64_t offset() const noexcept { return box_ ? mox_mbox_offset(box_.get()) : 0; }
    // The current message's envelope line without its line end; nullopt
    // for a source that is not an mbox.  Lives until the next next().
    std::optional<std::string_view> envelope() const noexcept
    {
        std::uint64_t n = 0;
        const char *line = box_ ? mox_mbox_envelope(box_.get(), &n) : nullptr;
        if (line == nullptr)
            return std::nullopt;
        return std::string_view(line, static_cast<std::size_t>(n));
    }
    // Ends the current message and gives its size in bytes (after
    // unquoting; envelope and framing lines not counted); the parser's
    // reads after it end where its input stood.  0 without a message.
    std::uint64_t message_end() noexcept { return box_ ? mox_mbox_message_end(box_.get()) : 0; }
    // Reading the archive failed or memory ran out: it ended early.
    bool failed() const noexcept { return box_ && mox_mbox_failed(box_.get()); }

    const mox_mbox *c_mbox() const noexcept { return box_.get(); }

  private:
    static result<mbox> adopt(mox_mbox *box) noexcept
    {
        if (box == nullptr)
            return error::out_of_memory;
        mbox m;
        m.box_.reset(box);
        return m;
    }

    // Declared first so that the parser, which reads the archive's, goes
    // first.
    std::unique_ptr<mox_mbox, detail::c_deleter<mox_mbox_free>> box_;
    parser message_;
};

} // namespace mox

#endif /* MOX_MBOX_HPP */
