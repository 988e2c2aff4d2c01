#include "sqx/grouping.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <span>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "async/continuation_target.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/group_column.hpp"
#include "sqx/exception.hpp"
#include "sqx/group_fold_state.hpp"
#include "sqx/table_operations.hpp"
#include "sqx/ungrouping.hpp"

namespace sqx::impl {
namespace {

struct key_less {
    bool operator()(const order_value& a, const order_value& b) const { return order_value_less(a, b); }
};

// The group index of each distinct number key, by open addressing over the
// key's bits: a lookup is a multiply and a few probes, never an allocation.
// The caller maps NaN to one group and -0.0 to 0.0 first, so that equal keys
// have equal bits.
template <typename V>
class number_groups {
public:
    // The group of `key`, or `next` after recording it as a new key.
    std::int32_t find_or_add(V key, std::int32_t next)
    {
        if (2 * (count_ + 1) > slots_.size()) {
            grow();
        }
        std::size_t at = slot_of(key);
        while (slots_[at].group >= 0) {
            if (slots_[at].key == key) {
                return slots_[at].group;
            }
            at = (at + 1) & mask_;
        }
        slots_[at] = {key, next};
        ++count_;
        return next;
    }

private:
    struct slot {
        V key{};
        std::int32_t group = -1;
    };

    std::size_t slot_of(V key) const noexcept
    {
        using bits_type = std::conditional_t<sizeof(V) == 8, std::uint64_t, std::uint32_t>;
        const auto bits = static_cast<std::uint64_t>(std::bit_cast<bits_type>(key));
        return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> shift_);
    }

    void grow()
    {
        std::vector<slot> old = std::move(slots_);
        const std::size_t size = old.empty() ? 64 : 2 * old.size();
        slots_.assign(size, slot{});
        mask_ = size - 1;
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
        for (const slot& s : old) {
            if (s.group >= 0) {
                std::size_t at = slot_of(s.key);
                while (slots_[at].group >= 0) {
                    at = (at + 1) & mask_;
                }
                slots_[at] = s;
            }
        }
    }

    std::vector<slot> slots_;
    std::size_t count_ = 0;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
};

// Splits the parent group positions[start, end) by value `i` of its records
// into groups in first-occurrence order, each keeping its positions' order,
// rewriting the positions (and their rows alongside) in place and appending
// the group sizes to `split`. Keys the strict order calls ties are one
// group: for numbers that is equality, with -0.0 and 0.0 one key and every
// NaN one key, so numbers are looked up by hash; other keys go through an
// ordered map.
template <typename V>
void split_numbers(std::size_t start, std::size_t end, std::size_t i, icm::vector<std::int64_t>& positions,
                   icm::vector<long>& rows, const icm::vector<all_t<long>>& records, std::vector<std::int64_t>& split)
{
    number_groups<V> index;
    std::int32_t nan_group = -1;
    std::vector<std::int64_t> counts;
    std::vector<std::int32_t> group_of(end - start);
    for (std::size_t j = start; j < end; ++j) {
        V key = std::get<V>(records[static_cast<std::size_t>(positions[j])].values.at(i));
        std::int32_t g = 0;
        if (is_nan_number(key)) {
            if (nan_group < 0) {
                nan_group = static_cast<std::int32_t>(counts.size());
                counts.push_back(0);
            }
            g = nan_group;
        } else {
            if constexpr (std::is_floating_point_v<V>) {
                if (key == V{0}) {
                    key = V{0};
                }
            }
            const auto next = static_cast<std::int32_t>(counts.size());
            g = index.find_or_add(key, next);
            if (g == next) {
                counts.push_back(0);
            }
        }
        group_of[j - start] = g;
        ++counts[static_cast<std::size_t>(g)];
    }
    std::vector<std::int64_t> next(counts.size());
    std::int64_t at = 0;
    for (std::size_t g = 0; g < counts.size(); ++g) {
        next[g] = at;
        at += counts[g];
    }
    const std::vector<std::int64_t> parent(positions.begin() + static_cast<std::ptrdiff_t>(start),
                                           positions.begin() + static_cast<std::ptrdiff_t>(end));
    const std::vector<long> parent_rows(rows.begin() + static_cast<std::ptrdiff_t>(start),
                                        rows.begin() + static_cast<std::ptrdiff_t>(end));
    for (std::size_t k = 0; k < parent.size(); ++k) {
        const auto to = start + static_cast<std::size_t>(next[static_cast<std::size_t>(group_of[k])]++);
        positions[to] = parent[k];
        rows[to] = parent_rows[k];
    }
    split.insert(split.end(), counts.begin(), counts.end());
}

void split_ordered(std::size_t start, std::size_t end, std::size_t i, icm::vector<std::int64_t>& positions,
                   icm::vector<long>& rows, const icm::vector<all_t<long>>& records, std::vector<std::int64_t>& split)
{
    std::map<order_value, std::size_t, key_less> index;
    // Each group's entries as (position, row).
    std::vector<std::vector<std::pair<std::int64_t, long>>> groups;
    for (std::size_t j = start; j < end; ++j) {
        const auto p = positions[j];
        const auto& key = records[static_cast<std::size_t>(p)].values.at(i);
        auto found = index.lower_bound(key);
        if (found == index.end() || key_less{}(key, found->first)) {
            found = index.emplace_hint(found, key, groups.size());
            groups.emplace_back();
        }
        groups[found->second].emplace_back(p, rows[j]);
    }
    std::size_t out = start;
    for (const auto& group : groups) {
        for (const auto& [p, row] : group) {
            positions[out] = p;
            rows[out] = row;
            ++out;
        }
        split.push_back(static_cast<std::int64_t>(group.size()));
    }
}

// Splits every parent group of `sizes` by value `i` of its records, in
// first-occurrence order, rewriting the positions in place.
std::vector<std::int64_t> split_groups(const std::vector<std::int64_t>& sizes, std::size_t i,
                                       icm::vector<std::int64_t>& positions, icm::vector<long>& rows,
                                       const icm::vector<all_t<long>>& records)
{
    std::vector<std::int64_t> split;
    std::size_t start = 0;
    for (const std::int64_t s : sizes) {
        if (s <= 0) {
            continue;
        }
        const auto end = start + static_cast<std::size_t>(s);
        std::visit(
            [&](const auto& first) {
                using V = std::remove_cvref_t<decltype(first)>;
                if constexpr (std::is_arithmetic_v<V>) {
                    split_numbers<V>(start, end, i, positions, rows, records, split);
                } else {
                    split_ordered(start, end, i, positions, rows, records, split);
                }
            },
            records[static_cast<std::size_t>(positions[start])].values.at(i));
        start = end;
    }
    return split;
}

} // namespace

output_shape output_shape_of(const query_core::statement& statement)
{
    const bool ungroups = statement.ungroup.index() != 0;
    if (!statement.group_by.empty()) {
        if (ungroups) {
            throw parser_error("GROUP and UNGROUP can't be used on the same statement.");
        }
        return output_shape::groups;
    }
    return ungroups ? output_shape::ungrouped : output_shape::rows;
}

table apply_grouping(const query_core::statement& statement, const table& source,
                     icm::vector<std::int64_t>& positions, const icm::vector<all_t<long>>& records)
{
    std::vector<std::int64_t> sizes{static_cast<std::int64_t>(positions.size())};
    // The row of every position, moved along with it: the records are read
    // once in the order of the positions they start in.
    icm::vector<long> row_at;
    row_at.reserve(positions.size());
    for (const auto p : positions) {
        row_at.push_back(records[static_cast<std::size_t>(p)].row);
    }
    for (std::size_t i = 0; i < statement.group_by.size(); ++i) {
        if (query_core::has_order(statement.group_by[i])) {
            sizes = split_groups(sizes, i, positions, row_at, records);
        }
    }
    return grouped_table(statement.across_space, source, std::move(row_at), sizes);
}

table grouped_table(bool across_space, const table& source, icm::vector<long> rows_in_groups,
                    const std::vector<std::int64_t>& sizes, std::shared_ptr<const grouping_facts> facts)
{
    icm::index_mapping_t<long> rows;
    if (!rows_in_groups.empty()) {
        auto list = std::make_shared<const icm::vector<long>>(std::move(rows_in_groups));
        // Every column of the table selects with this one list: the folds of
        // all the items over its groups share one state through it.
        remember_grouping(list, sizes, std::move(facts));
        rows = icm::index_mapping_t<long>::list(std::move(list));
    }
    return transform_views(source, [&](const std::shared_ptr<heimdall::dataset_view>& view) {
        auto chained = heimdall_common::make_chained_dataset(view, rows);
        heimdall_common::column_list columns;
        const std::int32_t count = chained->columns_count();
        columns.reserve(static_cast<std::size_t>(std::max(count, 0)));
        for (std::int32_t c = 0; c < count; ++c) {
            auto column = chained->get_column_view(c);
            columns.push_back(across_space ? heimdall_common::make_spatial_column(column, sizes)
                                           : heimdall_common::make_sequence_column(column, sizes));
        }
        return std::make_shared<heimdall_common::chained_dataset>(chained, std::move(columns));
    });
}

namespace {

// Key r of parts of T values stored at `bytes`, which need not be aligned.
template <typename T>
T stored_key(const std::uint8_t* bytes, std::size_t r) noexcept
{
    T value;
    std::memcpy(&value, bytes + r * sizeof(T), sizeof(T));
    return value;
}

// Keys spanning at most this many values are looked up in a table indexed
// by the key (4 bytes an entry) instead of by hash.
constexpr std::uint64_t direct_key_span = std::uint64_t{1} << 16;

// The group of every key, numbered in order of first occurrence, and the
// count of every group. `lookup` gives the group of a key, or `next` after
// recording it as new.
template <typename T, typename Lookup>
void number_rows(std::span<const std::span<const std::uint8_t>> parts, Lookup&& lookup, std::int32_t* group_of,
                 std::vector<std::int64_t>& counts)
{
    for (const auto& part : parts) {
        const std::size_t n = part.size() / sizeof(T);
        for (std::size_t r = 0; r < n; ++r) {
            const auto next = static_cast<std::int32_t>(counts.size());
            const std::int32_t g = lookup(stored_key<T>(part.data(), r), next);
            if (g == next) {
                counts.push_back(0);
            }
            *group_of++ = g;
            ++counts[static_cast<std::size_t>(g)];
        }
    }
}

} // namespace

template <typename T>
number_key_groups group_number_keys(std::span<const std::span<const std::uint8_t>> parts)
{
    // The keys as the order functor widens them: unsigned 64-bit values stay
    // unsigned, every other integer becomes a 64-bit integer. Both are equal
    // exactly when their bits are.
    using K = std::conditional_t<std::is_same_v<T, std::uint64_t>, std::uint64_t, std::int64_t>;
    std::size_t total = 0;
    bool any = false;
    K low{};
    K high{};
    for (const auto& part : parts) {
        const std::size_t n = part.size() / sizeof(T);
        total += n;
        for (std::size_t r = 0; r < n; ++r) {
            const K key = static_cast<K>(stored_key<T>(part.data(), r));
            low = any ? std::min(low, key) : key;
            high = any ? std::max(high, key) : key;
            any = true;
        }
    }
    number_key_groups out;
    out.group_of.resize(total);
    std::vector<std::int64_t> counts;
    if (any && static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) < direct_key_span) {
        std::vector<std::int32_t> table(static_cast<std::size_t>(static_cast<std::uint64_t>(high) -
                                                                 static_cast<std::uint64_t>(low)) + 1,
                                        -1);
        number_rows<T>(
            parts,
            [&](T value, std::int32_t next) {
                auto& slot = table[static_cast<std::size_t>(static_cast<std::uint64_t>(static_cast<K>(value)) -
                                                            static_cast<std::uint64_t>(low))];
                if (slot < 0) {
                    slot = next;
                }
                return slot;
            },
            out.group_of.data(), counts);
    } else {
        number_groups<K> index;
        number_rows<T>(
            parts, [&](T value, std::int32_t next) { return index.find_or_add(static_cast<K>(value), next); },
            out.group_of.data(), counts);
    }
    // Every group's rows ascending, group after group.
    std::vector<long*> next(counts.size());
    out.rows.resize(total, boost::container::default_init);
    long* at = out.rows.data();
    for (std::size_t g = 0; g < counts.size(); ++g) {
        next[g] = at;
        at += counts[g];
    }
    long** const cursors = next.data();
    const std::int32_t* const groups = out.group_of.data();
    for (std::size_t r = 0; r < total; ++r) {
        *cursors[static_cast<std::size_t>(groups[r])]++ = static_cast<long>(r);
    }
    out.sizes = std::move(counts);
    return out;
}

template number_key_groups group_number_keys<std::int8_t>(std::span<const std::span<const std::uint8_t>> parts);
template number_key_groups group_number_keys<std::int16_t>(std::span<const std::span<const std::uint8_t>> parts);
template number_key_groups group_number_keys<std::int32_t>(std::span<const std::span<const std::uint8_t>> parts);
template number_key_groups group_number_keys<std::int64_t>(std::span<const std::span<const std::uint8_t>> parts);
template number_key_groups group_number_keys<std::uint8_t>(std::span<const std::span<const std::uint8_t>> parts);
template number_key_groups group_number_keys<std::uint16_t>(std::span<const std::span<const std::uint8_t>> parts);
template number_key_groups group_number_keys<std::uint32_t>(std::span<const std::span<const std::uint8_t>> parts);
template number_key_groups group_number_keys<std::uint64_t>(std::span<const std::span<const std::uint8_t>> parts);

async::promise<table> positions_to_table(async::promise<icm::vector<std::int64_t>> positions,
                                         query_core::statement statement, table source,
                                         icm::vector<all_t<long>> records)
{
    return std::move(positions).then(
        [statement = std::move(statement), source = std::move(source),
         records = std::move(records)](icm::vector<std::int64_t> chosen) {
            switch (output_shape_of(statement)) {
            case output_shape::groups:
                return apply_grouping(statement, source, chosen, records);
            case output_shape::ungrouped:
                return apply_ungrouping(statement, source);
            case output_shape::rows:
                break;
            }
            return select_rows(source, rows_of(chosen, records));
        },
        async::targets::here());
}

} // namespace sqx::impl
