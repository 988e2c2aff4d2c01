#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morvenic_core/statistics.hpp"

namespace morvenic_core {

// Occurrences of 64-bit keys in an open-addressing table, each with the
// position at which the key was first seen. One probe per value and no
// allocation once the table has grown to the number of distinct keys.
class key_counts {
public:
    struct entry {
        std::uint64_t key = 0;
        std::uint64_t count = 0; // 0 marks a free slot
        std::uint64_t first = 0;
    };

    void add(std::uint64_t key, std::uint64_t position);

    [[nodiscard]] bool empty() const noexcept { return used_ == 0; }

    // The keys seen, in no particular order.
    [[nodiscard]] std::vector<entry> entries() const;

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

    key_counts signed_;
    key_counts unsigned_;
    key_counts floating_; // by the bits of the double
    std::unordered_map<std::string, text_entry> texts_;
    std::uint64_t bool_counts_[2] = {0, 0};
    std::uint64_t bool_first_[2] = {0, 0};
    std::uint64_t seen_ = 0;
};

} // namespace morvenic_core
