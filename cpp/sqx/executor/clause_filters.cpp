/*
 * Cuts finished results down to fewer rows, in promise stages that run on the evaluation target.
 * For DISTINCT, each view has its columns read whole, each row becomes one byte-string key, and
 * the positions whose key is new become a row selection over that view; an optional window is then
 * cut from what remains. HAVING takes a separate path: the condition is compiled again for each
 * table's parameter row and run as the filter of an otherwise empty statement. Both paths are
 * given the run's cancel flag, so that a cancelled run starts no further work.
 */
#include "sqx/executor/clause_filters.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "async/continuation_target.hpp"
#include "async/when_all.hpp"
#include "base/f16.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/row_rules.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/json_conversion.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/create_parsing_context.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/compile/parsing_helpers.hpp"
#include "sqx/compile/references.hpp"
#include "sqx/functions/output_construction.hpp"
#include "sqx/strategies/strategy_selection.hpp"

namespace sqx::impl {
namespace {

using view_ptr = std::shared_ptr<heimdall::dataset_view>;

// Fixed width, so a count needs no terminator and cannot run into the bytes after it. The bytes
// are in native order, which is enough for keys compared within one process.
void append_count(std::string& key, std::uint64_t n)
{
    char bytes[sizeof n];
    std::memcpy(bytes, &n, sizeof n);
    key.append(bytes, sizeof n);
}

// Keys are compared byte by byte, so a value with several representations must be brought to one
// of them before it gets here.
template <typename V>
void append_value(std::string& key, V v)
{
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    key.append(bytes, sizeof v);
}

// A number as DISTINCT compares it: floats as doubles with one zero and one
// NaN, booleans as 0 or 1, integers as their bits.
template <typename T>
void append_number(std::string& key, const T& v)
{
    if constexpr (std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>) {
        append_number(key, static_cast<double>(v.to_float()));
    } else if constexpr (std::is_floating_point_v<T>) {
        double d = static_cast<double>(v);
        // NaNs can differ in sign and payload bits, which would give them different keys; all are
        // replaced by one bit pattern.
        if (std::isnan(d)) {
            d = std::numeric_limits<double>::quiet_NaN();
        } else if (d == 0.0) {
            // The test also holds for -0.0, and the assignment drops its sign bit.
            d = 0.0;
        }
        append_value(key, d);
    } else if constexpr (std::is_same_v<T, bool>) {
        key.push_back(v ? '\1' : '\0');
    } else {
        append_value(key, v);
    }
}

// Layout: 'T', dtype code, rank, extents, elements. An int32 value [1, 2] takes 1 + 1 + 8 + 8 + 2
// * 4 = 26 bytes; as float32 its elements widen to doubles and it takes 34.
void append_numbers(std::string& key, const nd::array& value)
{
    const nd::array e = nd::eval(value);
    const icm::shape shape = e.shape();
    key.push_back('T');
    key.push_back(static_cast<char>(nd::to_code(e.dtype())));
    append_count(key, shape.size());
    // Without the extents, shapes {2, 3} and {3, 2} with the same six elements would share a key.
    for (const auto extent : shape) {
        append_count(key, static_cast<std::uint64_t>(extent));
    }
    nd::visit_dtype(e.dtype(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same_v<T, bool>) {
            // Any nonzero byte counts as true, so 1 and 255 give the same key.
            for (const std::uint8_t b : e.data()) {
                append_number(key, b != 0);
            }
        } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, __int128> || std::is_same_v<T, base::half> ||
                             std::is_same_v<T, base::bfloat16>) {
            const auto bytes = e.data();
            const std::size_t n = bytes.size() / sizeof(T);
            for (std::size_t k = 0; k < n; ++k) {
                T v;
                // Copied out because the byte buffer is not known to be aligned for T.
                std::memcpy(static_cast<void*>(&v), bytes.data() + k * sizeof(T), sizeof(T));
                append_number(key, v);
            }
        } else {
            throw exception("DISTINCT cannot compare values of dtype " + std::string(nd::dtype_name(e.dtype())) + ".");
        }
    });
}

} // namespace

// Each value starts with a tag byte, and its variable parts are preceded by their lengths, so keys
// of several columns can be joined without a separator: ("ab", "c") gives S 2 ab S 1 c, while
// ("a", "bc") gives S 1 a S 2 bc.
void append_distinct_key(std::string& key, const nd::array& value)
{
    // Tested before the dtype is looked at. Two missing values get the same key, so they count as
    // duplicates, while an empty text gets 'S' and a zero length and stays distinct from them.
    if (value.is_null() || value.is_null_value()) {
        key.push_back('N');
        return;
    }
    const nd::dtype d = value.dtype();
    if (value.is_dynamic() || ((d == nd::dtype::str || d == nd::dtype::bytes) && value.ndim() > 0)) {
        // Rows of their own shapes, or a list of texts: element by element.
        const std::uint64_t n = value.size();
        key.push_back('L');
        // The count keeps nesting apart: [["a"], ["b"]] starts with L 2, [["a", "b"]] with L 1.
        append_count(key, n);
        for (std::uint64_t i = 0; i < n; ++i) {
            append_distinct_key(key, value[i]);
        }
        return;
    }
    if (d == nd::dtype::str || d == nd::dtype::bytes) {
        const nd::array e = nd::eval(value);
        const auto bytes = e.data();
        key.push_back(d == nd::dtype::str ? 'S' : 'B');
        append_count(key, bytes.size());
        key.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return;
    }
    if (d == nd::dtype::object) {
        const std::string text = nd::to_json(value).dump();
        key.push_back('J');
        append_count(key, text.size());
        key += text;
        return;
    }
    append_numbers(key, value);
}

// Every column must hold at least `rows` entries. The positions come out ascending: for one column
// a, b, a the result is 0, 1.
std::vector<std::int64_t> first_distinct_rows(const std::vector<nd::array>& columns, std::int64_t rows)
{
    std::unordered_set<std::string> seen;
    std::vector<std::int64_t> kept;
    std::string key;
    for (std::int64_t r = 0; r < rows; ++r) {
        // The buffer is reused for each row; the set stores its own copy of a new key.
        key.clear();
        for (const auto& column : columns) {
            append_distinct_key(key, column[static_cast<std::uint64_t>(r)]);
        }
        if (seen.insert(key).second) {
            kept.push_back(r);
        }
    }
    return kept;
}

async::promise<view_ptr> distinct_rows(view_ptr view)
{
    const std::int64_t rows = view->size();
    const auto columns = view->column_views();
    // Without columns every row would have the same empty key and all but the first would be
    // dropped, so such a view is returned as it is.
    if (rows <= 1 || columns.empty()) {
        return async::make_fulfilled_promise(std::move(view));
    }
    std::vector<async::promise<nd::array>> reads;
    reads.reserve(columns.size());
    for (const auto& column : columns) {
        // All column reads are started before any is awaited, so they can overlap.
        reads.push_back(heimdall_common::range_of(*column, 0, rows, storage::fetch_options{}));
    }
    return async::when_all(std::move(reads), impl::evaluation_target())
        .then(
            [view = std::move(view), rows](std::vector<nd::array> values) -> view_ptr {
                std::vector<std::int64_t> kept = first_distinct_rows(values, rows);
                // Kept positions do not repeat, so an equal count means that no row was dropped
                // and no selection is needed.
                if (static_cast<std::int64_t>(kept.size()) == rows) {
                    return view;
                }
                // The kept rows select rows of the view, so the result stays a
                // row selection of the statement's source.
                return heimdall_common::make_chained_dataset(
                    view, icm::index_mapping_t<long>::list(icm::vector<long>(kept.begin(), kept.end())));
            },
            impl::evaluation_target());
}

// With 10 rows, offset 8 and limit 5, the window is clamped to start 8 and count 2, which selects
// the slice [8, 10).
view_ptr window_rows(view_ptr view, std::int64_t offset, std::int64_t limit)
{
    const std::int64_t rows = view->size();
    const output_window w = window_of(rows, offset, limit);
    if (w.start == 0 && w.count == rows) {
        return view;
    }
    const auto selection =
        w.count == 0 ? icm::index_mapping_t<long>() : icm::index_mapping_t<long>::slice(w.start, w.start + w.count, 1);
    return heimdall_common::make_chained_dataset(view, selection);
}

async::promise<std::vector<view_ptr>> distinct_views(std::vector<view_ptr> selected, distinct_window window,
                                                     const std::shared_ptr<const std::atomic<bool>>& run_cancelled)
{
    std::vector<async::promise<view_ptr>> kept;
    kept.reserve(selected.size());
    for (auto& view : selected) {
        // The reads of a view can end, and the next view start, while a
        // cancel of the run has not yet reached the promise of this stage.
        if (run_was_cancelled(run_cancelled)) {
            // The join fails with it and cancels the views still read.
            kept.push_back(cancelled_run_stage<view_ptr>());
            // The list is now shorter than `selected`, but no caller gets it, since the cancelled
            // entry fails the join.
            break;
        }
        auto distinct_view = distinct_rows(std::move(view));
        // The cut must follow the deduplication: for rows a, a, b and limit 2 the result is a, b,
        // whereas cutting first would leave only a. When `cut` is false, offset and limit are
        // ignored.
        if (window.cut) {
            distinct_view =
                std::move(distinct_view)
                    .then([window](view_ptr rows) { return window_rows(std::move(rows), window.offset, window.limit); },
                          impl::evaluation_target());
        }
        kept.push_back(std::move(distinct_view));
    }
    return async::when_all(std::move(kept), impl::evaluation_target());
}

// The condition is converted and its references collected once, and the continuations capture the
// converted form rather than the `condition` pointer. All tables are started before the join.
// Non-null `parameters` must have a row for each table.
async::promise<icm::vector<table>> filter_tables(const hsql::Expr* condition, icm::vector<table> per_row,
                                                 const nd::array& parameters, const sqx::options& options,
                                                 const std::shared_ptr<const std::atomic<bool>>& run_cancelled)
{
    const query_core::expr converted = parsing_helpers::convert_expr(condition);
    const statement_references references = collect_references(converted);
    const bool has_parameters = !parameters.is_null();
    std::vector<async::promise<table>> filtered;
    filtered.reserve(per_row.size());
    for (std::size_t j = 0; j < per_row.size(); ++j) {
        // A range keeps the leading dimension, so table 2 gets rows [2, 3), a parameter array of
        // one set. Null parameters are passed on unchanged.
        const nd::array row = has_parameters ? nd::range(parameters, j, j + 1) : parameters;
        filtered.push_back(create_parsing_context(per_row[j], references, row, options)
                               .then(
                                   [t = per_row[j], converted, run_cancelled](parsing_context context) {
                                       // The selection below starts no
                                       // condition of a cancelled run.
                                       context.run_cancelled = run_cancelled;
                                       query_core::statement s;
                                       // Only the filter is set, so the selection applies the
                                       // condition and no other clause. The functor is generated
                                       // per table because the context carries that table's
                                       // parameter values.
                                       s.filter = parsing_helpers::generate_functor(converted, context);
                                       return select_execution_context(s, context, t)
                                           .then(
                                               [](icm::vector<table> tables) {
                                                   // Taking the front of an empty vector is undefined,
                                                   // so this case fails the promise instead. One table
                                                   // is expected, as the context was built for a single
                                                   // parameter row.
                                                   if (tables.empty()) {
                                                       throw exception("The HAVING condition gave no table.");
                                                   }
                                                   return std::move(tables.front());
                                               },
                                               impl::evaluation_target());
                                   },
                                   impl::evaluation_target()));
    }
    return async::when_all(std::move(filtered), impl::evaluation_target())
        .then([](std::vector<table> tables) { return icm::vector<table>(tables.begin(), tables.end()); },
              impl::evaluation_target());
}

} // namespace sqx::impl
