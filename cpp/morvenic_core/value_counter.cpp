#include "morvenic_core/value_counter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "morvenic_core/hash_mix.hpp"

namespace morvenic_core {

namespace {

// The text "%f" prints for a double is its sign and its magnitude rounded
// to six decimals, halves to even. Below 2^43 that magnitude in millionths
// fits 63 bits and is found exactly from the double's significand, so the
// sign bit and the millionths make one 64-bit key that two values share
// exactly when they print alike. Distinct values of 2^43 and more lie
// further apart than a millionth and never print alike; nor do the
// infinities: those get no key.
constexpr double largest_fixed_text = 8796093022208.0; // 2^43

std::optional<std::uint64_t> millionths_key(double value) noexcept
{
    const double magnitude = std::fabs(value);
    if (!(magnitude < largest_fixed_text)) {
        return std::nullopt;
    }
    const auto bits = std::bit_cast<std::uint64_t>(magnitude);
    const auto biased = static_cast<int>(bits >> 52);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    // magnitude = significand * 2^-shift exactly, with shift at least 10
    // below 2^43.
    const std::uint64_t significand = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
    const int shift = 1075 - (biased == 0 ? 1 : biased);
    const auto scaled = static_cast<unsigned __int128>(significand) * 1000000u;
    std::uint64_t millionths = 0;
    if (shift < 127) {
        const auto whole = scaled >> shift;
        const auto rest = scaled - (whole << shift);
        const auto half = static_cast<unsigned __int128>(1) << (shift - 1);
        millionths = static_cast<std::uint64_t>(whole);
        if (rest > half || (rest == half && (millionths & 1) != 0)) {
            ++millionths;
        }
    }
    return (std::signbit(value) ? std::uint64_t{1} << 63 : 0) | millionths;
}

// A counted value before it is chosen: its kind and its bits (or its text),
// so that only the values kept are made into stored values.
struct candidate {
    enum class kind : std::uint8_t { signed_integer, unsigned_integer, floating, text, boolean };
    kind of = kind::signed_integer;
    std::uint64_t bits = 0;
    const std::string* text = nullptr;
    std::uint64_t count = 0;
    std::uint64_t first = 0;

    [[nodiscard]] most_common_value::value_type value() const
    {
        switch (of) {
        case kind::signed_integer: return static_cast<std::int64_t>(bits);
        case kind::unsigned_integer: return bits;
        case kind::floating: return std::bit_cast<double>(bits);
        case kind::text: return *text;
        case kind::boolean: return bits != 0;
        }
        return bits;
    }
};

} // namespace

// Below 2^20 the product with a million lies below 2^40, where the double
// product is within 2^-13 of the exact one: unless its fraction lies that
// close to a half, rounding it gives the exact millionths.
inline std::uint64_t fixed_text_key::operator()(std::uint64_t bits) const noexcept
{
    constexpr double fast_below = 1048576.0; // 2^20
    constexpr double margin = 1.0 / 1024;
    const double value = std::bit_cast<double>(bits);
    const double magnitude = std::fabs(value);
    if (magnitude < fast_below) {
        const double scaled = magnitude * 1e6;
        const double whole = std::floor(scaled);
        const double fraction = scaled - whole;
        if (fraction < 0.5 - margin || fraction > 0.5 + margin) {
            const auto millionths = static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
            return (bits & (std::uint64_t{1} << 63)) | millionths;
        }
    }
    return millionths_key(value).value_or(bits);
}

namespace {

// The table stops growing past this many distinct keys: its slots then take
// half a megabyte, about what a core's own cache holds.
constexpr std::size_t largest_table_keys = 8192;
// A list is counted in partitions of about this many values.
constexpr std::size_t partition_values = 4096;
// The list is allocated for at most this many values up front.
constexpr std::uint64_t largest_reservation = std::uint64_t{1} << 26;

std::size_t slots_for(std::size_t keys) noexcept
{
    std::size_t slots = 64;
    while (slots < keys * 2) {
        slots *= 2;
    }
    return slots;
}

// Counts the groups of a full table together with the values listed after
// it and calls `visit` with one group per key: the counts summed, the first
// position with its value. Both are first placed by the top bits of their
// key's hash, the table's groups before the list, keeping the list's order,
// so that each partition is counted in a small table of its own in which
// the first entry placed of a key is the one first seen.
template <typename KeyOf, typename Visit>
void count_partitioned(const std::vector<counted_group>& groups, const std::vector<typename KeyOf::listed>& listed,
                       Visit& visit)
{
    const auto total = groups.size() + listed.size();
    int bits = 0;
    while (bits < 24 && (total >> bits) > partition_values) {
        ++bits;
    }
    const auto partition_of = [bits](std::uint64_t key) {
        return bits == 0 ? std::size_t{0} : static_cast<std::size_t>(fmix64(key) >> (64 - bits));
    };
    const std::size_t partitions = std::size_t{1} << bits;
    std::vector<std::size_t> starts(partitions + 1, 0);
    for (const auto& g : groups) {
        if (g.count != 0) {
            ++starts[partition_of(g.key) + 1];
        }
    }
    for (const auto& l : listed) {
        ++starts[partition_of(l.key) + 1];
    }
    std::size_t largest = 0;
    for (std::size_t p = 0; p < partitions; ++p) {
        largest = std::max(largest, starts[p + 1]);
        starts[p + 1] += starts[p];
    }
    const auto placed = std::make_unique_for_overwrite<counted_group[]>(total);
    {
        std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
        for (const auto& g : groups) {
            if (g.count != 0) {
                placed[next[partition_of(g.key)]++] = g;
            }
        }
        for (const auto& l : listed) {
            placed[next[partition_of(l.key)]++] = {l.key, 1, l.first, KeyOf::value_of(l)};
        }
    }
    std::vector<counted_group> table(slots_for(largest), counted_group{});
    for (std::size_t p = 0; p < partitions; ++p) {
        const auto slots = slots_for(starts[p + 1] - starts[p]);
        const auto mask = slots - 1;
        std::fill_n(table.begin(), slots, counted_group{});
        for (auto i = starts[p]; i < starts[p + 1]; ++i) {
            const auto& e = placed[i];
            for (auto at = static_cast<std::size_t>(fmix64(e.key)) & mask;; at = (at + 1) & mask) {
                auto& slot = table[at];
                if (slot.count == 0) {
                    slot = e;
                    break;
                }
                if (slot.key == e.key) {
                    slot.count += e.count;
                    break;
                }
            }
        }
        for (std::size_t at = 0; at < slots; ++at) {
            if (table[at].count != 0) {
                visit(table[at]);
            }
        }
    }
}

} // namespace

template <typename KeyOf>
void key_counts<KeyOf>::add(std::uint64_t value, std::uint64_t position)
{
    const auto key = KeyOf{}(value);
    if (full_) {
        listed_.push_back(KeyOf::make(key, value, position));
        return;
    }
    if ((used_ + 1) * 4 > slots_.size() * 3) {
        grow();
    }
    const auto mask = slots_.size() - 1;
    for (auto at = static_cast<std::size_t>(fmix64(key)) & mask;; at = (at + 1) & mask) {
        auto& slot = slots_[at];
        if (slot.count == 0) {
            slot = {key, 1, position, value};
            if (++used_ == largest_table_keys) {
                full_ = true;
                const auto coming = expected_ > position + 1 ? expected_ - position - 1 : 0;
                listed_.reserve(static_cast<std::size_t>(std::min(coming, largest_reservation)));
            }
            return;
        }
        if (slot.key == key) {
            ++slot.count;
            return;
        }
    }
}

template <typename KeyOf>
void key_counts<KeyOf>::grow()
{
    std::vector<counted_group> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), counted_group{});
    const auto mask = slots_.size() - 1;
    for (const auto& slot : old) {
        if (slot.count == 0) {
            continue;
        }
        auto at = static_cast<std::size_t>(fmix64(slot.key)) & mask;
        while (slots_[at].count != 0) {
            at = (at + 1) & mask;
        }
        slots_[at] = slot;
    }
}

template <typename KeyOf>
template <typename Visit>
void key_counts<KeyOf>::for_each(Visit&& visit) const
{
    if (!listed_.empty()) {
        count_partitioned<KeyOf>(slots_, listed_, visit);
        return;
    }
    for (const auto& slot : slots_) {
        if (slot.count != 0) {
            visit(slot);
        }
    }
}

template class key_counts<bits_key>;
template class key_counts<fixed_text_key>;

void value_counter::add_signed(std::int64_t value)
{
    signed_.add(static_cast<std::uint64_t>(value), seen_++);
}

void value_counter::add_unsigned(std::uint64_t value)
{
    unsigned_.add(value, seen_++);
}

void value_counter::add_floating(double value)
{
    const auto bits = std::bit_cast<std::uint64_t>(value);
    if (std::fabs(value) < largest_fixed_text) {
        floating_.add(bits, seen_++);
    } else {
        wide_floating_.add(bits, seen_++);
    }
}

void value_counter::add_text(std::string_view value)
{
    auto it = texts_.find(value);
    if (it == texts_.end()) {
        it = texts_.emplace(std::string(value), text_entry{0, seen_}).first;
    }
    ++it->second.count;
    ++seen_;
}

void value_counter::add_bool(bool value)
{
    const auto at = value ? 1 : 0;
    if (bool_counts_[at]++ == 0) {
        bool_first_[at] = seen_;
    }
    ++seen_;
}

void value_counter::expect(std::uint64_t values) noexcept
{
    signed_.expect(values);
    unsigned_.expect(values);
    floating_.expect(values);
    wide_floating_.expect(values);
}

bool value_counter::empty() const noexcept
{
    return seen_ == 0;
}

std::vector<most_common_value> value_counter::most_common(std::size_t limit) const
{
    // The best `limit` candidates so far, best first: highest count, then
    // first seen.
    std::vector<candidate> best;
    best.reserve(limit + 1);
    const auto before = [](const candidate& a, const candidate& b) {
        return a.count != b.count ? a.count > b.count : a.first < b.first;
    };
    const auto offer = [&](const candidate& c) {
        if (limit == 0 || (best.size() == limit && !before(c, best.back()))) {
            return;
        }
        best.insert(std::upper_bound(best.begin(), best.end(), c, before), c);
        if (best.size() > limit) {
            best.pop_back();
        }
    };
    signed_.for_each([&](const counted_group& e) {
        offer({candidate::kind::signed_integer, e.value, nullptr, e.count, e.first});
    });
    unsigned_.for_each([&](const counted_group& e) {
        offer({candidate::kind::unsigned_integer, e.value, nullptr, e.count, e.first});
    });
    floating_.for_each([&](const counted_group& e) {
        offer({candidate::kind::floating, e.value, nullptr, e.count, e.first});
    });
    wide_floating_.for_each([&](const counted_group& e) {
        offer({candidate::kind::floating, e.value, nullptr, e.count, e.first});
    });
    for (const auto& [text, e] : texts_) {
        offer({candidate::kind::text, 0, &text, e.count, e.first});
    }
    for (int b = 0; b < 2; ++b) {
        if (bool_counts_[b] != 0) {
            offer({candidate::kind::boolean, static_cast<std::uint64_t>(b), nullptr, bool_counts_[b], bool_first_[b]});
        }
    }
    std::vector<most_common_value> out;
    out.reserve(best.size());
    for (const auto& c : best) {
        out.push_back({c.value(), c.count});
    }
    return out;
}

} // namespace morvenic_core
