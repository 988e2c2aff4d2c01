/*
 * Fills a `plan_services` with lambdas that answer from the statement, the table and this object's
 * own fields. The two top-k tests share `index_orders`, and the context maker builds its columns
 * from what `references_of` collects. Those three lambdas keep a plain pointer to the double, so
 * it must stay alive and in place as long as anything may call the services it returned.
 */
#pragma once

// Context tests and parsing contexts for plan printer tests, without
// datasets: the clause rules of the context choice, with "an index can order
// by it" standing for an ORDER BY that reads one of `indexed_columns`, and
// parsing contexts made at once from stand-in columns named by the
// statement's references. `fail_context` fails the n-th context asked for
// (counting from 1), to check that a failure reaches the plan.

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "async/promise.hpp"
#include "query_core/order_functor.hpp"
#include "sqx/compile/references.hpp"
#include "sqx/compile/statement_requests.hpp"
#include "sqx/stand_in_column.hpp"
#include "sqx/strategies/explain_plan.hpp"
#include "sqx/strategies/statement_parts.hpp"
#include "sqx/strategies/strategy_selection.hpp"

namespace sqx_test {

struct plan_double {
    std::set<std::string> indexed_columns{"score"};
    int fail_context = 0;
    // Counts failed requests too and is not reset here, so a second `services()` from the same
    // object goes on with the numbering.
    int contexts_made = 0;

    static sqx::impl::statement_references references_of(const query_core::statement& s)
    {
        sqx::impl::statement_references refs;
        const auto add = [&](const query_core::expr& e) {
            if (!e.empty()) {
                sqx::impl::collect_references(e, sqx::impl::reference_kind::data, refs);
            }
        };
        add(s.filter.expression());
        if (query_core::has_order(s.order)) {
            add(query_core::order_expression(s.order));
        }
        add(s.sample_weight.expression());
        for (const auto& g : s.group_by) {
            add(query_core::order_expression(g));
        }
        return refs;
    }

    bool index_orders(const query_core::statement& s, const sqx::parsing_context& ctx, bool with_filter) const
    {
        // An index ordering would drop these clauses.
        using namespace sqx::impl;
        if (has_group_by(s) || has_sample_by(s) || has_ungroup_by(s)) {
            return false;
        }
        const auto request = sqx::impl::make_top_k_request(s, ctx.options);
        // The last test splits the two top-k kinds: for a statement with a filter, `empty()` is
        // false, so `with_filter` false is refused and true goes on. One statement and context can
        // therefore pass at most one of them.
        if (ctx.options.index_top_k_enabled == 0 || request.limit <= 0 || request.filter.empty() == with_filter) {
            return false;
        }
        // One indexed column is enough, even when the order reads others beside it.
        for (const auto& c : sqx::impl::collect_references(request.order).columns) {
            if (indexed_columns.count(c.name) != 0) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<const sqx::impl::plan_services> services()
    {
        using namespace sqx::impl;
        auto s = std::make_shared<plan_services>();
        // A row window is not looked at here, unlike in the next two tests.
        s->is_no_compute = [](const query_core::statement& st) {
            return !has_where(st) && !has_ungroup_by(st) && !has_group_by(st) && !has_order_by(st) &&
                   !has_sample_by(st);
        };
        s->is_only_order_by = [](const query_core::statement& st, const sqx::table& t) {
            // A table without datasets passes as well as one with a single dataset.
            return !has_where(st) && !has_group_by(st) && has_order_by(st) && !has_sample_by(st) &&
                   !has_row_window(st) && t.datasets.size() <= 1;
        };
        s->is_only_group_by = [](const query_core::statement& st, const sqx::table& t) {
            return !has_where(st) && has_group_by(st) && !has_order_by(st) && !has_sample_by(st) &&
                   !has_row_window(st) && t.datasets.size() <= 1;
        };
        s->is_top_k = [this](const query_core::statement& st, const sqx::parsing_context& ctx, const sqx::table&) {
            return index_orders(st, ctx, false);
        };
        s->is_top_k_with_filter = [this](const query_core::statement& st, const sqx::parsing_context& ctx,
                                         const sqx::table&) { return index_orders(st, ctx, true); };
        s->make_context = [this](const query_core::statement& st, const sqx::parsing_context& ctx,
                                 const sqx::table&) -> async::promise<sqx::parsing_context> {
            // The count rises before the comparison: with `fail_context` 2 the first request
            // succeeds, the second fails and the third succeeds again. Zero never matches.
            if (++contexts_made == fail_context) {
                // The failure travels in the promise and is not thrown at the caller.
                return async::make_error_promise<sqx::parsing_context>(
                    std::make_exception_ptr(std::runtime_error("Function 'NOPE' is not found.")));
            }
            sqx::parsing_context c;
            c.options = ctx.options;
            for (const auto& r : references_of(st).columns) {
                c.columns.push_back(stand_in_column::make(r.name, nd::dtype::float32));
            }
            return async::make_fulfilled_promise(std::move(c));
        };
        return s;
    }
};

} // namespace sqx_test
