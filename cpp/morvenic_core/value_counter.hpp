#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvenic_core/kept_scratch.hpp"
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

// Keys of unsigned integers and of floating values counted by their bits:
// the key is the value.
struct bits_key {
    static constexpr bool is_bits = true;
    std::uint64_t operator()(std::uint64_t bits) const noexcept { return bits; }
    // Keys in an order in which close values lie close.
    static std::uint64_t order(std::uint64_t key) noexcept { return key; }
};

// Keys of signed integers: their two's complement bits, ordered from the
// most negative value up.
struct signed_key {
    static constexpr bool is_bits = true;
    std::uint64_t operator()(std::uint64_t bits) const noexcept { return bits; }
    static std::uint64_t order(std::uint64_t key) noexcept { return key ^ (std::uint64_t{1} << 63); }
};

// Keys of doubles below 2^43 in magnitude: the "%f" text they print, as
// their sign and their millionths.
struct fixed_text_key {
    static constexpr bool is_bits = false;
    // Below 2^20 the product with a million lies below 2^40, where the double
    // product is within 2^-13 of the exact one: unless its fraction lies that
    // close to a half, rounding it gives the exact millionths.
    std::uint64_t operator()(std::uint64_t bits) const noexcept
    {
        constexpr double fast_below = 1048576.0; // 2^20
        constexpr double margin = 1.0 / 1024;
        const double magnitude = std::fabs(std::bit_cast<double>(bits));
        if (magnitude < fast_below) {
            // Which way the product rounds is as good as random from one
            // value to the next: it is added as a flag, not branched on.
            const double scaled = magnitude * 1e6;
            const auto whole = static_cast<std::int64_t>(scaled);
            const double fraction = scaled - static_cast<double>(whole);
            if (std::fabs(fraction - 0.5) > margin) {
                const auto millionths = static_cast<std::uint64_t>(whole) + static_cast<std::uint64_t>(fraction > 0.5);
                return (bits & (std::uint64_t{1} << 63)) | millionths;
            }
        }
        return exact(bits);
    }
    // The key found exactly from the double's significand; a magnitude of
    // 2^43 or more, or an infinity, keeps its bits.
    static std::uint64_t exact(std::uint64_t bits) noexcept;
    // Negative texts below positive ones, "-0.000000" right below
    // "0.000000".
    static std::uint64_t order(std::uint64_t key) noexcept
    {
        constexpr std::uint64_t sign = std::uint64_t{1} << 63;
        return (key & sign) != 0 ? (sign - 1) - (key & ~sign) : sign + key;
    }
};

// Occurrences of values by a 64-bit key that `KeyOf` makes of each value's
// bits. Up to a few thousand distinct keys they are counted in an
// open-addressing table that stays in the processor's cache: one probe per
// value and no allocation once it has grown. Past that the table would miss
// the cache on nearly every value, so it is left as it is and every later
// value is only listed, by its bits, in memory kept between commits. At the
// end the table's groups and the list are counted together: by a count per
// key where the keys lie in a range not much wider than their number, else
// one hash partition at a time, each partition in a table of its own that
// fits the cache again.
template <typename KeyOf>
class key_counts {
public:
    // Counts the value of bits `value`, seen at `position` (positions rise
    // from one call to the next).
    void add(std::uint64_t value, std::uint64_t position);

    // Counts `count` values, the bits of each made by `bits_of`, seen at
    // positions from `position` on.
    template <typename T, typename BitsOf>
    void add_run(const T* values, std::size_t count, std::uint64_t position, BitsOf bits_of);

    // Room for `values` more values once values are listed.
    void expect(std::uint64_t values) noexcept { expected_ = values; }

    // Calls `visit` with groups seen, once each with its total count and the
    // position and value it was first seen at, in no particular order: at
    // least the `limit` groups of the highest counts, equal counts first
    // seen first, and perhaps others.
    template <typename Visit>
    void for_each_candidate(std::size_t limit, Visit&& visit) const;

private:
    void grow();
    void list(std::uint64_t value, std::uint64_t position);
    [[nodiscard]] const std::uint64_t* listed_keys() const noexcept
    {
        return KeyOf::is_bits ? listed_.data() : listed_keys_.data();
    }
    [[nodiscard]] std::uint64_t listed_position(std::size_t at) const noexcept
    {
        return listed_positions_.empty() ? listed_from_ + at : listed_positions_[at];
    }
    template <typename Visit>
    bool count_in_range(std::size_t limit, Visit& visit) const;
    template <typename Visit>
    void count_partitioned(Visit& visit) const;

    std::vector<counted_group> slots_;
    std::size_t used_ = 0;
    // The bits of the values seen once the table was full, in the order
    // seen: at positions from `listed_from_` on, one after the other, unless
    // values of another kind came between them, in which case every listed
    // value's position is kept.
    kept_scratch<std::uint64_t> listed_;
    std::uint64_t listed_from_ = 0;
    std::vector<std::uint64_t> listed_positions_;
    // The keys of the listed values, where keys are not the bits, and the
    // least and most of their order.
    kept_scratch<std::uint64_t> listed_keys_;
    std::uint64_t least_listed_ = ~std::uint64_t{0};
    std::uint64_t most_listed_ = 0;
    bool full_ = false;
    std::uint64_t expected_ = 0;
};

// Occurrences of texts by their bytes, in an open-addressing table whose
// slots point into one block of bytes that holds the first copy of each
// distinct text: one probe per text and a comparison of bytes only where
// the hashes agree; no allocation per text.
class text_counts {
public:
    // Counts `text`, seen at `position` (positions rise from one call to the
    // next).
    void add(std::string_view text, std::uint64_t position);

    // Counts `count` occurrences of `text`, the first of them seen at
    // `first` (a text counted already keeps the position it was first seen
    // at, which comes earlier).
    void add_counted(std::string_view text, std::uint64_t count, std::uint64_t first);

    // How many distinct texts are counted.
    [[nodiscard]] std::size_t distinct() const noexcept { return used_; }

    // Calls `visit(text, count, first)` once per distinct text, in no
    // particular order; the texts stay valid while the counts do.
    template <typename Visit>
    void for_each(Visit&& visit) const
    {
        for (const auto& slot : slots_) {
            if (slot.count != 0) {
                visit(std::string_view(bytes_).substr(slot.at, slot.size), slot.count, slot.first);
            }
        }
    }

private:
    struct slot {
        std::uint64_t hash;
        std::uint64_t count; // 0 marks a free slot
        std::uint64_t first;
        std::uint64_t at;
        std::uint64_t size;
    };
    void grow();

    std::vector<slot> slots_;
    std::size_t used_ = 0;
    std::string bytes_;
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

    // As many calls of the above, one per value, in order: signed and
    // unsigned integers of any width, float and double.
    template <typename T>
    void add_signed_run(const T* values, std::size_t count);
    template <typename T>
    void add_unsigned_run(const T* values, std::size_t count);
    template <typename T>
    void add_floating_run(const T* values, std::size_t count);
    void add_bool(bool value);

    // Counts the texts `later` counted as if they had been added here, in
    // their order, after every value so far: counts summed, each text's
    // first position the earliest. `later` counted nothing but texts.
    void append_texts(const value_counter& later);

    // How many distinct texts are counted.
    [[nodiscard]] std::size_t distinct_texts() const noexcept { return texts_.distinct(); }

    // About `values` more values are coming, so that their list can be
    // allocated once.
    void expect(std::uint64_t values) noexcept;

    [[nodiscard]] bool empty() const noexcept;

    // The entries by count, highest first, at most `limit` of them.
    [[nodiscard]] std::vector<most_common_value> most_common(std::size_t limit) const;

private:
    key_counts<signed_key> signed_;
    key_counts<bits_key> unsigned_;
    // Doubles below 2^43 in magnitude by the "%f" text they print; larger
    // ones and the infinities, which never print alike, by their bits.
    key_counts<fixed_text_key> floating_;
    key_counts<bits_key> wide_floating_;
    text_counts texts_;
    std::uint64_t bool_counts_[2] = {0, 0};
    std::uint64_t bool_first_[2] = {0, 0};
    std::uint64_t seen_ = 0;
};

} // namespace morvenic_core
