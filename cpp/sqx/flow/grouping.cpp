#include "sqx/flow/grouping.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "async/continuation_target.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/group_column.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dtype.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/table_operations.hpp"
#include "sqx/flow/group_fold_state.hpp"
#include "sqx/flow/number_group_index.hpp"
#include "sqx/flow/ungrouping.hpp"

namespace sqx::impl {
namespace {

struct key_less {
    bool operator()(const order_value& a, const order_value& b) const { return order_value_less(a, b); }
};

// Splits the parent group positions[start, end) by value `i` of its records
// into groups in first-occurrence order, each keeping its positions' order,
// rewriting the positions (and their rows alongside) in place and appending
// the group sizes to `split`. Keys the strict order calls ties are one
// group: for numbers that is equality, with -0.0 and 0.0 one key and every
// NaN one key, so numbers are looked up by hash; other keys go through an
// ordered map.
// A record's value `flag` (when the key has missing flags) tells a missing
// row: all of them make one group, apart from NaN and from every value.
template <typename V>
void split_numbers(std::size_t start, std::size_t end, std::size_t i, std::optional<std::size_t> flag,
                   icm::vector<std::int64_t>& positions, icm::vector<long>& rows,
                   const icm::vector<all_t<long>>& records, std::vector<std::int64_t>& split)
{
    number_groups<V> index;
    std::int32_t nan_group = -1;
    std::int32_t missing_group = -1;
    std::vector<std::int64_t> counts;
    std::vector<std::int32_t> group_of(end - start);
    for (std::size_t j = start; j < end; ++j) {
        const auto& record = records[static_cast<std::size_t>(positions[j])];
        V key = std::get<V>(record.values.at(i));
        std::int32_t g = 0;
        if (flag && std::get<std::int32_t>(record.values.at(*flag)) != 0) {
            if (missing_group < 0) {
                missing_group = static_cast<std::int32_t>(counts.size());
                counts.push_back(0);
            }
            g = missing_group;
        } else if (is_nan_number(key)) {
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

// Text and JSON keys: as split_numbers, through an ordered map; a missing
// text (flagged) makes a group apart from the empty text its key holds.
void split_ordered(std::size_t start, std::size_t end, std::size_t i, std::optional<std::size_t> flag,
                   icm::vector<std::int64_t>& positions, icm::vector<long>& rows,
                   const icm::vector<all_t<long>>& records, std::vector<std::int64_t>& split)
{
    std::map<order_value, std::size_t, key_less> index;
    std::optional<std::size_t> missing_group;
    // Each group's entries as (position, row).
    std::vector<std::vector<std::pair<std::int64_t, long>>> groups;
    for (std::size_t j = start; j < end; ++j) {
        const auto p = positions[j];
        const auto& record = records[static_cast<std::size_t>(p)];
        if (flag && std::get<std::int32_t>(record.values.at(*flag)) != 0) {
            if (!missing_group) {
                missing_group = groups.size();
                groups.emplace_back();
            }
            groups[*missing_group].emplace_back(p, rows[j]);
            continue;
        }
        const auto& key = record.values.at(i);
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
                                       std::optional<std::size_t> flag, icm::vector<std::int64_t>& positions,
                                       icm::vector<long>& rows, const icm::vector<all_t<long>>& records)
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
                    split_numbers<V>(start, end, i, flag, positions, rows, records, split);
                } else {
                    split_ordered(start, end, i, flag, positions, rows, records, split);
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

table apply_grouping(const query_core::statement& statement, const table& source, icm::vector<std::int64_t>& positions,
                     const icm::vector<all_t<long>>& records)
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
            std::optional<std::size_t> flag;
            if (i < statement.group_missing.size() && query_core::is_set(statement.group_missing[i])) {
                flag = statement.group_by.size() + i;
            }
            sizes = split_groups(sizes, i, flag, positions, row_at, records);
        }
    }
    return grouped_table(statement.across_space, source, std::move(row_at), sizes);
}

namespace {

// The key of every group, when the grouping read the key column's values
// and grouped by their exact value (facts with key parts): the value of the
// group's first row, so every row of the group holds it. Null otherwise.
nd::array group_keys(std::span<const long> rows_in_groups, const std::vector<std::int64_t>& sizes,
                     const grouping_facts* facts)
{
    if (facts == nullptr || !facts->key_column) {
        return {};
    }
    if (!facts->group_keys.is_null()) {
        const auto& keys = facts->group_keys;
        return keys.ndim() > 0 && keys.shape()[0] == static_cast<std::int64_t>(sizes.size()) ? keys : nd::array();
    }
    if (facts->key_parts.empty() || facts->key_parts.size() != facts->key_starts.size()) {
        return {};
    }
    const nd::dtype d = facts->key_parts.front().dtype();
    const std::size_t width = nd::dtype_size(d);
    std::vector<std::uint8_t> keys(sizes.size() * width);
    std::size_t offset = 0;
    for (std::size_t g = 0; g < sizes.size(); ++g) {
        if (sizes[g] <= 0 || offset >= rows_in_groups.size()) {
            return {};
        }
        const long row = rows_in_groups[offset];
        const auto after = std::upper_bound(facts->key_starts.begin(), facts->key_starts.end(), row);
        if (after == facts->key_starts.begin()) {
            return {};
        }
        const auto part = static_cast<std::size_t>(after - facts->key_starts.begin()) - 1;
        const auto& values = facts->key_parts[part];
        const auto at = static_cast<std::size_t>(row - facts->key_starts[part]);
        if (values.dtype() != d || values.data().size() < (at + 1) * width) {
            return {};
        }
        std::memcpy(keys.data() + g * width, values.data().data() + at * width, width);
        offset += static_cast<std::size_t>(sizes[g]);
    }
    return nd::visit_dtype(d, [&](auto tag) -> nd::array {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8) {
            icm::vector<T> typed(sizes.size());
            std::memcpy(typed.data(), keys.data(), keys.size());
            return nd::impl::make_vector_array_with_shape<T>(std::move(typed),
                                                             icm::shape{static_cast<std::int64_t>(sizes.size())});
        } else {
            return nd::array();
        }
    });
}

} // namespace

table grouped_table(bool across_space, const table& source, icm::vector<long> rows_in_groups,
                    const std::vector<std::int64_t>& sizes, std::shared_ptr<const grouping_facts> facts)
{
    const nd::array keys =
        group_keys(std::span<const long>(rows_in_groups.data(), rows_in_groups.size()), sizes, facts.get());
    const heimdall::column_view* key_column = keys.is_null() ? nullptr : facts->key_column.get();
    icm::index_mapping_t<long> rows;
    if (!rows_in_groups.empty()) {
        // Every column of the table selects with this one list: the folds of
        // all the items over its groups share one state through it.
        rows = icm::index_mapping_t<long>::list(remember_grouping(std::move(rows_in_groups), sizes, std::move(facts)));
    }
    return transform_views(source, [&](const std::shared_ptr<heimdall::dataset_view>& view) {
        auto chained = heimdall_common::make_chained_dataset(view, rows);
        heimdall_common::column_list columns;
        const std::int32_t count = chained->columns_count();
        columns.reserve(static_cast<std::size_t>(std::max(count, 0)));
        for (std::int32_t c = 0; c < count; ++c) {
            auto column = chained->get_column_view(c);
            // The key column's runs are its groups' keys: read without
            // reading the column.
            if (key_column != nullptr && view->get_column_view(c).get() == key_column) {
                columns.push_back(across_space ? heimdall_common::make_spatial_column(column, sizes, keys)
                                               : heimdall_common::make_sequence_column(column, sizes, keys));
                continue;
            }
            columns.push_back(across_space ? heimdall_common::make_spatial_column(column, sizes)
                                           : heimdall_common::make_sequence_column(column, sizes));
        }
        // Every column holds one row per group.
        return std::make_shared<heimdall_common::chained_dataset>(chained, std::move(columns), true);
    });
}

async::promise<table> positions_to_table(async::promise<icm::vector<std::int64_t>> positions,
                                         query_core::statement statement, table source,
                                         icm::vector<all_t<long>> records)
{
    return std::move(positions).then(
        [statement = std::move(statement), source = std::move(source),
         records = std::move(records)](icm::vector<std::int64_t> chosen) {
            switch (output_shape_of(statement)) {
            case output_shape::groups: return apply_grouping(statement, source, chosen, records);
            case output_shape::ungrouped: return apply_ungrouping(statement, source);
            case output_shape::rows: break;
            }
            return select_rows(source, rows_of(chosen, records));
        },
        async::targets::here());
}

} // namespace sqx::impl
