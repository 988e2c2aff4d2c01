/*
 * Turns a compiled statement into plan text by walking the same kind of choice that picks an
 * execution strategy. describe_scan enters describe_from, which tries its tests in a fixed order
 * and either writes one stage at once or cuts the statement in two. describe_two_stages then makes
 * a parsing context for each half, one after the other, and the halves may re-enter describe_from
 * at a later step. All stages of one statement share the level counter, so a first stage must
 * finish its text before the counter is raised for the second.
 */
#include "sqx/strategies/explain_plan.hpp"

#include <sstream>
#include <string_view>
#include <utility>

#include "sqx/compile/exception.hpp"
#include "sqx/compile/statement_requests.hpp"
#include "sqx/strategies/explain_query_result.hpp"
#include "sqx/strategies/statement_parts.hpp"
#include "sqx/strategies/strategy_selection.hpp"

namespace sqx::impl {

namespace {

using async::targets::here;

// Where the choice of a stage starts: a second stage skips the tests that
// its first stage already decided against.
enum class plan_step { first = 1, window_only = 2, index = 4 };

// The text ends with a line break, with or without clause lines, which lets stage texts be joined
// without a separator. For example, "Seq Scan on " at level 1 gives four blanks and "Seq Scan on
// result", and the clause lines below it start with the same four blanks.
std::string stage_text(std::string_view stage, const query_core::statement& s, std::int32_t level)
{
    // The clamp matters because a negative level converted to std::size_t would ask for an
    // enormous string.
    const std::string indent(static_cast<std::size_t>(4 * std::max(level, 0)), ' ');
    std::ostringstream out;
    out << indent << stage << (level == 0 ? "dataset" : "result") << '\n';
    explain_query_result::print_tree(s, indent, out);
    return out.str();
}

std::string index_scan_text(const query_core::statement& s, const parsing_context& ctx, std::int32_t level)
{
    // The first column of the context is the one named in the stage line, so it must exist and be
    // non-null before it is dereferenced below.
    if (ctx.columns.empty() || !ctx.columns.front()) {
        throw sqx::exception("Index scan without an indexed column.");
    }
    const std::string indent(static_cast<std::size_t>(4 * std::max(level, 0)), ' ');
    std::ostringstream out;
    out << indent << "Index Scan on column '" << ctx.columns.front()->name() << "'\n";
    explain_query_result::print_tree(s, indent, out);
    return out.str();
}

// Declared ahead because the two-stage describers call back into describe_from, which in turn
// calls them.
async::promise<std::string> describe_from(plan_step step, const query_core::statement& s, const parsing_context& ctx,
                                          const table& t, const plan_level& level,
                                          const std::shared_ptr<const plan_services>& services);

// A statement planned as two stages over one source: the first part's text,
// then the second part's one level deeper, each described by its own callable
// once its parsing context is made. The callables are copied into the
// continuations, so they must own what they capture.
template <typename DescribeFirst, typename DescribeSecond>
async::promise<std::string> describe_two_stages(query_core::statement first, query_core::statement second,
                                                const parsing_context& ctx, const table& t, const plan_level& level,
                                                const std::shared_ptr<const plan_services>& services,
                                                DescribeFirst describe_first, DescribeSecond describe_second)
{
    // Each stage's context reads the columns; none is built for a cancelled
    // explain.
    if (run_was_cancelled(ctx)) {
        return cancelled_run_stage<std::string>();
    }
    // The context is requested while `first` is still intact; the next statement moves it into the
    // continuation.
    auto first_context = services->make_context(first, ctx, t);
    return std::move(first_context)
        .then(
            [first = std::move(first), describe_first, cancelled = ctx.run_cancelled](parsing_context c) {
                // A stage's own context carries the flag to the stages it
                // starts.
                c.run_cancelled = cancelled;
                // `c` lives only until this continuation returns, while the describer gets it by
                // reference. A describer that starts later work must copy it, as
                // describe_two_stages does when it captures ctx by value.
                return describe_first(first, c);
            },
            here())
        .then(
            [second = std::move(second), ctx, t, level, services,
             describe_second](std::string first_text) -> async::promise<std::string> {
                // The first stage may complete inline as the cancel comes.
                if (run_was_cancelled(ctx)) {
                    return cancelled_run_stage<std::string>();
                }
                // Raised only now that the first text is complete, and not lowered afterwards. If
                // the first stage was itself split, the counter already stands at its deepest
                // stage, and the second goes one below that: levels 0 and 1 are followed by 2.
                ++*level;
                return services->make_context(second, ctx, t)
                    .then(
                        [second, describe_second, cancelled = ctx.run_cancelled](parsing_context c) {
                            c.run_cancelled = cancelled;
                            return describe_second(second, c);
                        },
                        here())
                    .then([first_text =
                               std::move(first_text)](std::string second_text) { return first_text + second_text; },
                          here());
            },
            here());
}

// WHERE ... ORDER BY ... LIMIT through an index: the statement without its
// ordering first, then the index scan over its result.
async::promise<std::string> describe_top_k_with_filter(const query_core::statement& s, const parsing_context& ctx,
                                                       const table& t, const plan_level& level,
                                                       const std::shared_ptr<const plan_services>& services)
{
    // The callables run after this function may have returned, so they hold copies of the table
    // and of the two shared pointers. The first half starts at window_only and so skips
    // is_no_compute; the second starts at index and goes straight to the is_top_k test.
    return describe_two_stages(
        without_order_window(s), order_window_part(s), ctx, t, level, services,
        [t, level, services](const query_core::statement& first, parsing_context& c) {
            return describe_from(plan_step::window_only, first, c, t, level, services);
        },
        [t, level, services](const query_core::statement& second, parsing_context& c) {
            return describe_from(plan_step::index, second, c, t, level, services);
        });
}

// WHERE first, then the rest of the statement over its result.
async::promise<std::string> describe_filter_then_rest(const query_core::statement& s, const parsing_context& ctx,
                                                      const table& t, const plan_level& level,
                                                      const std::shared_ptr<const plan_services>& services)
{
    // The filter half is written directly as a sequential scan, without going through the choice,
    // so it cannot split again.
    return describe_two_stages(
        filter_part(s), without_filter(s), ctx, t, level, services,
        [level](const query_core::statement& first, parsing_context&) {
            return async::make_fulfilled_promise(describe_seq_scan(first, *level));
        },
        [t, level, services](const query_core::statement& rest, parsing_context& c) {
            // The rest starts over at plan_step::first: it is a different statement from the one
            // already tested, so every test applies to it again, this time with the context made
            // for this stage.
            auto prepared = rebind_statement(rest, c);
            return describe_from(plan_step::first, prepared, c, t, level, services);
        });
}

// The order of the tests decides the plan, because the first one that accepts the statement wins.
// For example, a WHERE with a GROUP BY that the service tests refuse as a whole reaches has_where
// and is split: "Seq Scan on dataset" at level 0, then the grouping, described afresh at level 1.
async::promise<std::string> describe_from(plan_step step, const query_core::statement& s, const parsing_context& ctx,
                                          const table& t, const plan_level& level,
                                          const std::shared_ptr<const plan_services>& services)
{
    try {
        if (step == plan_step::first && services->is_no_compute(s)) {
            return async::make_fulfilled_promise(describe_seq_scan(s, *level));
        }
        // Relies on the numeric order of plan_step: first (1) and window_only (2) pass, index (4)
        // does not.
        if (step <= plan_step::window_only) {
            // WHERE and LIMIT alone do not need a second stage; both appear as clause lines under
            // the one scan. This is also where a first stage that kept only such clauses ends.
            if (!has_group_by(s) && !has_ungroup_by(s) && !has_order_by(s) && !has_sample_by(s)) {
                return async::make_fulfilled_promise(describe_seq_scan(s, *level));
            }
            if (services->is_only_order_by(s, t)) {
                return async::make_fulfilled_promise(stage_text("Order By Scan on ", s, *level));
            }
            if (services->is_only_group_by(s, t)) {
                return async::make_fulfilled_promise(stage_text("Group By Scan on ", s, *level));
            }
        }
        if (services->is_top_k(s, ctx, t)) {
            return async::make_fulfilled_promise(index_scan_text(s, ctx, *level));
        }
        // Must come before the plain has_where test, which would otherwise take any filtered
        // statement and plan it as filter first, rest second.
        if (services->is_top_k_with_filter(s, ctx, t)) {
            return describe_top_k_with_filter(s, ctx, t, level, services);
        }
        if (has_where(s)) {
            return describe_filter_then_rest(s, ctx, t, level, services);
        }
        // Whatever no test claimed is shown as one scan carrying all its clause lines.
        return async::make_fulfilled_promise(describe_seq_scan(s, *level));
    } catch (...) {
        // Exceptions thrown while choosing or writing a stage, such as the missing index column in
        // index_scan_text, leave through the promise with their type kept, so callers have one
        // failure path to handle.
        return async::make_error_promise<std::string>(std::current_exception());
    }
}

} // namespace

std::string describe_seq_scan(const query_core::statement& s, std::int32_t level)
{
    return stage_text("Seq Scan on ", s, level);
}

// The first stage is written at whatever value `level` holds on entry. Both pointers are
// parameters that end with this call; stages that run later keep their own copies.
async::promise<std::string> describe_scan(const query_core::statement& s, const parsing_context& ctx, const table& t,
                                          plan_level level, std::shared_ptr<const plan_services> services)
{
    return describe_from(plan_step::first, s, ctx, t, level, services);
}

} // namespace sqx::impl
