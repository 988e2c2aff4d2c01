#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morvenic_core/statistics.hpp"

namespace morvenic_core {

// A group of values counted under one key, with the position at which the
// group was first seen and the bits of the value seen there, which stands
// for the group. `counted_group{}` is all zeros.
struct counted_group {
    std::uint64_t key;
    std::uint64_t count; // 0 marks a free slot
    std::uint64_t first;
    std::uint64_t value;
};

// A value listed at a position, by its key; `value` is kept only where a key
// stands for several values. Left uninitialised by default so that a list of
// them can be allocated without being written first.
struct listed_key {
    std::uint64_t key;
    std::uint64_t first;
};
struct listed_group {
    std::uint64_t key;
    std::uint64_t first;
    std::uint64_t value;
};

// Keys of integers and of floating values counted by their bits: the key is
// the value.
struct bits_key {
    using listed = listed_key;
    std::uint64_t operator()(std::uint64_t bits) const noexcept { return bits; }
    static std::uint64_t value_of(const listed& l) noexcept { return l.key; }
    static listed make(std::uint64_t key, std::uint64_t, std::uint64_t first) noexcept { return {key, first}; }
};

// Keys of doubles below 2^43 in magnitude: the "%f" text they print, as
// their sign and their millionths.
struct fixed_text_key {
    using listed = listed_group;
    std::uint64_t operator()(std::uint64_t bits) const noexcept;
    static std::uint64_t value_of(const listed& l) noexcept { return l.value; }
    static listed make(std::uint64_t key, std::uint64_t value, std::uint64_t first) noexcept
    {
        return {key, first, value};
    }
};

// Occurrences of values by a 64-bit key that `KeyOf` makes of each value's
// bits. Up to a few thousand distinct keys they are counted in an
// open-addressing table that stays in the processor's cache: one probe per
// value and no allocation once it has grown. Past that the table would miss
// the cache on nearly every value, so it is left as it is and every later
// value is only listed; at the end the table's groups and the list are
// counted together one hash partition at a time, each partition in a table
// of its own that fits the cache again.
template <typename KeyOf>
class key_counts {
public:
    // Counts the value of bits `value`, seen at `position` (positions rise
    // from one call to the next).
    void add(std::uint64_t value, std::uint64_t position);

    // Room for `values` more values once values are listed.
    void expect(std::uint64_t values) noexcept { expected_ = values; }

    // Calls `visit` with every group seen, once each with its total count and
    // the position and value it was first seen at, in no particular order.
    template <typename Visit>
    void for_each(Visit&& visit) const;

private:
    void grow();

    std::vector<counted_group> slots_;
    std::size_t used_ = 0;
    // The values seen once the table was full, in the order seen.
    std::vector<typename KeyOf::listed> listed_;
    bool full_ = false;
    std::uint64_t expected_ = 0;
};

// Occurrences per value, for the most common values of a column's
// statistics. Values are counted by their typed value; floating-point values
// count as one when they print alike with "%f", and the value kept for a
// group is the first one seen. The most common values come highest count
// first, values of equal counts in the order they were first seen.
class value_counter {
public:
    void add_signed(std::int64_t value);
    void add_unsigned(std::uint64_t value);
    void add_floating(double value);
    void add_text(std::string_view value);
    void add_bool(bool value);

    // About `values` more values are coming, so that their list can be
    // allocated once.
    void expect(std::uint64_t values) noexcept;

    [[nodiscard]] bool empty() const noexcept;

    // The entries by count, highest first, at most `limit` of them.
    [[nodiscard]] std::vector<most_common_value> most_common(std::size_t limit) const;

private:
    struct text_entry {
        std::uint64_t count = 0;
        std::uint64_t first = 0;
    };

    key_counts<bits_key> signed_;
    key_counts<bits_key> unsigned_;
    // Doubles below 2^43 in magnitude by the "%f" text they print; larger
    // ones and the infinities, which never print alike, by their bits.
    key_counts<fixed_text_key> floating_;
    key_counts<bits_key> wide_floating_;
    // Looked up by the text's bytes without making a string of them.
    struct text_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, text_entry, text_hash, std::equal_to<>> texts_;
    std::uint64_t bool_counts_[2] = {0, 0};
    std::uint64_t bool_first_[2] = {0, 0};
    std::uint64_t seen_ = 0;
};

} // namespace morvenic_core
