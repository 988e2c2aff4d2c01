#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async/exception.hpp"
#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "nd/values/array.hpp"
#include "query_core/data_reference.hpp"
#include "query_core/search_config.hpp"
#include "sqx/compile/external_function.hpp"

namespace sqx {

// The query options the entry points pass down to the compiler.
struct options {
    // Only when this is 1 does the executor resolve a statement's FROM
    // clause; otherwise every statement reads the view the query was
    // started on.
    std::uint8_t flag_0 = 1;
    // Only when this is 1 is the SELECT list compiled; otherwise a
    // statement selects as SELECT * does.
    std::uint8_t flag_1 = 1;
    // GROUP BY is compiled only when this is 1.
    std::uint8_t group_by_enabled = 1;
    // UNGROUP BY is compiled only when this is 1.
    std::uint8_t ungroup_enabled = 1;
    // ORDER BY ... LIMIT may be answered through a column index.
    std::uint8_t index_top_k_enabled = 1;
    // Column references compile to reads of a null array.
    std::uint8_t null_column_reads = 0;
    // Copied into top-k requests.
    query_core::search_config search{};
};

// What a statement is compiled against. A value: copies share the column
// views and functions and keep the columns alive. Compiling changes only
// `current_column`, so one context serves one compilation at a time; a copy
// serves another.
struct parsing_context {
    // One column per (column reference, kind): references in order, kinds
    // ascending; SHAPE and SAMPLE_INFO references give virtual columns.
    std::vector<std::shared_ptr<heimdall::column_view>> columns;
    // The table alias each column's reference was qualified by, by position
    // in `columns`; empty for an unqualified reference. Two sources of a
    // join may hold columns of one name, told apart only by it. A context
    // built without it (shorter than `columns`) resolves by name alone.
    std::vector<std::string> column_tables;
    // For every class-label column, by name: its class names in order.
    std::map<std::string, std::vector<std::string>> class_names;
    std::vector<query_core::data_reference> data_calls;
    // By upper-case name; lookups by string view need no copy.
    std::map<std::string, external_function, std::less<>> external_functions;
    // Parameter sets x parameters x values; null without parameters.
    nd::array parameters;
    // The column the functor generator resolved last; -1 for none.
    std::int32_t current_column = -1;
    sqx::options options;
    // Set once the run this context serves was cancelled; null outside a
    // run. A stage started from the previous one's completion can run inline
    // while the cancel is on its way and reaches only the promises made so
    // far: the stage checks this before it starts.
    std::shared_ptr<const std::atomic<bool>> run_cancelled;
};

// Whether the run whose flag is `run_cancelled` was cancelled.
inline bool run_was_cancelled(const std::shared_ptr<const std::atomic<bool>>& run_cancelled) noexcept
{
    return run_cancelled && run_cancelled->load(std::memory_order_acquire);
}

inline bool run_was_cancelled(const parsing_context& context) noexcept
{
    return run_was_cancelled(context.run_cancelled);
}

// What a stage of a cancelled run gives instead of starting: the error a
// cancelled promise gives.
template <typename T>
async::promise<T> cancelled_run_stage()
{
    return async::make_error_promise<T>(std::make_exception_ptr(async::operation_cancelled()));
}

} // namespace sqx
