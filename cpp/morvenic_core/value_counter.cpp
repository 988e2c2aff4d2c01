#include "morvenic_core/value_counter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <utility>

#include "morvenic_core/hash_mix.hpp"

namespace morvenic_core {

namespace {

// A key that orders doubles by value, -0.0 before +0.0 and NaNs at the ends;
// the texts "%f" prints are then runs of neighbouring keys.
std::uint64_t total_order_key(std::uint64_t bits) noexcept
{
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

std::string fixed_text(double value)
{
    char text[400];
    const int written = std::snprintf(text, sizeof(text), "%f", value);
    return {text, static_cast<std::size_t>(std::clamp(written, 0, static_cast<int>(sizeof(text)) - 1))};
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

// Folds the distinct doubles into groups of equal "%f" text. Two finite
// values more than a millionth apart never print alike, so only close
// neighbours are printed to compare them.
void fold_floating(const key_counts& counts, std::vector<candidate>& out)
{
    auto entries = counts.entries();
    std::sort(entries.begin(), entries.end(), [](const key_counts::entry& a, const key_counts::entry& b) {
        return total_order_key(a.key) < total_order_key(b.key);
    });
    std::string group_text;
    bool group_text_known = false;
    double previous = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const double value = std::bit_cast<double>(entries[i].key);
        bool joins = false;
        if (i > 0) {
            const bool far_apart = std::isfinite(value) && std::isfinite(previous) && value - previous > 2e-6;
            if (!far_apart) {
                if (!group_text_known) {
                    group_text = fixed_text(previous);
                    group_text_known = true;
                }
                auto text = fixed_text(value);
                joins = text == group_text;
                if (!joins) {
                    group_text = std::move(text);
                }
            } else {
                group_text_known = false;
            }
        }
        if (joins) {
            auto& group = out.back();
            group.count += entries[i].count;
            if (entries[i].first < group.first) {
                group.first = entries[i].first;
                group.bits = entries[i].key;
            }
        } else {
            out.push_back({candidate::kind::floating, entries[i].key, nullptr, entries[i].count, entries[i].first});
        }
        previous = value;
    }
}

} // namespace

void key_counts::add(std::uint64_t key, std::uint64_t position)
{
    if ((used_ + 1) * 4 > slots_.size() * 3) {
        grow();
    }
    const auto mask = slots_.size() - 1;
    for (auto at = static_cast<std::size_t>(fmix64(key)) & mask;; at = (at + 1) & mask) {
        auto& slot = slots_[at];
        if (slot.count == 0) {
            slot = {key, 1, position};
            ++used_;
            return;
        }
        if (slot.key == key) {
            ++slot.count;
            return;
        }
    }
}

void key_counts::grow()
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

std::vector<key_counts::entry> key_counts::entries() const
{
    std::vector<entry> out;
    out.reserve(used_);
    for (const auto& slot : slots_) {
        if (slot.count != 0) {
            out.push_back(slot);
        }
    }
    return out;
}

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
    floating_.add(std::bit_cast<std::uint64_t>(value), seen_++);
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
    for (const auto& e : signed_.entries()) {
        candidates.push_back({candidate::kind::signed_integer, e.key, nullptr, e.count, e.first});
    }
    for (const auto& e : unsigned_.entries()) {
        candidates.push_back({candidate::kind::unsigned_integer, e.key, nullptr, e.count, e.first});
    }
    fold_floating(floating_, candidates);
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
