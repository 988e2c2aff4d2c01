#pragma once

// Statements compiled from query text over in-memory sources for the
// strategy tests. Every source has the column r (0, 1, 2, ...) first, so the
// rows an output table shows can be read back.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sqx/compile/compile_statement.hpp"
#include "sqx/flow/parse_query.hpp"
#include "strategy_flow_double.hpp"
#include "support/await_promise.hpp"

namespace strategy_test {

// A source of n rows: r = row, a = 10 * row, b = row % 3, year = 1995 + row.
inline std::shared_ptr<heimdall::dataset_view>
numbered_source(std::int64_t n, std::shared_ptr<query_core::index_holder> year_index = nullptr)
{
    std::vector<std::int64_t> r, a, b, year;
    for (std::int64_t i = 0; i < n; ++i) {
        r.push_back(i);
        a.push_back(10 * i);
        b.push_back(i % 3);
        year.push_back(1995 + i);
    }
    return dataset(
        {int_column("r", r), int_column("a", a), int_column("b", b), int_column("year", year, std::move(year_index))});
}

inline sqx::table table_of(std::vector<std::pair<std::string, std::shared_ptr<heimdall::dataset_view>>> sources)
{
    sqx::table t;
    for (auto& [alias, view] : sources) {
        t.datasets[alias] = std::move(view);
    }
    return t;
}

// The statement compiled against every column of the table's sources.
inline query_core::statement compile(const std::string& query, const sqx::table& t,
                                     const nd::array& parameters = nd::array())
{
    sqx::parsing_context ctx;
    ctx.parameters = parameters;
    for (const auto& [alias, view] : t.datasets) {
        for (std::int32_t i = 0; i < view->columns_count(); ++i) {
            ctx.columns.push_back(view->get_column_view(i));
        }
    }
    const auto parsed = sqx::impl::parse_query(query, !parameters.is_null());
    return sqx::impl::compile_statement(*parsed, ctx);
}

inline sqx::parsing_context run_context(const nd::array& parameters = nd::array(), bool index_enabled = true)
{
    sqx::parsing_context ctx;
    ctx.parameters = parameters;
    ctx.options.index_top_k_enabled = index_enabled ? 1 : 0;
    return ctx;
}

} // namespace strategy_test
