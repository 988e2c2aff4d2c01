#include "morvenic_core/sliced_counts.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>

#include "async/parallel_for.hpp"
#include "async/promise.hpp"
#include "async/queue.hpp"
#include "morvenic_core/fixed_text_keys.hpp"
#include "morvenic_core/hash_mix.hpp"
#include "morvenic_core/kept_scratch.hpp"
#include "morvenic_core/value_counter.hpp"

namespace morvenic_core {

namespace {

// Fewer values are counted faster on one thread than shared out.
constexpr std::uint64_t least_values = std::uint64_t{1} << 17;
constexpr std::uint64_t least_slice_values = std::uint64_t{1} << 16;
// Scratch for more than this many values is not taken: the caller's own
// counting lists them in memory kept between commits, within its bound.
constexpr std::uint64_t most_values = std::uint64_t{1} << 22;
// More slices would take memory bandwidth from the chunk writer, which
// writes the same column at the same time.
constexpr std::size_t most_slices = 4;
// A narrow range is counted in parts of it, at most twice as many as the
// slices.
constexpr std::size_t most_parts = 2 * most_slices;
// Each slice counts its values in a table that stays in a core's cache up to
// this many distinct keys; past that the values are placed by partition.
constexpr std::size_t slice_table_keys = 2048;
constexpr std::size_t slice_table_slots = 4096;
// A partition holds about this many values, so that its table stays in a
// core's nearest cache.
constexpr std::uint64_t partition_values = 1024;
constexpr std::size_t first_partition_slots = std::size_t{1} << 16;
// The first pass takes the values this many at a time, their keys kept on
// the stack between its steps.
constexpr std::size_t block_values = 256;
// Keys that the first few thousand values hold only a few of, lying close
// together, are counted by a count per key in a window around them: no hash
// and no probe per value. The window is a few times as wide as they lie
// apart, so that later keys near them fall in it too, and small enough to
// stay in a core's cache with the position each key was first seen at.
constexpr std::uint64_t sampled_values = 4096;
constexpr std::size_t few_sampled_keys = 256;
constexpr std::uint64_t least_window = 1024;
constexpr std::uint64_t widest_window = 16384;
// Keys that overflow the slices' tables are counted by a count per key over
// their whole range when it is at most this many times the values (or this
// wide, for few values), so that the counts take at most 16 bytes a value.
constexpr std::uint64_t range_per_value = 4;
constexpr std::uint64_t least_counted_range = std::uint64_t{1} << 16;
// A range counted so is narrower than 2^32: the low 32 bits of a key's order
// give its offset in the range.
static_assert(most_values * range_per_value < (std::uint64_t{1} << 32));

// A group of equal keys: its count and the position it was first seen at
// (both below 2^32, as the values counted are).
struct group {
    std::uint64_t key;
    std::uint32_t count;
    std::uint32_t first;
};
static_assert(sizeof(group) == 16);
static_assert(most_values < (std::uint64_t{1} << 32));

struct placed_key {
    std::uint64_t key;
    std::uint64_t position;
};

// The key a value is counted under and whether the value can be counted
// here at all.
template <typename T>
struct key_rule {
    static bool countable(T) noexcept { return true; }
    static std::uint64_t key(T value) noexcept
    {
        if constexpr (std::is_signed_v<T>) {
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
        } else {
            return static_cast<std::uint64_t>(value);
        }
    }
    static most_common_value::value_type value(T value) noexcept
    {
        if constexpr (std::is_signed_v<T>) {
            return static_cast<std::int64_t>(value);
        } else {
            return static_cast<std::uint64_t>(value);
        }
    }
    static std::uint64_t sketch_hash(T value) noexcept { return integer_hash(value); }
    // Equal keys are equal values: the sketch takes each key once, not
    // each value.
    static constexpr bool sketch_by_key = true;
    static std::uint64_t sketch_hash_of_key(std::uint64_t key) noexcept
    {
        if constexpr (std::is_signed_v<T>) {
            return integer_hash(static_cast<T>(static_cast<std::int64_t>(key)));
        } else {
            return integer_hash(static_cast<T>(key));
        }
    }
    // Keys in the order of their values, and back.
    static std::uint64_t order(std::uint64_t key) noexcept
    {
        return std::is_signed_v<T> ? key ^ (std::uint64_t{1} << 63) : key;
    }
    static std::uint64_t key_of_order(std::uint64_t order) noexcept { return key_rule::order(order); }
};

// Floating values: by the "%f" text they print, which only values below
// 2^43 in magnitude can share; NaN and larger values are left to the
// caller's counting.
template <typename T>
    requires std::is_floating_point_v<T>
struct key_rule<T> {
    static bool countable(T value) noexcept { return std::fabs(static_cast<double>(value)) < 8796093022208.0; }
    static std::uint64_t key(T value) noexcept
    {
        return fixed_text_key{}(std::bit_cast<std::uint64_t>(static_cast<double>(value)));
    }
    static most_common_value::value_type value(T value) noexcept { return static_cast<double>(value); }
    static std::uint64_t sketch_hash(T value) noexcept { return float_hash(value); }
    // Values that print alike hash apart: the sketch takes every value.
    static constexpr bool sketch_by_key = false;
    static std::uint64_t sketch_hash_of_key(std::uint64_t) noexcept { return 0; }
    static std::uint64_t order(std::uint64_t key) noexcept { return fixed_text_key::order(key); }
    static std::uint64_t key_of_order(std::uint64_t order) noexcept
    {
        constexpr std::uint64_t sign = std::uint64_t{1} << 63;
        return order >= sign ? order - sign : sign | ((sign - 1) - order);
    }
};

// The keys counted by a count per key: those whose order lies in
// [low, low + width). A width of 0 counts none so.
struct key_window {
    std::uint64_t low = 0;
    std::uint64_t width = 0;

    [[nodiscard]] bool holds(std::uint64_t order) const noexcept { return order - low < width; }
};

// Whether group a goes before group b: the higher count, then the one first
// seen.
bool before(const group& a, const group& b) noexcept
{
    return a.count != b.count ? a.count > b.count : a.first < b.first;
}

// The `limit` best groups offered, best first.
class best_groups {
public:
    explicit best_groups(std::size_t limit) : limit_(limit) { best_.reserve(limit + 1); }

    // Once `limit` are kept, most groups fall short of the last one's count
    // and are passed over here, without a call.
    void offer(const group& g)
    {
        if (g.count > floor_ || (g.count == floor_ && g.first < floor_first_)) {
            consider(g);
        }
    }

    [[nodiscard]] const std::vector<group>& groups() const noexcept { return best_; }

private:
    [[gnu::noinline]] void consider(const group& g)
    {
        if (best_.size() == limit_ && (limit_ == 0 || !before(g, best_.back()))) {
            return;
        }
        best_.insert(std::upper_bound(best_.begin(), best_.end(), g, before), g);
        if (best_.size() > limit_) {
            best_.pop_back();
        }
        if (best_.size() == limit_ && limit_ != 0) {
            floor_ = best_.back().count;
            floor_first_ = best_.back().first;
        }
    }

    std::size_t limit_;
    std::vector<group> best_;
    // The last group kept once `limit` are: a group after it in the order
    // cannot be kept. Until then every group passes.
    std::uint32_t floor_ = 0;
    std::uint32_t floor_first_ = ~std::uint32_t{0};
};

// An open-addressing table of groups, first seen first inserted. Its slots
// hold places in a list of the groups in the order they came, so that the
// groups are visited without a branch on every free slot.
class group_table {
public:
    void reset(std::size_t slots)
    {
        if (slots_.size() < slots) {
            slots_.resize(slots);
        }
        mask_ = slots - 1;
        std::fill_n(slots_.begin(), slots, 0U);
        groups_.clear();
    }

    // Counts `count` occurrences of `key` first seen at `first`, its hash
    // `hash`; false, counting nothing, when the key is new and the table
    // holds `most` keys.
    bool add(std::uint64_t key, std::uint64_t hash, std::uint32_t count, std::uint32_t first, std::size_t most)
    {
        for (auto at = static_cast<std::size_t>(hash) & mask_;; at = (at + 1) & mask_) {
            const auto place = slots_[at];
            if (place == 0) {
                if (groups_.size() == most) {
                    return false;
                }
                groups_.push_back({key, count, first});
                slots_[at] = static_cast<std::uint32_t>(groups_.size());
                return true;
            }
            auto& g = groups_[place - 1];
            if (g.key == key) {
                g.count += count;
                return true;
            }
        }
    }

    // Doubles the slots once three quarters are used.
    void make_room()
    {
        const auto slots = mask_ + 1;
        if ((groups_.size() + 1) * 4 <= slots * 3) {
            return;
        }
        if (slots_.size() < slots * 2) {
            slots_.resize(slots * 2);
        }
        mask_ = slots * 2 - 1;
        std::fill_n(slots_.begin(), slots * 2, 0U);
        for (std::size_t k = 0; k < groups_.size(); ++k) {
            auto at = static_cast<std::size_t>(fmix64(groups_[k].key)) & mask_;
            while (slots_[at] != 0) {
                at = (at + 1) & mask_;
            }
            slots_[at] = static_cast<std::uint32_t>(k + 1);
        }
    }

    template <typename Visit>
    void for_each(Visit&& visit) const
    {
        for (const auto& g : groups_) {
            visit(g);
        }
    }

    [[nodiscard]] std::size_t used() const noexcept { return groups_.size(); }

private:
    // 0 marks a free slot, else one past the group's place.
    std::vector<std::uint32_t> slots_;
    std::size_t mask_ = 0;
    std::vector<group> groups_;
};

// One slice of the positions and what its first pass found.
struct slice {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    hll_registers sketch;
    group_table table;
    bool overflowed = false;
    bool uncountable = false;
    // The least and most order of the slice's keys.
    std::uint64_t least_order = ~std::uint64_t{0};
    std::uint64_t most_order = 0;
    // Per key of the window: its count in the slice and where the slice
    // first saw it; the keys counted so.
    std::vector<std::uint32_t> window_counts;
    std::vector<std::uint32_t> window_first;
    std::size_t window_keys = 0;
    // Values per partition, then where the slice's values of each
    // partition are placed; counted only when the values are placed by
    // partition.
    std::vector<std::uint64_t> partition_counts;
    // A bit per order of [least_order, most_order], set for each key the
    // slice holds, when that range is narrow enough to be counted by a
    // count per key; and whether the slice holds a key twice, where the
    // marking stopped.
    kept_scratch<std::uint64_t> marks;
    bool marked = false;
    bool repeated = false;
};

// The values of positions [begin, end) of the runs, with their positions.
template <typename T, typename Visit>
void for_each_position(const value_runs<T>& runs, const std::vector<std::uint64_t>& run_starts, std::uint64_t begin,
                       std::uint64_t end, Visit&& visit)
{
    auto r = static_cast<std::size_t>(std::upper_bound(run_starts.begin(), run_starts.end(), begin) -
                                      run_starts.begin() - 1);
    for (auto position = begin; position < end; ++r) {
        const auto& run = runs[r];
        const auto from = position - run_starts[r];
        const auto to = std::min<std::uint64_t>(run.size(), end - run_starts[r]);
        const T* values = run.data();
        for (auto k = from; k < to; ++k) {
            if (!visit(values[k], run_starts[r] + k)) {
                return;
            }
        }
        position = run_starts[r] + to;
    }
}

template <typename Part>
void run_parts(std::size_t parts, Part&& part)
{
    // The loop's state may outlive this call in parts still queued, but those
    // find no index left and never call the body.
    async::to_std_future(async::parallel_for(0, static_cast<std::int64_t>(parts), [&part](std::int64_t i) {
        part(static_cast<std::size_t>(i));
    })).get();
}

template <typename T>
class slice_counter {
public:
    slice_counter(const value_runs<T>& runs, std::size_t slices, std::size_t limit, key_window window)
        : runs_(runs)
        , limit_(limit)
        , window_(window)
    {
        std::uint64_t total = 0;
        run_starts_.reserve(runs.size() + 1);
        for (const auto& run : runs) {
            run_starts_.push_back(total);
            total += run.size();
        }
        run_starts_.push_back(total);
        total_ = total;
        while (partition_bits_ < 24 && (total >> partition_bits_) > partition_values) {
            ++partition_bits_;
        }
        low_orders_.resize_for_overwrite(static_cast<std::size_t>(total));
        slices_.resize(slices);
        for (std::size_t s = 0; s < slices; ++s) {
            slices_[s].begin = total * s / slices;
            slices_[s].end = total * (s + 1) / slices;
        }
    }

    std::optional<sliced_counts> count(const std::function<void()>& alongside)
    {
        // Part 0 runs `alongside`, the others a slice each.
        run_parts(slices_.size() + 1, [&](std::size_t i) {
            if (i == 0) {
                alongside();
            } else {
                first_pass(slices_[i - 1]);
            }
        });
        sliced_counts out;
        for (const auto& s : slices_) {
            if (s.uncountable) {
                return std::nullopt;
            }
            out.sketch.join(s.sketch);
        }
        const bool fits = std::none_of(slices_.begin(), slices_.end(), [](const slice& s) { return s.overflowed; });
        const auto best = fits ? join_tables() : count_overflowed();
        out.most_common.reserve(best.size());
        for (const auto& g : best) {
            out.most_common.push_back({key_rule<T>::value(value_at(g.first)), g.count});
        }
        return out;
    }

private:
    [[nodiscard]] std::size_t partition_of(std::uint64_t hash) const noexcept
    {
        return partition_bits_ == 0 ? 0 : static_cast<std::size_t>(hash >> (64 - partition_bits_));
    }

    [[nodiscard]] T value_at(std::uint64_t position) const noexcept
    {
        const auto r = static_cast<std::size_t>(std::upper_bound(run_starts_.begin(), run_starts_.end(), position) -
                                                run_starts_.begin() - 1);
        return runs_[r][position - run_starts_[r]];
    }

    // The sketch, the slice's table while its keys fit and the low bits of
    // each value's order.
    void first_pass(slice& s)
    {
        s.table.reset(slice_table_slots);
        s.window_counts.assign(static_cast<std::size_t>(window_.width), 0);
        s.window_first.assign(static_cast<std::size_t>(window_.width), 0);
        if constexpr (std::is_floating_point_v<T>) {
            first_pass_by_block(s);
        } else {
            first_pass_by_value(s);
        }
        for_each_window_group(s, [&](const group& g) {
            ++s.window_keys;
            if constexpr (key_rule<T>::sketch_by_key) {
                s.sketch.add(key_rule<T>::sketch_hash_of_key(g.key));
            }
        });
        // A slice whose keys all fitted its table is counted from the
        // tables joined, which never read its marks; nor are they read when
        // any slice is left unmarked, so only an overflowed slice marks.
        if (!s.uncountable && s.overflowed) {
            mark_keys(s);
        }
    }

    // Whether keys spread over `range` orders past the least are counted by
    // a count per key once the slices' tables overflow.
    [[nodiscard]] bool counted_in_range(std::uint64_t range) const noexcept
    {
        return range < std::max(total_ * range_per_value, least_counted_range);
    }

    // Marks the slice's keys in a bitmap of its own range while that is
    // narrow, stopping at the first key marked already: over a range this
    // narrow most keys are each held once (distinct ids, distinct
    // measurements), which the bitmaps of the slices joined tell without
    // a count. Done here, while the slice's orders are still in its core's
    // cache and beside the running sum, rather than in a round of its own.
    void mark_keys(slice& s)
    {
        const auto range = s.most_order - s.least_order;
        if (s.least_order > s.most_order || !counted_in_range(range)) {
            return;
        }
        const auto words = static_cast<std::size_t>(range / 64 + 1);
        s.marks.assign_zeros(words);
        auto* const bits = s.marks.data();
        const auto* const low_orders = low_orders_.data();
        // Exact in 32 bits, as the range is narrower than 2^32.
        const auto low_least = static_cast<std::uint32_t>(s.least_order);
        for (auto k = s.begin; k < s.end; ++k) {
            const std::uint32_t offset = low_orders[k] - low_least;
            const auto bit = std::uint64_t{1} << (offset & 63);
            auto& word = bits[offset >> 6];
            if ((word & bit) != 0) {
                s.repeated = true;
                break;
            }
            word |= bit;
        }
        s.marked = true;
    }

    // Integers, whose key is their value: one loop over the values.
    void first_pass_by_value(slice& s)
    {
        auto* const low_orders = low_orders_.data();
        auto* const window_counts = s.window_counts.data();
        auto* const window_first = s.window_first.data();
        const auto window = window_;
        auto least = s.least_order;
        auto most = s.most_order;
        for_each_position(runs_, run_starts_, s.begin, s.end, [&](T value, std::uint64_t position) {
            const auto key = key_rule<T>::key(value);
            const auto order = key_rule<T>::order(key);
            low_orders[position] = static_cast<std::uint32_t>(order);
            least = std::min(least, order);
            most = std::max(most, order);
            if (window.holds(order)) {
                const auto at = static_cast<std::size_t>(order - window.low);
                if (window_counts[at]++ == 0) {
                    window_first[at] = static_cast<std::uint32_t>(position);
                }
                return true;
            }
            s.sketch.add(key_rule<T>::sketch_hash(value));
            if (!s.overflowed) {
                s.overflowed =
                    !s.table.add(key, fmix64(key), 1, static_cast<std::uint32_t>(position), slice_table_keys);
            }
            return true;
        });
        s.least_order = least;
        s.most_order = most;
    }

    // Floating values, whose keys take most of the work: a block of values
    // at a time, first the keys and orders of the block (several at once),
    // then its sketch, which takes every value, then its counts in the
    // window or the table, the last only while either can take a value.
    void first_pass_by_block(slice& s)
    {
        auto* const low_orders = low_orders_.data();
        auto* const window_counts = s.window_counts.data();
        auto* const window_first = s.window_first.data();
        const auto window = window_;
        order_bounds bounds{s.least_order, s.most_order};
        std::array<std::uint64_t, block_values> keys;
        for_each_block(s.begin, s.end, [&](const T* values, std::size_t count, std::uint64_t position) {
            if (!fixed_text_keys(values, count, keys.data(), low_orders + position, bounds)) {
                s.uncountable = true;
                return false;
            }
            for (std::size_t k = 0; k < count; ++k) {
                s.sketch.add(key_rule<T>::sketch_hash(values[k]));
            }
            if (window.width == 0 && s.overflowed) {
                return true;
            }
            for (std::size_t k = 0; k < count; ++k) {
                const auto key = keys[k];
                const auto order = key_rule<T>::order(key);
                if (window.holds(order)) {
                    const auto at = static_cast<std::size_t>(order - window.low);
                    if (window_counts[at]++ == 0) {
                        window_first[at] = static_cast<std::uint32_t>(position + k);
                    }
                } else if (!s.overflowed) {
                    s.overflowed =
                        !s.table.add(key, fmix64(key), 1, static_cast<std::uint32_t>(position + k), slice_table_keys);
                }
            }
            return true;
        });
        s.least_order = bounds.least;
        s.most_order = bounds.most;
    }

    // Calls `visit(values, count, position)` with blocks of at most
    // `block_values` values of positions [begin, end), in order, each within
    // one run; stops when it returns false.
    template <typename Visit>
    void for_each_block(std::uint64_t begin, std::uint64_t end, Visit&& visit) const
    {
        auto r = static_cast<std::size_t>(std::upper_bound(run_starts_.begin(), run_starts_.end(), begin) -
                                          run_starts_.begin() - 1);
        for (auto position = begin; position < end; ++r) {
            const auto& run = runs_[r];
            const auto to = std::min<std::uint64_t>(run.size(), end - run_starts_[r]);
            for (auto from = position - run_starts_[r]; from < to; from += block_values) {
                const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(block_values, to - from));
                if (!visit(run.data() + from, count, run_starts_[r] + from)) {
                    return;
                }
            }
            position = run_starts_[r] + to;
        }
    }

    // The groups the slice counted in the window, by key.
    template <typename Visit>
    void for_each_window_group(const slice& s, Visit&& visit) const
    {
        for (std::size_t at = 0; at < s.window_counts.size(); ++at) {
            if (s.window_counts[at] != 0) {
                visit(group{key_rule<T>::key_of_order(window_.low + at), s.window_counts[at], s.window_first[at]});
            }
        }
    }

    // Every slice's keys fit its table: the tables are joined, slices in
    // order, so that a key's first position is that of its first slice.
    std::vector<group> join_tables() const
    {
        group_table joined;
        std::size_t keys = 0;
        for (const auto& s : slices_) {
            keys += s.table.used() + s.window_keys;
        }
        std::size_t slots = 64;
        while (slots < keys * 2) {
            slots *= 2;
        }
        joined.reset(slots);
        const auto join = [&](const group& g) { joined.add(g.key, fmix64(g.key), g.count, g.first, slots); };
        for (const auto& s : slices_) {
            for_each_window_group(s, join);
            s.table.for_each(join);
        }
        best_groups best(limit_);
        joined.for_each([&](const group& g) { best.offer(g); });
        return best.groups();
    }

    // Some slice's keys overflowed its table: every value is counted again,
    // by a count per key where their range is narrow enough, else by
    // partition.
    std::vector<group> count_overflowed()
    {
        std::uint64_t least = ~std::uint64_t{0};
        std::uint64_t most = 0;
        for (const auto& s : slices_) {
            least = std::min(least, s.least_order);
            most = std::max(most, s.most_order);
        }
        const auto range = most - least;
        if (counted_in_range(range)) {
            return count_in_range(least, static_cast<std::size_t>(range) + 1);
        }
        release_marks();
        run_parts(slices_.size(), [&](std::size_t i) { count_by_partition(slices_[i]); });
        return count_partitioned();
    }

    // The slices' marks are read no more: their scratch goes back before
    // the counts take theirs, so that the two are never held at once.
    void release_marks() noexcept
    {
        for (auto& s : slices_) {
            s.marks = {};
        }
    }

    // Counts every key at its order's offset from `least`, kept in its low
    // 32 bits by the first pass: each slice's worker places its offsets by
    // the part of the range they fall in, then each part's worker counts
    // the offsets placed in it, in counts that stay in its core's cache;
    // then the highest counts are found and the values walked from the
    // first on until the first position of each key kept is seen.
    std::vector<group> count_in_range(std::uint64_t least, std::size_t width)
    {
        if (auto first = first_when_distinct(least, width)) {
            return std::move(*first);
        }
        release_marks();
        const auto slices = slices_.size();
        // Parts of 2^shift offsets, more than the slices and at most twice
        // as many, which the workers take as they come free.
        int shift = 0;
        while (((width - 1) >> shift) >= 2 * slices) {
            ++shift;
        }
        const auto parts = static_cast<std::size_t>(((width - 1) >> shift) + 1);
        kept_scratch<std::uint32_t> counts;
        counts.resize_for_overwrite(width);
        auto* const shared = counts.data();
        const auto* const low_orders = low_orders_.data();
        // Exact in 32 bits, as the range is narrower than 2^32.
        const auto low_least = static_cast<std::uint32_t>(least);
        // Where each slice's offsets of each part go: parts one after the
        // other, each holding the slices' offsets in slice order.
        std::vector<std::uint64_t> next(slices * parts, 0);
        run_parts(slices, [&, low_least, shift](std::size_t i) {
            // Kept here rather than in `next`, which the compiler would
            // reload at every value.
            std::array<std::uint64_t, most_parts> placed{};
            const auto end = slices_[i].end;
            for (auto k = slices_[i].begin; k < end; ++k) {
                ++placed[(low_orders[k] - low_least) >> shift];
            }
            std::copy_n(placed.begin(), parts, next.begin() + static_cast<std::ptrdiff_t>(i * parts));
        });
        std::vector<std::uint64_t> part_starts(parts + 1, 0);
        std::uint64_t at = 0;
        for (std::size_t p = 0; p < parts; ++p) {
            part_starts[p] = at;
            for (std::size_t i = 0; i < slices; ++i) {
                const auto n = next[i * parts + p];
                next[i * parts + p] = at;
                at += n;
            }
        }
        part_starts[parts] = at;
        kept_scratch<std::uint32_t> offsets;
        offsets.resize_for_overwrite(static_cast<std::size_t>(total_));
        auto* const out = offsets.data();
        run_parts(slices, [&, low_least, shift](std::size_t i) {
            std::array<std::uint64_t, most_parts> placed{};
            std::copy_n(next.begin() + static_cast<std::ptrdiff_t>(i * parts), parts, placed.begin());
            const auto end = slices_[i].end;
            for (auto k = slices_[i].begin; k < end; ++k) {
                const std::uint32_t offset = low_orders[k] - low_least;
                out[placed[offset >> shift]++] = offset;
            }
        });
        // The `limit` highest counts, highest first: each part's own, then
        // the best of those.
        std::vector<std::vector<std::uint32_t>> tops(parts);
        run_parts(parts, [&](std::size_t p) {
            const auto from = std::size_t{p} << shift;
            const auto size = std::min(width, (std::size_t{p} + 1) << shift) - from;
            std::fill_n(shared + from, size, 0U);
            for (auto k = part_starts[p]; k < part_starts[p + 1]; ++k) {
                ++shared[out[k]];
            }
            best_counts(shared + from, shared + from + size, tops[p]);
        });
        std::vector<std::uint32_t> top;
        for (const auto& t : tops) {
            top.insert(top.end(), t.begin(), t.end());
        }
        std::sort(top.begin(), top.end(), std::greater<>());
        top.resize(std::min(top.size(), limit_));
        best_groups best(limit_);
        if (top.empty()) {
            return best.groups();
        }
        // With fewer keys than the limit every one is kept.
        const std::uint32_t least_kept = top.size() < limit_ ? 1 : top.back();
        const auto above = static_cast<std::size_t>(
            std::count_if(top.begin(), top.end(), [least_kept](std::uint32_t c) { return c > least_kept; }));
        const auto at_least = limit_ - above;
        std::size_t seen_above = 0;
        std::size_t seen_at_least = 0;
        // A key is kept at its first position; its count is cleared so that
        // its later values pass by.
        for_each_position(runs_, run_starts_, 0, total_, [&](T value, std::uint64_t position) {
            auto& c = shared[static_cast<std::uint32_t>(low_orders[position] - low_least)];
            if (c < least_kept) {
                return true;
            }
            best.offer({key_rule<T>::key(value), c, static_cast<std::uint32_t>(position)});
            ++(c > least_kept ? seen_above : seen_at_least);
            c = 0;
            return seen_above < above || seen_at_least < at_least;
        });
        return best.groups();
    }

    // With every key held once, all counts are 1 and the best groups are
    // the first values, each its own key; else none, and the keys are
    // counted. The slices' bitmaps, each placed at its least order's offset
    // from `least`, tell: a key is held twice when a slice found it so or
    // two slices' bits meet.
    std::optional<std::vector<group>> first_when_distinct(std::uint64_t least, std::size_t width)
    {
        if (!std::all_of(slices_.begin(), slices_.end(), [](const slice& s) { return s.marked && !s.repeated; })) {
            return std::nullopt;
        }
        // One word more, which a slice's last bits may shift into.
        kept_scratch<std::uint64_t> joined;
        joined.assign_zeros(width / 64 + 2);
        auto* const all = joined.data();
        for (const auto& s : slices_) {
            const auto shift = s.least_order - least;
            const auto first_word = static_cast<std::size_t>(shift >> 6);
            const auto bit = static_cast<unsigned>(shift & 63);
            const auto* const own = s.marks.data();
            for (std::size_t j = 0; j < s.marks.size(); ++j) {
                const auto low = own[j] << bit;
                const auto high = bit == 0 ? 0 : own[j] >> (64 - bit);
                auto& at = all[first_word + j];
                auto& next = all[first_word + j + 1];
                if ((at & low) != 0 || (next & high) != 0) {
                    return std::nullopt;
                }
                at |= low;
                next |= high;
            }
        }
        best_groups best(limit_);
        const auto kept = std::min<std::uint64_t>(limit_, total_);
        for_each_position(runs_, run_starts_, 0, kept, [&](T value, std::uint64_t position) {
            best.offer({key_rule<T>::key(value), 1, static_cast<std::uint32_t>(position)});
            return true;
        });
        return best.groups();
    }

    // The `limit` highest counts not zero in [from, to), highest first.
    void best_counts(const std::uint32_t* from, const std::uint32_t* to, std::vector<std::uint32_t>& top) const
    {
        if (limit_ == 0) {
            return;
        }
        top.reserve(limit_ + 1);
        std::uint32_t floor = 0;
        for (const auto* c = from; c != to; ++c) {
            if (*c <= floor) {
                continue;
            }
            top.insert(std::upper_bound(top.begin(), top.end(), *c, std::greater<>()), *c);
            if (top.size() > limit_) {
                top.pop_back();
            }
            if (top.size() == limit_) {
                floor = top.back();
            }
        }
    }

    // The slice's values per partition.
    void count_by_partition(slice& s) const
    {
        s.partition_counts.assign(std::size_t{1} << partition_bits_, 0);
        auto* const counts = s.partition_counts.data();
        for_each_position(runs_, run_starts_, s.begin, s.end, [&](T value, std::uint64_t) {
            ++counts[partition_of(fmix64(key_rule<T>::key(value)))];
            return true;
        });
    }

    // Places every key by the partition of its hash, in the order of its
    // position within each partition, then counts each partition in a
    // table of its own, where a key's first entry is its first position.
    std::vector<group> count_partitioned()
    {
        const std::size_t partitions = std::size_t{1} << partition_bits_;
        std::vector<std::uint64_t> partition_starts(partitions + 1, 0);
        std::uint64_t at = 0;
        for (std::size_t p = 0; p < partitions; ++p) {
            partition_starts[p] = at;
            for (auto& s : slices_) {
                const auto n = s.partition_counts[p];
                s.partition_counts[p] = at;
                at += n;
            }
        }
        partition_starts[partitions] = at;
        kept_scratch<placed_key> placed;
        placed.resize_for_overwrite(static_cast<std::size_t>(total_));
        auto* const out = placed.data();
        run_parts(slices_.size(), [&](std::size_t i) {
            auto& s = slices_[i];
            auto* const next = s.partition_counts.data();
            for_each_position(runs_, run_starts_, s.begin, s.end, [&](T value, std::uint64_t position) {
                const auto key = key_rule<T>::key(value);
                out[next[partition_of(fmix64(key))]++] = {key, position};
                return true;
            });
        });
        const auto tasks = slices_.size();
        std::vector<best_groups> found(tasks, best_groups(limit_));
        run_parts(tasks, [&](std::size_t task) {
            group_table table;
            for (auto p = task; p < partitions; p += tasks) {
                const auto first = partition_starts[p];
                const auto last = partition_starts[p + 1];
                std::size_t slots = 64;
                while (slots < (last - first) * 2 && slots < first_partition_slots) {
                    slots *= 2;
                }
                table.reset(slots);
                // Only a partition past the first table's size can hold more
                // keys than its slots take at three quarters.
                const bool may_grow = (last - first) * 4 > slots * 3;
                for (auto k = first; k < last; ++k) {
                    if (may_grow) {
                        table.make_room();
                    }
                    table.add(out[k].key, fmix64(out[k].key), 1, static_cast<std::uint32_t>(out[k].position),
                              ~std::size_t{0});
                }
                table.for_each([&](const group& g) { found[task].offer(g); });
            }
        });
        best_groups best(limit_);
        for (const auto& f : found) {
            for (const auto& g : f.groups()) {
                best.offer(g);
            }
        }
        return best.groups();
    }

    const value_runs<T>& runs_;
    std::size_t limit_;
    key_window window_;
    std::vector<std::uint64_t> run_starts_;
    std::uint64_t total_ = 0;
    int partition_bits_ = 0;
    std::vector<slice> slices_;
    // The low 32 bits of the order of each position's key.
    kept_scratch<std::uint32_t> low_orders_;
};

// A window around the keys of the first values of the runs when those are
// few and lie close together; else none.
template <typename T>
key_window sampled_window(const value_runs<T>& runs)
{
    group_table table;
    table.reset(few_sampled_keys * 2);
    std::uint64_t seen = 0;
    std::uint64_t least = ~std::uint64_t{0};
    std::uint64_t most = 0;
    for (const auto& run : runs) {
        for (const T value : run) {
            if (seen++ >= sampled_values) {
                break;
            }
            if (!key_rule<T>::countable(value)) {
                return {};
            }
            const auto key = key_rule<T>::key(value);
            if (!table.add(key, fmix64(key), 1, 0, few_sampled_keys)) {
                return {};
            }
            least = std::min(least, key_rule<T>::order(key));
            most = std::max(most, key_rule<T>::order(key));
        }
    }
    if (least > most || most - least >= widest_window / 4) {
        return {};
    }
    const auto spread = most - least + 1;
    const auto width = std::max(least_window, std::bit_ceil(spread * 4));
    // Centred on the keys seen, within the orders there are.
    auto low = least - std::min(least, (width - spread) / 2);
    low = std::min(low, ~std::uint64_t{0} - (width - 1));
    return {low, width};
}

} // namespace

template <typename T>
std::optional<sliced_counts> count_in_slices(const value_runs<T>& runs, std::size_t limit,
                                             const std::function<void()>& alongside)
{
    std::uint64_t total = 0;
    for (const auto& run : runs) {
        total += run.size();
    }
    const auto pool = async::general_bg_queue();
    if (total < least_values || total > most_values || !pool || !pool.is_current_thread()) {
        return std::nullopt;
    }
    const auto workers = static_cast<std::uint64_t>(std::max(pool.thread_count(), 0));
    const auto slices =
        static_cast<std::size_t>(std::min<std::uint64_t>({most_slices, workers, total / least_slice_values}));
    if (slices < 2) {
        return std::nullopt;
    }
    try {
        slice_counter<T> counter(runs, slices, limit, sampled_window(runs));
        return counter.count(alongside);
    } catch (const std::exception&) {
        // Out of memory for the scratch, most likely: the caller's counting
        // needs less of it at once.
        return std::nullopt;
    }
}

template std::optional<sliced_counts> count_in_slices(const value_runs<std::int8_t>&, std::size_t,
                                                      const std::function<void()>&);
template std::optional<sliced_counts> count_in_slices(const value_runs<std::int16_t>&, std::size_t,
                                                      const std::function<void()>&);
template std::optional<sliced_counts> count_in_slices(const value_runs<std::int32_t>&, std::size_t,
                                                      const std::function<void()>&);
template std::optional<sliced_counts> count_in_slices(const value_runs<std::int64_t>&, std::size_t,
                                                      const std::function<void()>&);
template std::optional<sliced_counts> count_in_slices(const value_runs<std::uint8_t>&, std::size_t,
                                                      const std::function<void()>&);
template std::optional<sliced_counts> count_in_slices(const value_runs<std::uint16_t>&, std::size_t,
                                                      const std::function<void()>&);
template std::optional<sliced_counts> count_in_slices(const value_runs<std::uint32_t>&, std::size_t,
                                                      const std::function<void()>&);
template std::optional<sliced_counts> count_in_slices(const value_runs<std::uint64_t>&, std::size_t,
                                                      const std::function<void()>&);
template std::optional<sliced_counts> count_in_slices(const value_runs<float>&, std::size_t,
                                                      const std::function<void()>&);
template std::optional<sliced_counts> count_in_slices(const value_runs<double>&, std::size_t,
                                                      const std::function<void()>&);

} // namespace morvenic_core
