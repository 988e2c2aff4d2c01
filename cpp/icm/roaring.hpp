#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <span>

#include <roaring/roaring.h>

#include "icm/vector.hpp"

namespace icm {

namespace impl {

// One 32-bit compressed bitmap (CRoaring), owned.
class roaring32 {
public:
    roaring32();
    // Takes ownership of a bitmap made elsewhere (not null).
    explicit roaring32(roaring_bitmap_s* owned) noexcept : bitmap_(owned) {}
    roaring32(const roaring32& other);
    roaring32(roaring32&& other) noexcept;
    roaring32& operator=(const roaring32& other);
    roaring32& operator=(roaring32&& other) noexcept;
    ~roaring32();

    [[nodiscard]] roaring_bitmap_s* get() noexcept { return bitmap_; }
    [[nodiscard]] const roaring_bitmap_s* get() const noexcept { return bitmap_; }

private:
    roaring_bitmap_s* bitmap_;
};

} // namespace impl

// 2^16 values of a set, those sharing their high 48 bits (`index` = value
// >> 16), in the set's own layout: made from the window's words on any
// thread and handed to a set afterwards (roaring::add_windows). Owns its
// storage; empty when no bit was set.
class roaring_window {
public:
    static constexpr std::size_t words = 1024;

    roaring_window() noexcept = default;
    // From the window's words: bit i of the window is bit i % 64 of
    // word i / 64.
    roaring_window(std::uint64_t index, const std::uint64_t* bits);
    roaring_window(const roaring_window&) = delete;
    roaring_window& operator=(const roaring_window&) = delete;
    roaring_window(roaring_window&& other) noexcept;
    roaring_window& operator=(roaring_window&& other) noexcept;
    ~roaring_window();

    [[nodiscard]] bool empty() const noexcept { return container_ == nullptr; }
    [[nodiscard]] std::uint64_t index() const noexcept { return index_; }

private:
    friend class roaring;
    friend class roaring_window_words;
    roaring_window(std::uint64_t index, void* container, std::uint8_t type) noexcept
        : index_(index)
        , container_(container)
        , type_(type)
    {
    }
    void release() noexcept;

    std::uint64_t index_ = 0;
    void* container_ = nullptr;
    std::uint8_t type_ = 0;
};

// The words of one window, written in place by the caller and then made a
// roaring_window (take): a dense window keeps the words where they were
// written (the next window gets new storage, not cleared first), a sparse
// one is listed from them. Kept by one thread, for the windows of one call.
class roaring_window_words {
public:
    roaring_window_words() noexcept = default;
    roaring_window_words(const roaring_window_words&) = delete;
    roaring_window_words& operator=(const roaring_window_words&) = delete;
    ~roaring_window_words();

    // The roaring_window::words words of the next window. Their contents are
    // whatever was left there: the caller writes every one of them.
    [[nodiscard]] std::uint64_t* data();
    // The window of the words written, at `index` (empty when no bit is set).
    [[nodiscard]] roaring_window take(std::uint64_t index);
    // The same for a caller that counted the bits it set: `count` is
    // exactly the number of bits set in the words (a dense window keeps it
    // as its size, unread).
    [[nodiscard]] roaring_window take(std::uint64_t index, std::uint32_t count);

private:
    // Storage laid out as a dense window's own, handed over with it.
    std::uint64_t* words_ = nullptr;
};

// A set of 64-bit values: an ordered map from the high 32 bits of a value to a
// compressed bitmap of the low 32 bits, plus a copy-on-write flag.
class roaring {
public:
    using bucket_map = std::map<std::uint32_t, impl::roaring32>;
    class iterator;
    using const_iterator = iterator;

    roaring() = default;

    void add(std::uint64_t value);
    // Adds every value of [first, last].
    void add_range_closed(std::uint64_t first, std::uint64_t last);
    // Adds (high_bits << 32 | v) for every v of `low_bits`, in one pass;
    // ascending values are the fast case.
    void add_many(std::uint32_t high_bits, std::span<const std::uint32_t> low_bits);
    // The same for values in ascending order (repeats allowed), written in
    // the bitmap's own layout at once rather than value by value; values out
    // of order fall back to add_many.
    void add_sorted(std::uint32_t high_bits, std::span<const std::uint32_t> low_bits);
    // Adds first + i for every set bit i of `words` (bit i is bit i % 64 of
    // word i / 64), a 2^16-value window at a time: as fast for dense sets as
    // copying the words.
    void add_bits(std::uint64_t first, std::span<const std::uint64_t> words);
    // Adds the values of windows given in strictly ascending index order
    // (empty ones are skipped), taking their storage over: each window left
    // empty.
    void add_windows(std::span<roaring_window> windows);
    void remove(std::uint64_t value);
    [[nodiscard]] bool contains(std::uint64_t value) const noexcept;
    // Number of values; a full set (2^64 values) throws std::length_error.
    [[nodiscard]] std::uint64_t cardinality() const;
    [[nodiscard]] bool empty() const noexcept;
    // Largest value (0 when empty) and smallest value (UINT64_MAX when empty).
    [[nodiscard]] std::uint64_t maximum() const noexcept;
    [[nodiscard]] std::uint64_t minimum() const noexcept;
    void clear() noexcept { buckets_.clear(); }

    // Union in place: buckets missing here are copied in, shared ones united.
    roaring& operator|=(const roaring& other);
    // Intersection in place: buckets missing from other, and buckets left
    // empty, are removed.
    roaring& operator&=(const roaring& other);

    [[nodiscard]] bool copy_on_write() const noexcept { return copy_on_write_; }
    void set_copy_on_write(bool value) noexcept;

    // All values in ascending order.
    [[nodiscard]] icm::vector<std::uint64_t> to_vector() const;

    [[nodiscard]] iterator begin() const;
    [[nodiscard]] iterator end() const;

    [[nodiscard]] const bucket_map& buckets() const noexcept { return buckets_; }

    friend bool operator==(const roaring& a, const roaring& b) noexcept;

private:
    bucket_map buckets_;
    bool copy_on_write_ = false;
};

// Ascending iteration: buckets by high bits, values within a bucket ascending.
class roaring::iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::uint64_t;

    iterator() noexcept = default;

    std::uint64_t operator*() const noexcept { return current_; }
    iterator& operator++() noexcept;
    iterator operator++(int) noexcept
    {
        auto copy = *this;
        ++*this;
        return copy;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept
    {
        return a.bucket_ == b.bucket_ && (a.at_end() || a.current_ == b.current_);
    }

private:
    friend class roaring;
    bool at_end() const noexcept { return bucket_ == last_; }
    void settle() noexcept;

    bucket_map::const_iterator bucket_{};
    bucket_map::const_iterator last_{};
    roaring_uint32_iterator_t inner_{};
    std::uint64_t current_ = 0;
};

} // namespace icm
