/*
 * What a parser reads from and the C records it holds: the mox_parser over
 * a descriptor, a memory block (read in place or copied once), a read
 * callback or an archive's message, and the mox_walk that reads it as a
 * tree.  Part of mox.hpp; parser.hpp builds the ranges on it.
 */
#ifndef MOX_SOURCE_HPP
#define MOX_SOURCE_HPP

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "../mox.h"
#include "detail.hpp"
#include "text.hpp"

namespace mox::detail {

// Calls a caller's `std::int64_t(std::span<char>)` from the line reader.
template <class Read> std::int64_t read_trampoline(void *context, char *bytes, std::uint64_t n)
{
    return (*static_cast<Read *>(context))(std::span<char>(bytes, static_cast<std::size_t>(n)));
}

// The C parser and walk of one parser object: owned (ended with it) or
// borrowed from an archive; with the copy of a message it had to copy.
// serial_ changes whenever views of the message must go stale.
class parser_handle {
  public:
    parser_handle() = default;
    parser_handle(parser_handle &&other) noexcept
        : p_(std::exchange(other.p_, nullptr)), walk_(std::exchange(other.walk_, nullptr)),
          copy_(std::move(other.copy_)), owned_(std::exchange(other.owned_, true)),
          serial_(std::exchange(other.serial_, other.serial_ + 1)),
          walk_flags_(std::exchange(other.walk_flags_, 0)), limits_(other.limits_)
    {
    }
    parser_handle &operator=(parser_handle &&other) noexcept
    {
        if (this != &other) {
            close();
            p_ = std::exchange(other.p_, nullptr);
            walk_ = std::exchange(other.walk_, nullptr);
            copy_ = std::move(other.copy_);
            owned_ = std::exchange(other.owned_, true);
            walk_flags_ = std::exchange(other.walk_flags_, 0);
            limits_ = other.limits_;
            // Views of either parser go stale.
            serial_ = (serial_ > other.serial_ ? serial_ : other.serial_) + 1;
            other.serial_ = serial_ + 1;
        }
        return *this;
    }
    parser_handle(const parser_handle &) = delete;
    parser_handle &operator=(const parser_handle &) = delete;
    ~parser_handle() { close(); }

  protected:
    using copy_ptr = std::unique_ptr<char, free_deleter>;

    static copy_ptr copy_of(std::string_view message) noexcept
    {
        copy_ptr copy(static_cast<char *>(std::malloc(message.size() + 1)));
        if (copy) {
            if (!message.empty())
                std::memcpy(copy.get(), message.data(), message.size());
            copy.get()[message.size()] = '\0';
        }
        return copy;
    }

    // The MOX_WALK_... bits of the walk, and of every walk made for a new
    // parser after it (mox_walk_restart keeps them).
    void set_walk_flag(std::int32_t flag, bool on) noexcept
    {
        walk_flags_ = on ? walk_flags_ | flag : walk_flags_ & ~flag;
        if (walk_ != nullptr)
            mox_walk_set_flags(walk_, walk_flags_);
    }

    // A limit (mox_set_limit) of the parser, and of every parser of its own
    // begun after it.  False for a value mox_set_limit refuses.
    bool set_limit_of(std::int32_t limit, std::uint64_t value) noexcept
    {
        if (mox_limit_name(limit) == nullptr ||
            (limit == MOX_LIMIT_DEPTH && value > MOX_BOUNDARY_MAX))
            return false;
        limits_.set[limit] = true;
        limits_.value[limit] = value;
        if (p_ != nullptr && owned_)
            mox_set_limit(p_, limit, value);
        return true;
    }

    // A new parser's walk; on failure the parser is ended too.
    bool walk_it() noexcept
    {
        for (std::int32_t limit = 1; p_ != nullptr && owned_ && limit <= MOX_LIMIT_LAST; ++limit)
            if (limits_.set[limit])
                mox_set_limit(p_, limit, limits_.value[limit]);
        if (p_ != nullptr)
            walk_ = mox_walk_new(p_);
        if (walk_ != nullptr)
            mox_walk_set_flags(walk_, walk_flags_);
        if (walk_ == nullptr)
            close();
        restarted();
        return walk_ != nullptr;
    }

    bool begin_fd(int fd) noexcept
    {
        std::int32_t d = fd;
        p_ = mox_begin(MOX_SRC_FD, &d);
        return walk_it();
    }

    // A descriptor-mode parser that asks read(context, ...) for its bytes.
    bool begin_read(mox_read_fn read, void *context) noexcept
    {
        std::int32_t none = -2;
        p_ = mox_begin(MOX_SRC_FD, &none);
        if (p_ != nullptr) {
            p_->unfolder->reader->read = read;
            p_->unfolder->reader->read_context = context;
        }
        return walk_it();
    }

    // An empty block is refused by mox_begin; a parser without a source
    // reads as an empty message.
    bool begin_memory(cstring_view message, copy_ptr *copy) noexcept
    {
        if (message.empty()) {
            p_ = mox_begin(0, nullptr);
        } else {
            mox_block block{const_cast<char *>(message.data()), message.size()};
            p_ = mox_begin(MOX_SRC_BUFFER, &block);
        }
        if (!walk_it())
            return false;
        if (copy)
            copy_ = std::move(*copy);
        return true;
    }

    bool begin_copy(std::string_view message) noexcept
    {
        copy_ptr copy = copy_of(message);
        if (!copy)
            return false;
        return begin_memory(cstring_view::unchecked(copy.get(), message.size()), &copy);
    }

    // Points the parser at an archive's parser, just restarted on its next
    // message (or NULL): read, never restarted or ended here.
    bool borrow(mox_parser *c) noexcept
    {
        if (c != nullptr && c == p_ && !owned_ && walk_ != nullptr) {
            restarted();
            return true;
        }
        close();
        if (c == nullptr)
            return false;
        owned_ = false;
        p_ = c;
        return walk_it();
    }

    // The parser's own descriptor-mode parser, restarted on fd, or on the
    // read callback when read is set.
    result<void> restart_fd(int fd, mox_read_fn read, void *context) noexcept
    {
        if (p_ && owned_ && (p_->flags & MOX_SRC_FD)) {
            std::int32_t d = fd;
            mox_restart(p_, &d);
            // The reader keeps its callback across a restart.
            p_->unfolder->reader->read = read;
            p_->unfolder->reader->read_context = context;
            copy_.reset();
            restarted();
            return {};
        }
        close();
        if (!(read ? begin_read(read, context) : begin_fd(fd)))
            return error::out_of_memory;
        return {};
    }

    result<void> restart_memory(cstring_view message, copy_ptr &copy) noexcept
    {
        if (p_ && owned_ && (p_->flags & MOX_SRC_BUFFER) && !(p_->flags & MOX_SRC_FD)) {
            mox_block block{const_cast<char *>(message.data()), message.size()};
            mox_restart(p_, &block);
            restarted();
            // The parser no longer reads the old copy.
            copy_ = std::move(copy);
            return {};
        }
        close();
        if (!begin_memory(message, &copy))
            return error::out_of_memory;
        return {};
    }

    void close() noexcept
    {
        mox_walk_free(walk_);
        walk_ = nullptr;
        if (p_ && owned_)
            mox_end(p_);
        p_ = nullptr;
        owned_ = true;
        copy_.reset();
        ++serial_;
    }

    void restarted() noexcept
    {
        ++serial_;
        body_line_end_.reset();
        if (walk_)
            mox_walk_restart(walk_);
        // mox_restart keeps the previous message's value; a new message must
        // not show it.
        if (p_ && owned_ && p_->content_type_value) {
            std::free(p_->content_type_value);
            p_->content_type_value = nullptr;
        }
    }

    mox_parser *p_ = nullptr;
    mox_walk *walk_ = nullptr; // NULL exactly when p_ is
    copy_ptr copy_;
    bool owned_ = true;
    std::uint64_t serial_ = 0;
    std::int32_t walk_flags_ = 0; // kept when the parser is ended or restarted
    struct {
        bool set[MOX_LIMIT_LAST + 1] = {};
        std::uint64_t value[MOX_LIMIT_LAST + 1] = {};
    } limits_; // set_limit_of's, kept as walk_flags_ are
    // How the body line last handed out ended, as the walk gives it; unset
    // after any other pull.
    std::optional<mox_eol> body_line_end_;
};

} // namespace mox::detail

#endif /* MOX_SOURCE_HPP */
