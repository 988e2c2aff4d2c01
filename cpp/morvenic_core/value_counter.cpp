#include "morvenic_core/value_counter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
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
std::optional<std::uint64_t> fixed_text_key(double value) noexcept
{
    constexpr double largest = 8796093022208.0; // 2^43
    const double magnitude = std::fabs(value);
    if (!(magnitude < largest)) {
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

template <typename Entry>
void key_counts<Entry>::add(std::uint64_t key, std::uint64_t position, std::uint64_t value)
{
    if ((used_ + 1) * 4 > slots_.size() * 3) {
        grow();
    }
    const auto mask = slots_.size() - 1;
    for (auto at = static_cast<std::size_t>(fmix64(key)) & mask;; at = (at + 1) & mask) {
        auto& slot = slots_[at];
        if (slot.count == 0) {
            slot.key = key;
            slot.count = 1;
            slot.first = position;
            if constexpr (std::is_same_v<Entry, counted_group>) {
                slot.value = value;
            } else {
                static_cast<void>(value);
            }
            ++used_;
            return;
        }
        if (slot.key == key) {
            ++slot.count;
            return;
        }
    }
}

template <typename Entry>
void key_counts<Entry>::grow()
{
    std::vector<entry> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), entry{});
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

template class key_counts<counted_key>;
template class key_counts<counted_group>;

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
    if (const auto key = fixed_text_key(value)) {
        floating_.add(*key, seen_++, bits);
    } else {
        wide_floating_.add(bits, seen_++);
    }
}

void value_counter::add_text(std::string_view value)
{
    auto [it, inserted] = texts_.try_emplace(std::string(value));
    if (inserted) {
        it->second.first = seen_;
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

bool value_counter::empty() const noexcept
{
    return seen_ == 0;
}

std::vector<most_common_value> value_counter::most_common(std::size_t limit) const
{
    std::vector<candidate> candidates;
    candidates.reserve(signed_.size() + unsigned_.size() + floating_.size() + wide_floating_.size() + texts_.size() +
                       2);
    signed_.for_each([&](const counted_key& e) {
        candidates.push_back({candidate::kind::signed_integer, e.key, nullptr, e.count, e.first});
    });
    unsigned_.for_each([&](const counted_key& e) {
        candidates.push_back({candidate::kind::unsigned_integer, e.key, nullptr, e.count, e.first});
    });
    floating_.for_each([&](const counted_group& e) {
        candidates.push_back({candidate::kind::floating, e.value, nullptr, e.count, e.first});
    });
    wide_floating_.for_each([&](const counted_key& e) {
        candidates.push_back({candidate::kind::floating, e.key, nullptr, e.count, e.first});
    });
    for (const auto& [text, e] : texts_) {
        candidates.push_back({candidate::kind::text, 0, &text, e.count, e.first});
    }
    for (int b = 0; b < 2; ++b) {
        if (bool_counts_[b] != 0) {
            candidates.push_back(
                {candidate::kind::boolean, static_cast<std::uint64_t>(b), nullptr, bool_counts_[b], bool_first_[b]});
        }
    }
    const auto kept = std::min(limit, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end(),
                      [](const candidate& a, const candidate& b) {
                          return a.count != b.count ? a.count > b.count : a.first < b.first;
                      });
    std::vector<most_common_value> out;
    out.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        out.push_back({candidates[i].value(), candidates[i].count});
    }
    return out;
}

} // namespace morvenic_core
