/*
 * What the C++ layer's headers share and users do not call: ASCII
 * case-insensitive comparison, the deleters for blocks from malloc and for
 * the library's records, and the input ranges over whatever a source pulls
 * (a C list among them).  Part of mox.hpp.
 */
#ifndef MOX_DETAIL_HPP
#define MOX_DETAIL_HPP

#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>

namespace mox::detail {

constexpr char ascii_lower(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool ascii_iequal(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

struct free_deleter {
    void operator()(void *block) const noexcept { std::free(block); }
};

// Releases a record of the C interface with its own function (Free is
// mox_buffer_free, say), so that a std::unique_ptr owns it.
template <auto Free> struct c_deleter {
    template <class Record> void operator()(Record *record) const noexcept { Free(record); }
};

// ---------------------------------------------------------------------------
// Ranges
// ---------------------------------------------------------------------------

// An input iterator over whatever Source::pull() hands out, one item ahead.
template <class Source> class pull_iterator {
  public:
    using value_type = typename Source::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = const value_type &;
    using pointer = const value_type *;
    using iterator_concept = std::input_iterator_tag;
    using iterator_category = std::input_iterator_tag;

    pull_iterator() = default;
    explicit pull_iterator(Source source) noexcept : source_(source), item_(source_.pull()) {}

    reference operator*() const noexcept { return *item_; }
    pointer operator->() const noexcept { return &*item_; }
    pull_iterator &operator++() noexcept
    {
        item_ = source_.pull();
        return *this;
    }
    void operator++(int) noexcept { ++*this; }

    friend bool operator==(const pull_iterator &it, std::default_sentinel_t) noexcept
    {
        return !it.item_.has_value();
    }

  private:
    Source source_{};
    std::optional<value_type> item_;
};

template <class Source> class pull_range {
  public:
    pull_range() = default;
    explicit pull_range(Source source) noexcept : source_(source) {}
    pull_iterator<Source> begin() const noexcept { return pull_iterator<Source>(source_); }
    std::default_sentinel_t end() const noexcept { return {}; }

  private:
    Source source_{};
};

// The records of a C list chained by their `next` fields, from the first
// one on, each handed out as a View of it.
template <class Record, class View> struct list_source {
    using value_type = View;
    const Record *next = nullptr;
    std::optional<View> pull() noexcept
    {
        if (next == nullptr)
            return std::nullopt;
        View item(next);
        next = next->next;
        return item;
    }
};

} // namespace mox::detail

#endif /* MOX_DETAIL_HPP */
