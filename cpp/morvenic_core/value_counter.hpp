#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morvenic_core/statistics.hpp"

namespace morvenic_core {

// A key counted, with the position at which it was first seen.
struct counted_key {
    std::uint64_t key = 0;
    std::uint64_t count = 0; // 0 marks a free slot
    std::uint64_t first = 0;
};

// A group of values counted under one key, with the bits of the value
// first seen, which stands for the group.
struct counted_group {
    std::uint64_t key = 0;
    std::uint64_t count = 0; // 0 marks a free slot
    std::uint64_t first = 0;
    std::uint64_t value = 0;
};

// Occurrences of 64-bit keys in an open-addressing table. One probe per
// value and no allocation once the table has grown to the number of
// distinct keys.
template <typename Entry>
class key_counts {
public:
    using entry = Entry;

    // Counts `key`, seen at `position`; a new key keeps `value` (groups only).
    void add(std::uint64_t key, std::uint64_t position, std::uint64_t value = 0);

    [[nodiscard]] bool empty() const noexcept { return used_ == 0; }

    [[nodiscard]] std::size_t size() const noexcept { return used_; }

    // Calls `visit` with every key seen, in no particular order.
    template <typename Visit>
    void for_each(Visit&& visit) const
    {
        for (const auto& slot : slots_) {
            if (slot.count != 0) {
                visit(slot);
            }
        }
    }

private:
    void grow();

    std::vector<entry> slots_;
    std::size_t used_ = 0;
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

    [[nodiscard]] bool empty() const noexcept;

    // The entries by count, highest first, at most `limit` of them.
    [[nodiscard]] std::vector<most_common_value> most_common(std::size_t limit) const;

private:
    struct text_entry {
        std::uint64_t count = 0;
        std::uint64_t first = 0;
    };

    key_counts<counted_key> signed_;
    key_counts<counted_key> unsigned_;
    // Doubles below 2^43 in magnitude by the "%f" text they print (their sign
    // and their millionths); larger ones and the infinities by their bits.
    key_counts<counted_group> floating_;
    key_counts<counted_key> wide_floating_;
    std::unordered_map<std::string, text_entry> texts_;
    std::uint64_t bool_counts_[2] = {0, 0};
    std::uint64_t bool_first_[2] = {0, 0};
    std::uint64_t seen_ = 0;
};

} // namespace morvenic_core
