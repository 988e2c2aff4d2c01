#pragma once

// The last step of an all-values result: the final positions become the
// output table, as selected rows, as groups (GROUP BY) or through UNGROUP BY.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "icm/index_mapping.hpp"
#include "icm/vector.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/flow/number_key_grouping.hpp"
#include "sqx/flow/order_value.hpp"

namespace sqx::impl {

struct grouping_facts;

// What the last step makes of the final positions: the rows they name, the
// groups of GROUP BY, or the ungrouped source of UNGROUP BY. GROUP BY with
// UNGROUP BY fails with sqx::parser_error "GROUP and UNGROUP can't be used on
// the same statement.".
enum class output_shape { rows, groups, ungrouped };
output_shape output_shape_of(const query_core::statement& statement);

// The rows of the records that `positions` name, in position order (empty
// when there are none). Both record forms carry their row.
template <typename Record>
icm::index_mapping_t<long> rows_of(const icm::vector<std::int64_t>& positions, const icm::vector<Record>& records)
{
    if (positions.empty()) {
        return {};
    }
    icm::vector<long> list;
    list.reserve(positions.size());
    for (const auto p : positions) {
        list.push_back(records[static_cast<std::size_t>(p)].row);
    }
    return icm::index_mapping_t<long>::list(std::move(list));
}

// Groups the positions by the statement's GROUP BY values (value i of a
// record for expression i; expressions without a functor are skipped): the
// groups are the classes of equal values, in nested first-occurrence order,
// each keeping its rows' order. Reorders `positions` so that every group is
// contiguous and returns the table whose every view has one row per group:
// sequence columns, or spatial columns under ACROSS SPACE. NaN keys form one
// group; group sizes are 64-bit.
table apply_grouping(const query_core::statement& statement, const table& source, icm::vector<std::int64_t>& positions,
                     const icm::vector<all_t<long>>& records);

// The table whose every view has one row per group: the view's rows
// restricted to `rows_in_groups` (every group's rows, group after group) and
// each column a group column over them with the group `sizes`: sequence
// columns, or spatial columns under ACROSS SPACE.
// `facts`, when given, is what the grouping step learnt of these rows (see
// grouping_facts), kept for the folds of the result's items.
table grouped_table(bool across_space, const table& source, icm::vector<long> rows_in_groups,
                    const std::vector<std::int64_t>& sizes, std::shared_ptr<const grouping_facts> facts = nullptr);

// The output table of the final positions: grouped with GROUP BY, the
// ungrouped source with UNGROUP BY (the positions unused), else the rows the
// positions name, in their order. GROUP BY with UNGROUP BY fails with
// sqx::parser_error "GROUP and UNGROUP can't be used on the same
// statement.". The continuation runs where the positions complete and owns
// copies of the statement, table and records.
async::promise<table> positions_to_table(async::promise<icm::vector<std::int64_t>> positions,
                                         query_core::statement statement, table source,
                                         icm::vector<all_t<long>> records);

} // namespace sqx::impl
