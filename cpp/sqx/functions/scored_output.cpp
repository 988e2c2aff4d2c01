#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/scalar_column.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/table_operations.hpp"
#include "sqx/flow/grouping.hpp"
#include "sqx/flow/ungrouping.hpp"
#include "sqx/functions/output_construction.hpp"

namespace sqx::impl {

namespace {

// The score of one output row: its key when the key is a number (narrowed
// to float only here, for display; the ordering used the full key), NaN for
// text and JSON keys, which have no score.
float score_of(const order_value& value) noexcept
{
    return std::visit(
        [](const auto& key) -> float {
            using K = std::remove_cvref_t<decltype(key)>;
            if constexpr (std::is_arithmetic_v<K>) {
                return static_cast<float>(key);
            } else {
                return std::numeric_limits<float>::quiet_NaN();
            }
        },
        value);
}

table scored_rows(const table& source, const icm::vector<std::int64_t>& positions,
                  const icm::vector<order_t<long>>& records)
{
    icm::vector<float> scores;
    scores.reserve(positions.size());
    for (const auto p : positions) {
        scores.push_back(score_of(records[static_cast<std::size_t>(p)].value));
    }
    const table selected = select_rows(source, rows_of(positions, records));
    heimdall_common::column_list columns;
    for (const auto& [name, view] : selected.datasets) {
        for (auto& column : view->column_views()) {
            columns.push_back(std::move(column));
        }
    }
    columns.push_back(heimdall_common::make_scalar_column("_order_score_", std::move(scores)));
    std::shared_ptr<heimdall::dataset_view> parent =
        selected.datasets.empty() ? nullptr : selected.datasets.begin()->second;
    table out;
    // The selected columns and the scores hold one row per chosen position.
    out.datasets.emplace(
        "", std::make_shared<heimdall_common::chained_dataset>(std::move(parent), std::move(columns), true));
    return out;
}

} // namespace

async::promise<table> scored_output_view(async::promise<icm::vector<std::int64_t>> positions,
                                         query_core::statement statement, table source,
                                         icm::vector<order_t<long>> records)
{
    return std::move(positions).then(
        [statement = std::move(statement), source = std::move(source),
         records = std::move(records)](icm::vector<std::int64_t> chosen) {
            switch (output_shape_of(statement)) {
            case output_shape::groups:
                // Ordered records carry no group values, so no group can be
                // formed from them; an error instead of silently ungrouped
                // rows.
                throw exception("GROUP BY can't be applied to ordered results without group values.");
            case output_shape::ungrouped: return apply_ungrouping(statement, source);
            case output_shape::rows: break;
            }
            return scored_rows(source, chosen, records);
        },
        async::targets::here());
}

} // namespace sqx::impl
