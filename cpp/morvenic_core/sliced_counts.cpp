#include "morvenic_core/sliced_counts.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <type_traits>

#include "async/parallel_for.hpp"
#include "async/promise.hpp"
#include "async/queue.hpp"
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
// Each slice counts its values in a table that stays in a core's cache up to
// this many distinct keys; past that the values are placed by partition.
constexpr std::size_t slice_table_keys = 2048;
constexpr std::size_t slice_table_slots = 4096;
// A partition holds about this many values, so that its table stays in a
// core's nearest cache.
constexpr std::uint64_t partition_values = 1024;
constexpr std::size_t first_partition_slots = std::size_t{1} << 16;
// Values whose first few thousand hold few distinct keys are counted faster
// on one thread, in a table that stays in the cache, than shared out.
constexpr std::uint64_t sampled_values = 4096;
constexpr std::size_t few_sampled_keys = 256;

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
    // Values per partition, then where the slice's values of each
    // partition are placed.
    std::vector<std::uint64_t> partition_counts;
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
    slice_counter(const value_runs<T>& runs, std::size_t slices, std::size_t limit) : runs_(runs), limit_(limit)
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
        const auto best = fits ? join_tables() : count_partitioned();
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

    // The sketch, the slice's table while its keys fit and the values per
    // partition.
    void first_pass(slice& s)
    {
        s.table.reset(slice_table_slots);
        s.partition_counts.assign(std::size_t{1} << partition_bits_, 0);
        auto* const counts = s.partition_counts.data();
        for_each_position(runs_, run_starts_, s.begin, s.end, [&](T value, std::uint64_t position) {
            if (!key_rule<T>::countable(value)) {
                s.uncountable = true;
                return false;
            }
            s.sketch.add(key_rule<T>::sketch_hash(value));
            const auto key = key_rule<T>::key(value);
            const auto hash = fmix64(key);
            ++counts[partition_of(hash)];
            if (!s.overflowed) {
                s.overflowed = !s.table.add(key, hash, 1, static_cast<std::uint32_t>(position), slice_table_keys);
            }
            return true;
        });
    }

    // Every slice's keys fit its table: the tables are joined, slices in
    // order, so that a key's first position is that of its first slice.
    std::vector<group> join_tables() const
    {
        group_table joined;
        std::size_t keys = 0;
        for (const auto& s : slices_) {
            keys += s.table.used();
        }
        std::size_t slots = 64;
        while (slots < keys * 2) {
            slots *= 2;
        }
        joined.reset(slots);
        for (const auto& s : slices_) {
            s.table.for_each([&](const group& g) { joined.add(g.key, fmix64(g.key), g.count, g.first, slots); });
        }
        best_groups best(limit_);
        joined.for_each([&](const group& g) { best.offer(g); });
        return best.groups();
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
    std::vector<std::uint64_t> run_starts_;
    std::uint64_t total_ = 0;
    int partition_bits_ = 0;
    std::vector<slice> slices_;
};

// Whether the first values of the runs hold only a few distinct keys.
template <typename T>
bool few_keys_first(const value_runs<T>& runs)
{
    group_table table;
    table.reset(few_sampled_keys * 2);
    std::uint64_t seen = 0;
    for (const auto& run : runs) {
        for (const T value : run) {
            if (seen++ == sampled_values) {
                return true;
            }
            const auto key = key_rule<T>::key(value);
            if (!table.add(key, fmix64(key), 1, 0, few_sampled_keys)) {
                return false;
            }
        }
    }
    return true;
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
    if (slices < 2 || few_keys_first(runs)) {
        return std::nullopt;
    }
    try {
        slice_counter<T> counter(runs, slices, limit);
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
