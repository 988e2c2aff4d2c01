#include "morvenic_core/value_counter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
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
    std::string_view text;
    std::uint64_t count = 0;
    std::uint64_t first = 0;

    [[nodiscard]] most_common_value::value_type value() const
    {
        switch (of) {
        case kind::signed_integer: return static_cast<std::int64_t>(bits);
        case kind::unsigned_integer: return bits;
        case kind::floating: return std::bit_cast<double>(bits);
        case kind::text: return std::string(text);
        case kind::boolean: return bits != 0;
        }
        return bits;
    }
};

} // namespace

std::uint64_t fixed_text_key::exact(std::uint64_t bits) noexcept
{
    return millionths_key(std::bit_cast<double>(bits)).value_or(bits);
}

namespace {

// The table stops growing past this many distinct keys: its slots then take
// half a megabyte, about what a core's own cache holds.
constexpr std::size_t largest_table_keys = 8192;
// A list is counted in partitions of about this many values.
constexpr std::size_t partition_values = 4096;
// The list is allocated for at most this many values up front.
constexpr std::uint64_t largest_reservation = std::uint64_t{1} << 23;
// Keys are counted by a count per key in their range when the range is at
// most this many times their number (or this wide, for few keys) and within
// the bound, so that the counts take at most four times the list's memory.
constexpr std::uint64_t range_per_value = 4;
constexpr std::uint64_t least_counted_range = std::uint64_t{1} << 16;
constexpr std::uint64_t widest_counted_range = std::uint64_t{1} << 26;
// Counts up to this many stay in a core's cache while they are counted;
// wider ranges are counted a block of this many at a time.
constexpr std::size_t cached_counts = std::size_t{1} << 17;
constexpr int counts_block_bits = 15;

std::size_t slots_for(std::size_t keys) noexcept
{
    std::size_t slots = 64;
    while (slots < keys * 2) {
        slots *= 2;
    }
    return slots;
}

// The `limit` highest counts of `counts`, highest first, fewer when fewer
// counts are not zero.
std::vector<std::uint32_t> highest_counts(const kept_scratch<std::uint32_t>& counts, std::size_t limit)
{
    std::vector<std::uint32_t> top;
    top.reserve(limit + 1);
    std::uint32_t floor = 0;
    for (const auto c : counts) {
        if (c <= floor) {
            continue;
        }
        top.insert(std::upper_bound(top.begin(), top.end(), c, std::greater<>()), c);
        if (top.size() > limit) {
            top.pop_back();
        }
        if (top.size() == limit) {
            floor = top.back();
        }
    }
    return top;
}

// Adds one to the count at the offset of each key. Counts of a range wider
// than a core's cache would miss it on nearly every key: their keys are
// then first placed by the block of counts their offset falls in, and each
// block counted in turn while it stays in the cache.
template <typename OffsetOf>
void count_offsets(const std::uint64_t* keys, std::size_t count, OffsetOf offset_of,
                   kept_scratch<std::uint32_t>& counts)
{
    if (counts.size() <= cached_counts) {
        for (std::size_t i = 0; i < count; ++i) {
            ++counts[offset_of(keys[i])];
        }
        return;
    }
    const std::size_t blocks = (counts.size() >> counts_block_bits) + 1;
    std::vector<std::size_t> starts(blocks + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        ++starts[(offset_of(keys[i]) >> counts_block_bits) + 1];
    }
    for (std::size_t b = 0; b < blocks; ++b) {
        starts[b + 1] += starts[b];
    }
    kept_scratch<std::uint32_t> placed;
    placed.resize_for_overwrite(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto offset = offset_of(keys[i]);
        placed[starts[offset >> counts_block_bits]++] = static_cast<std::uint32_t>(offset);
    }
    for (const auto offset : placed) {
        ++counts[offset];
    }
}

} // namespace

// With a count per key, the groups worth visiting are found without
// keeping a first position per key: the `limit`-th highest count is the
// least a visited group has; all groups above it are visited, and of those
// at it the first seen, found by walking the table's groups in the order
// they were first seen and then the list, which every table group precedes.
template <typename KeyOf>
template <typename Visit>
bool key_counts<KeyOf>::count_in_range(std::size_t limit, Visit& visit) const
{
    std::uint64_t least = least_listed_;
    std::uint64_t most = most_listed_;
    std::uint64_t total = listed_.size();
    for (const auto& g : slots_) {
        if (g.count != 0) {
            const auto at = KeyOf::order(g.key);
            least = std::min(least, at);
            most = std::max(most, at);
            total += g.count;
        }
    }
    const std::uint64_t keys = used_ + listed_.size();
    const auto range = most - least;
    if (total >= std::numeric_limits<std::uint32_t>::max() || range >= widest_counted_range ||
        range >= std::max(keys * range_per_value, least_counted_range)) {
        return false;
    }
    kept_scratch<std::uint32_t> counts;
    counts.assign_zeros(static_cast<std::size_t>(range + 1));
    const auto offset_of = [least](std::uint64_t key) { return static_cast<std::size_t>(KeyOf::order(key) - least); };
    for (const auto& g : slots_) {
        if (g.count != 0) {
            counts[offset_of(g.key)] += static_cast<std::uint32_t>(g.count);
        }
    }
    count_offsets(listed_keys(), listed_.size(), offset_of, counts);
    const auto top = highest_counts(counts, limit);
    if (top.empty()) {
        return true;
    }
    // With fewer groups than the limit, every one is visited.
    const std::uint32_t least_visited = top.size() < limit ? 1 : top.back();
    const auto above = static_cast<std::size_t>(
        std::count_if(top.begin(), top.end(), [least_visited](std::uint32_t c) { return c > least_visited; }));
    const auto at_least = limit - above;
    std::size_t seen_above = 0;
    std::size_t seen_at_least = 0;
    // Visits a group whose count is at least the least visited one, once:
    // its count is cleared so that later values of its key pass by.
    const auto take = [&](const counted_group& g) {
        auto& c = counts[offset_of(g.key)];
        if (c < least_visited) {
            return false;
        }
        visit(counted_group{g.key, c, g.first, g.value});
        ++(c > least_visited ? seen_above : seen_at_least);
        c = 0;
        return seen_above == above && seen_at_least >= at_least;
    };
    std::vector<counted_group> early;
    for (const auto& g : slots_) {
        if (g.count != 0 && counts[offset_of(g.key)] >= least_visited) {
            early.push_back(g);
        }
    }
    std::sort(early.begin(), early.end(),
              [](const counted_group& a, const counted_group& b) { return a.first < b.first; });
    for (const auto& g : early) {
        if (take(g)) {
            return true;
        }
    }
    const auto* listed_keys = this->listed_keys();
    for (std::size_t i = 0; i < listed_.size(); ++i) {
        if (take({listed_keys[i], 1, listed_position(i), listed_[i]})) {
            return true;
        }
    }
    return true;
}

// Counts the groups of a full table together with the values listed after
// it and calls `visit` with one group per key: the counts summed, the first
// position with its value. Both are first placed by the top bits of their
// key's hash, the table's groups before the list, keeping the list's order,
// so that each partition is counted in a small table of its own in which
// the first entry placed of a key is the one first seen.
template <typename KeyOf>
template <typename Visit>
void key_counts<KeyOf>::count_partitioned(Visit& visit) const
{
    const auto total = used_ + listed_.size();
    int bits = 0;
    while (bits < 24 && (total >> bits) > partition_values) {
        ++bits;
    }
    const auto partition_of = [bits](std::uint64_t key) {
        return bits == 0 ? std::size_t{0} : static_cast<std::size_t>(fmix64(key) >> (64 - bits));
    };
    const std::size_t partitions = std::size_t{1} << bits;
    std::vector<std::size_t> starts(partitions + 1, 0);
    for (const auto& g : slots_) {
        if (g.count != 0) {
            ++starts[partition_of(g.key) + 1];
        }
    }
    const auto* listed_keys = this->listed_keys();
    for (std::size_t i = 0; i < listed_.size(); ++i) {
        ++starts[partition_of(listed_keys[i]) + 1];
    }
    std::size_t largest = 0;
    for (std::size_t p = 0; p < partitions; ++p) {
        largest = std::max(largest, starts[p + 1]);
        starts[p + 1] += starts[p];
    }
    kept_scratch<counted_group> placed;
    placed.resize_for_overwrite(total);
    {
        std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
        for (const auto& g : slots_) {
            if (g.count != 0) {
                placed[next[partition_of(g.key)]++] = g;
            }
        }
        for (std::size_t i = 0; i < listed_.size(); ++i) {
            const auto key = listed_keys[i];
            placed[next[partition_of(key)]++] = {key, 1, listed_position(i), listed_[i]};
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

template <typename KeyOf>
void key_counts<KeyOf>::add(std::uint64_t value, std::uint64_t position)
{
    if (full_) {
        list(value, position);
        return;
    }
    const auto key = KeyOf{}(value);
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
                const auto room = static_cast<std::size_t>(std::min(coming, largest_reservation));
                listed_.reserve(room);
                if constexpr (!KeyOf::is_bits) {
                    listed_keys_.reserve(room);
                }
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
template <typename T, typename BitsOf>
void key_counts<KeyOf>::add_run(const T* values, std::size_t count, std::uint64_t position, BitsOf bits_of)
{
    std::size_t i = 0;
    const KeyOf key_of;
    while (i < count && !full_) {
        // Values of keys already in the table are counted here, in a loop
        // that keeps the table in registers; a new key goes through add,
        // which may grow the table or find it full.
        auto* const slots = slots_.data();
        const auto mask = slots_.size() - 1;
        for (; i < count && slots != nullptr; ++i) {
            const auto bits = bits_of(values[i]);
            const auto key = key_of(bits);
            auto at = static_cast<std::size_t>(fmix64(key)) & mask;
            while (slots[at].count != 0 && slots[at].key != key) {
                at = (at + 1) & mask;
            }
            if (slots[at].count == 0) {
                break;
            }
            ++slots[at].count;
        }
        if (i < count) {
            add(bits_of(values[i]), position + i);
            ++i;
        }
    }
    if (i == count) {
        return;
    }
    if (listed_.empty()) {
        listed_from_ = position + i;
    }
    if (!listed_positions_.empty() || position + i != listed_from_ + listed_.size()) {
        for (; i < count; ++i) {
            list(bits_of(values[i]), position + i);
        }
        return;
    }
    // The rest is listed in one loop that keeps the range in registers.
    const auto rest = count - i;
    auto* const bits_out = listed_.room_for(rest);
    std::uint64_t* keys_out = nullptr;
    if constexpr (!KeyOf::is_bits) {
        keys_out = listed_keys_.room_for(rest);
    }
    auto least = least_listed_;
    auto most = most_listed_;
    for (std::size_t k = 0; k < rest; ++k) {
        const auto bits = bits_of(values[i + k]);
        const auto key = key_of(bits);
        bits_out[k] = bits;
        if constexpr (!KeyOf::is_bits) {
            keys_out[k] = key;
        }
        const auto at = KeyOf::order(key);
        least = std::min(least, at);
        most = std::max(most, at);
    }
    listed_.grown(rest);
    if constexpr (!KeyOf::is_bits) {
        listed_keys_.grown(rest);
    }
    least_listed_ = least;
    most_listed_ = most;
}

template <typename KeyOf>
void key_counts<KeyOf>::list(std::uint64_t value, std::uint64_t position)
{
    if (listed_.empty()) {
        listed_from_ = position;
    }
    if (listed_positions_.empty() && position != listed_from_ + listed_.size()) {
        // A value of another kind came between: from here on every position
        // is kept.
        listed_positions_.reserve(listed_.size() + 1);
        for (std::size_t i = 0; i < listed_.size(); ++i) {
            listed_positions_.push_back(listed_from_ + i);
        }
    }
    if (!listed_positions_.empty()) {
        listed_positions_.push_back(position);
    }
    const auto key = KeyOf{}(value);
    if constexpr (!KeyOf::is_bits) {
        listed_keys_.push_back(key);
    }
    const auto at = KeyOf::order(key);
    least_listed_ = std::min(least_listed_, at);
    most_listed_ = std::max(most_listed_, at);
    listed_.push_back(value);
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
void key_counts<KeyOf>::for_each_candidate(std::size_t limit, Visit&& visit) const
{
    if (limit == 0) {
        return;
    }
    if (listed_.empty()) {
        for (const auto& slot : slots_) {
            if (slot.count != 0) {
                visit(slot);
            }
        }
        return;
    }
    if (!count_in_range(limit, visit)) {
        count_partitioned(visit);
    }
}

template class key_counts<bits_key>;
template class key_counts<signed_key>;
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

template <typename T>
void value_counter::add_signed_run(const T* values, std::size_t count)
{
    signed_.add_run(values, count, seen_, [](T v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); });
    seen_ += count;
}

template <typename T>
void value_counter::add_unsigned_run(const T* values, std::size_t count)
{
    unsigned_.add_run(values, count, seen_, [](T v) { return static_cast<std::uint64_t>(v); });
    seen_ += count;
}

template <typename T>
void value_counter::add_floating_run(const T* values, std::size_t count)
{
    const auto bits_of = [](T v) { return std::bit_cast<std::uint64_t>(static_cast<double>(v)); };
    std::size_t i = 0;
    while (i < count) {
        auto end = i;
        while (end < count && std::fabs(static_cast<double>(values[end])) < largest_fixed_text) {
            ++end;
        }
        if (end > i) {
            floating_.add_run(values + i, end - i, seen_ + i, bits_of);
        }
        if (end < count) {
            wide_floating_.add(bits_of(values[end]), seen_ + end);
            ++end;
        }
        i = end;
    }
    seen_ += count;
}

template void value_counter::add_signed_run(const std::int8_t*, std::size_t);
template void value_counter::add_signed_run(const std::int16_t*, std::size_t);
template void value_counter::add_signed_run(const std::int32_t*, std::size_t);
template void value_counter::add_signed_run(const std::int64_t*, std::size_t);
template void value_counter::add_unsigned_run(const std::uint8_t*, std::size_t);
template void value_counter::add_unsigned_run(const std::uint16_t*, std::size_t);
template void value_counter::add_unsigned_run(const std::uint32_t*, std::size_t);
template void value_counter::add_unsigned_run(const std::uint64_t*, std::size_t);
template void value_counter::add_floating_run(const float*, std::size_t);
template void value_counter::add_floating_run(const double*, std::size_t);

namespace {

// A hash of a text's bytes for the table of texts: each 64-bit word (a
// short tail padded with zeros) mixed into the running value in turn, so
// that the order of the words counts, then finalised.
std::uint64_t table_hash(std::string_view text) noexcept
{
    constexpr std::uint64_t odd = 0x9e3779b97f4a7c15ULL;
    std::uint64_t h = (text.size() + 1) * odd;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        h = std::rotl((h ^ full_word(bytes + at)) * odd, 29);
    }
    if (at < text.size()) {
        h = std::rotl((h ^ tail_word(bytes + at, text.size() - at)) * odd, 29);
    }
    return fmix64(h);
}

// Whether the `size` bytes at `a` and at `b` are equal; a text of one word
// is compared as a word, without a call.
bool same_bytes(const char* a, const char* b, std::size_t size) noexcept
{
    if (size <= 8) {
        return size == 8 ? full_word(reinterpret_cast<const std::uint8_t*>(a)) ==
                               full_word(reinterpret_cast<const std::uint8_t*>(b))
                         : tail_word(reinterpret_cast<const std::uint8_t*>(a), size) ==
                               tail_word(reinterpret_cast<const std::uint8_t*>(b), size);
    }
    return std::memcmp(a, b, size) == 0;
}

} // namespace

void text_counts::add(std::string_view text, std::uint64_t position)
{
    add_counted(text, 1, position);
}

void text_counts::add_counted(std::string_view text, std::uint64_t count, std::uint64_t first)
{
    if ((used_ + 1) * 4 > slots_.size() * 3) {
        grow();
    }
    const auto hash = table_hash(text);
    const auto mask = slots_.size() - 1;
    for (auto at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
        auto& s = slots_[at];
        if (s.count == 0) {
            s = {hash, count, first, bytes_.size(), text.size()};
            bytes_.append(text);
            ++used_;
            return;
        }
        if (s.hash == hash && s.size == text.size() && same_bytes(bytes_.data() + s.at, text.data(), s.size)) {
            s.count += count;
            return;
        }
    }
}

void text_counts::grow()
{
    std::vector<slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), slot{});
    const auto mask = slots_.size() - 1;
    for (const auto& s : old) {
        if (s.count == 0) {
            continue;
        }
        auto at = static_cast<std::size_t>(s.hash) & mask;
        while (slots_[at].count != 0) {
            at = (at + 1) & mask;
        }
        slots_[at] = s;
    }
}

void value_counter::add_text(std::string_view value)
{
    texts_.add(value, seen_++);
}

void value_counter::append_texts(const value_counter& later)
{
    later.texts_.for_each([&](std::string_view text, std::uint64_t count, std::uint64_t first) {
        texts_.add_counted(text, count, seen_ + first);
    });
    seen_ += later.seen_;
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
    signed_.for_each_candidate(limit, [&](const counted_group& e) {
        offer({candidate::kind::signed_integer, e.value, {}, e.count, e.first});
    });
    unsigned_.for_each_candidate(limit, [&](const counted_group& e) {
        offer({candidate::kind::unsigned_integer, e.value, {}, e.count, e.first});
    });
    floating_.for_each_candidate(limit, [&](const counted_group& e) {
        offer({candidate::kind::floating, e.value, {}, e.count, e.first});
    });
    wide_floating_.for_each_candidate(limit, [&](const counted_group& e) {
        offer({candidate::kind::floating, e.value, {}, e.count, e.first});
    });
    texts_.for_each([&](std::string_view text, std::uint64_t count, std::uint64_t first) {
        offer({candidate::kind::text, 0, text, count, first});
    });
    for (int b = 0; b < 2; ++b) {
        if (bool_counts_[b] != 0) {
            offer({candidate::kind::boolean, static_cast<std::uint64_t>(b), {}, bool_counts_[b], bool_first_[b]});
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
