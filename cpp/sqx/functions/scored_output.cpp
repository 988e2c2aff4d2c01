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

// The rows and scores of the positions' records, in position order. A
// score is the record's key when the key is a number (narrowed to float
// only here, for display; the ordering used the full key), NaN for text,
// JSON and packed keys, which have no score. Every record holds one
// alternative, so it is chosen once; the records a few positions ahead are
// fetched while the current one is read, as sorted positions visit them in
// no useful order.
void rows_and_scores(const icm::vector<std::int64_t>& positions, const icm::vector<order_t<long>>& records,
                     icm::vector<long>& rows, icm::vector<float>& scores)
{
    const std::size_t n = positions.size();
    rows.resize(n, boost::container::default_init);
    scores.resize(n, boost::container::default_init);
    if (n == 0) {
        return;
    }
    const order_t<long>* base = records.data();
    std::visit(
        [&](const auto& first) {
            using K = std::remove_cvref_t<decltype(first)>;
            constexpr std::size_t ahead = 16;
            for (std::size_t i = 0; i < n; ++i) {
                if (i + ahead < n) {
                    __builtin_prefetch(&base[positions[i + ahead]]);
                }
                const order_t<long>& record = base[static_cast<std::size_t>(positions[i])];
                rows[i] = record.row;
                if constexpr (std::is_arithmetic_v<K>) {
                    scores[i] = static_cast<float>(std::get<K>(record.value));
                } else {
                    scores[i] = std::numeric_limits<float>::quiet_NaN();
                }
            }
        },
        base[static_cast<std::size_t>(positions.front())].value);
}

table scored_rows(const table& source, const icm::vector<std::int64_t>& positions,
                  const icm::vector<order_t<long>>& records)
{
    icm::vector<long> rows;
    icm::vector<float> scores;
    rows_and_scores(positions, records, rows, scores);
    const table selected = select_rows(source, rows.empty() ? icm::index_mapping_t<long>{}
                                                            : icm::index_mapping_t<long>::list(std::move(rows)));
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
