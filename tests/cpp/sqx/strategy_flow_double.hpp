/*
 * Builds an sqx::impl::data_flow from lambdas whose filter, ordering, full and output stages
 * finish before they return, so a strategy can be tested without waiting on a queue.
 * flow_double::flow() copies the caches and the index into the lambdas, so they must be set before
 * it is called; the recorded statements and the filter count are shared and can be read after the
 * run. int_column and dataset make the sources, index_double plays an index on them or the top-k
 * index, and rows_of reads an output back. scoped_sink holds a log_sink for as long as a test
 * wants the log.
 */
#pragma once

// A data flow for the strategy tests: the filter pass evaluates the
// compiled WHERE over in-memory columns, the output stage turns every
// result into the rows it names, the ordering and full passes hand back the
// caches a test sets and record the statement they were given. A sink keeps
// the strategies' debug lines.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/logger.hpp"
#include "heimdall/dataset_view.hpp"
#include "icm/index_mapping.hpp"
#include "memory_column.hpp"
#include "morvenic_core/sample_range.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_core/index_holder.hpp"
#include "sqx/compile/create_parsing_context.hpp"
#include "sqx/compile/table_operations.hpp"
#include "sqx/flow/strategy_flow_utilities.hpp"
#include "sqx/strategies/strategy_data_flow.hpp"
#include "sqx/strategies/strategy_utilities.hpp"

namespace strategy_test {

// Keeps the debug lines of "morvenic.sqx" while it is installed.
class log_sink final : public base::logger_adapter {
public:
    // Registers the sink and leaves it registered; scoped_sink takes it out again by name.
    static std::shared_ptr<log_sink> install()
    {
        auto sink = std::make_shared<log_sink>();
        base::logger_registry::add(sink);
        return sink;
    }
    ~log_sink() override = default;

    // scoped_sink removes the sink by this same string, so the two must be changed together.
    std::string name() const override { return "strategy-test-sink"; }
    bool wants(int level, std::string_view logger) const noexcept override
    {
        // The level has to match exactly, so warnings and errors of the same logger are not kept.
        return level == base::log_level::debug && logger == "morvenic.sqx";
    }
    void log(int level, const std::string& logger, const std::string& message) override
    {
        // Asked again here, so the list stays limited to these lines even if a caller logs without
        // asking wants() first.
        if (!wants(level, logger)) {
            return;
        }
        std::lock_guard lock(mutex_);
        lines_.push_back(message);
    }
    // Returns a copy made under the lock, so a test can compare it while other threads go on
    // logging.
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    // Mutable because lines() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Removes the sink when the test ends.
struct scoped_sink {
    // Installed on construction, so it has to be declared ahead of the run whose lines are wanted.
    std::shared_ptr<log_sink> sink = log_sink::install();
    // The member is released after this body, so the sink is still alive while it is taken out of
    // the registry.
    ~scoped_sink() { base::logger_registry::remove("strategy-test-sink"); }
};

// An index that answers lookups of its column with fixed rows and counts
// the searches it ran.
class index_double final : public query_core::index_holder {
public:
    // These three flags set what the index claims to support, and they start off, so a test turns
    // on the lookup it needs. The searches themselves do not look at them.
    bool text = false;
    bool value = false;
    bool orders = false;
    // The answer to each lookup, whatever text or value is asked for.
    icm::vector<std::uint64_t> rows;
    // Counts calls of top_k and of both run_query overloads together. Being shared, it can still
    // be read through a copy of the pointer once the index is handed over.
    std::shared_ptr<std::int32_t> searches = std::make_shared<std::int32_t>(0);

    void clear() override {}
    icm::vector<morvenic_core::index_type> index_types() const override { return {}; }
    std::string index_type_name() const override { return "double"; }
    bool can_order_by(const query_core::top_k_request&) const override { return orders; }
    bool supports_text_search(const query_core::text_search_info&) const override { return text; }
    bool supports_inverted_search() const override { return value; }
    // Orders nothing: one answer without rows per parameter row.
    async::promise<icm::vector<query_core::query_result>> top_k(const query_core::top_k_request& request,
                                                                const query_core::bound_values&,
                                                                std::shared_ptr<const icm::roaring>) override
    {
        // Counted as a search even though its answers hold no rows.
        ++*searches;
        const std::size_t sets = request.parameters.is_null() ? 1 : request.parameters.size();
        return async::make_fulfilled_promise(icm::vector<query_core::query_result>(sets));
    }
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info& info) override
    {
        return answer(info.query_texts.size());
    }
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::inverted_index_search_info& info) override
    {
        return answer(info.values.size());
    }

private:
    // Returns one set per list, each with the same rows: rows {1, 4} and two lists give two sets
    // of 1 and 4. A call adds one to the count, however many lists it is asked for.
    async::promise<icm::vector<icm::roaring>> answer(std::size_t lists)
    {
        ++*searches;
        icm::vector<icm::roaring> out;
        for (std::size_t k = 0; k < lists; ++k) {
            icm::roaring set;
            for (const auto r : rows) {
                set.add(r);
            }
            out.push_back(std::move(set));
        }
        return async::make_fulfilled_promise(std::move(out));
    }
};

// An in-memory column that may carry an index.
class indexed_column final : public test_columns::memory_column {
public:
    using memory_column::memory_column;
    // Null for a column without an index, and index_holder() then returns null as well.
    std::shared_ptr<query_core::index_holder> index;
    std::shared_ptr<query_core::index_holder> index_holder() override { return index; }
};

inline std::shared_ptr<indexed_column> int_column(const std::string& name, std::vector<std::int64_t> values,
                                                  std::shared_ptr<query_core::index_holder> index = nullptr)
{
    auto c =
        std::make_shared<indexed_column>(name, nd::impl::make_vector_array(std::move(values)),
                                         morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})));
    // Set after construction, because the constructors are inherited from memory_column and take
    // no index.
    c->index = std::move(index);
    return c;
}

inline std::shared_ptr<heimdall::dataset_view> dataset(std::vector<std::shared_ptr<heimdall::column_view>> columns)
{
    return std::make_shared<test_columns::memory_dataset>(std::move(columns));
}

// The source rows a result table shows: the values of its first column,
// which the tests fill with 0, 1, 2, ...
inline std::vector<std::int64_t> rows_of(const sqx::table& t)
{
    // The table must hold at least one source, and the row numbers must be that source's first
    // column, or the values returned are not rows.
    const auto& view = *t.datasets.begin()->second;
    const auto column = view.get_column_view(0);
    std::vector<std::int64_t> rows;
    for (std::int64_t r = 0; r < column->size(); ++r) {
        rows.push_back(column->request_sample(r, {}).get().value<std::int64_t>(0));
    }
    return rows;
}

// Makes the flow's filter set `cancelled` when `when` holds, before it
// computes: a cancel that lands while the filter runs, after the run's
// earlier checks passed.
inline void cancel_while_filtering(sqx::impl::data_flow& f, std::shared_ptr<std::atomic<bool>> cancelled, bool when)
{
    // The capture copies the present filter before the assignment replaces it, so the wrapper
    // calls the former filter and not itself. Call this before the flow is handed to a run.
    f.compute_filter_bits = [inner = f.compute_filter_bits, cancelled = std::move(cancelled),
                             when](const query_core::generic_functor<nd::array>& where, const sqx::parsing_context& ctx,
                                   const sqx::table& sources) {
        // The flag is set first and the filter still runs to its end, so the run meets the cancel
        // once the filter has its result.
        if (when) {
            cancelled->store(true);
        }
        return inner(where, ctx, sources);
    };
}

struct flow_double {
    // Handed back by the ordering and full passes, one per parameter set.
    icm::vector<sqx::impl::order_cache> order_caches;
    icm::vector<sqx::impl::computed_cache> computed_caches;
    // Null by default, in which case no index is found for an ordering.
    std::shared_ptr<query_core::index_holder> top_k_index;
    // What the passes were given.
    std::shared_ptr<std::vector<query_core::statement>> passes = std::make_shared<std::vector<query_core::statement>>();
    std::shared_ptr<std::int32_t> filter_passes = std::make_shared<std::int32_t>(0);

    // Each call copies the caches and the index, while the statement list and the filter count are
    // shared by all flows of one double and add up across them.
    sqx::impl::data_flow flow() const
    {
        sqx::impl::data_flow f;
        // Uses the real create_parsing_context, so the columns that a filter reads are looked up
        // in the table and a missing one can fail here.
        f.resolve_function = [](const sqx::table& t, const sqx::impl::statement_references& r, const nd::array& p,
                                const sqx::options& o) { return sqx::impl::create_parsing_context(t, r, p, o); };
        f.compute_filter_bits = [count = filter_passes](const query_core::generic_functor<nd::array>& filter,
                                                        const sqx::parsing_context& ctx, const sqx::table& t) {
            ++*count;
            const std::int64_t n = sqx::impl::table_row_count(t);
            morvenic_core::batch b;
            // Each column is loaded in full and in the context's order; get() waits for the values
            // on the spot.
            for (const auto& c : ctx.columns) {
                b.columns.push_back({c->name(), c->request_range(0, n, {}, nullptr).get()});
            }
            // A filter that reads no column would leave a batch without any rows to count, so one
            // that carries just the row count takes its place and the slice below still spans n
            // rows.
            if (b.columns.empty()) {
                b = sqx::impl::make_row_count_batch(static_cast<std::uint32_t>(n));
            }
            const auto range = morvenic_core::sample_range::slice(b, 0, n);
            const std::size_t sets = ctx.parameters.is_null() ? 1 : ctx.parameters.size();
            icm::vector<icm::bit_vector> out;
            for (std::size_t k = 0; k < sets; ++k) {
                // k selects the parameter set, and the same rows are evaluated again for each set.
                const nd::array keep = filter(range, {}, static_cast<std::int64_t>(k));
                icm::bit_vector bits(static_cast<std::size_t>(n));
                for (std::int64_t r = 0; r < n; ++r) {
                    // Bit r stands for source row r, the numbering that select_rows is given
                    // later.
                    bits.set(static_cast<std::size_t>(r), keep[static_cast<std::uint64_t>(r)].value<bool>(0));
                }
                out.push_back(std::move(bits));
            }
            return async::make_fulfilled_promise(std::move(out));
        };
        // The caches come back as the test set them, whatever the statement or the parameters, so
        // the test has to supply one per parameter set.
        f.compute_order_results = [caches = order_caches, passes = passes](
                                      const query_core::statement& s, const sqx::parsing_context&, const sqx::table&) {
            passes->push_back(s);
            return async::make_fulfilled_promise(caches);
        };
        f.compute_all_rows = [caches = computed_caches, passes = passes](
                                 const query_core::statement& s, const sqx::parsing_context&, const sqx::table&) {
            passes->push_back(s);
            return async::make_fulfilled_promise(caches);
        };
        f.find_index_for_request = [index =
                                        top_k_index](const query_core::top_k_request& request,
                                                     const sqx::table&) -> std::shared_ptr<query_core::index_holder> {
            // The request is put to the index as well: one that cannot order by it counts as not
            // found.
            return index != nullptr && index->can_order_by(request) ? index : nullptr;
        };
        // Fetches nothing and answers with empty values, so statements under test cannot depend on
        // referenced data.
        f.fetch_data_references = [](const std::vector<query_core::data_reference>&, const sqx::table&) {
            return async::make_fulfilled_promise(query_core::bound_values{});
        };
        // Makes one table per result, in the same order. The statement is ignored, so a limit or
        // an offset has to be applied to the results before they get here.
        f.construct_output_tables = [](const query_core::statement&, const sqx::table& t,
                                       icm::vector<sqx::query_result> results) {
            icm::vector<sqx::table> out;
            for (auto& r : results) {
                out.push_back(output_of(t, std::move(r)));
            }
            return async::make_fulfilled_promise(std::move(out));
        };
        return f;
    }

    // Turns any kind of result into a table of source rows, so tests can compare strategies by
    // their rows. The order of the list given to select_rows is the order of the output.
    static sqx::table output_of(const sqx::table& t, sqx::query_result r)
    {
        using mapping = icm::index_mapping_t<long>;
        switch (r.index()) {
        case sqx::query_result_kind::all_rows: return t;
        case sqx::query_result_kind::row_selection: return sqx::impl::select_rows(t, std::get<mapping>(r));
        case sqx::query_result_kind::bit_vector: {
            mapping::list_type rows;
            // A set bit names a row: with bits 1 and 2 set, the output holds source rows 1 and 2.
            for (const auto k : std::get<icm::bit_vector>(r).set_bits()) {
                rows.push_back(static_cast<long>(k));
            }
            return sqx::impl::select_rows(t, mapping::list(std::move(rows)));
        }
        case sqx::query_result_kind::roaring: {
            mapping::list_type rows;
            for (const auto v : std::get<icm::roaring>(r)) {
                rows.push_back(static_cast<long>(v));
            }
            return sqx::impl::select_rows(t, mapping::list(std::move(rows)));
        }
        case sqx::query_result_kind::ordered: {
            auto& cache = std::get<sqx::impl::order_cache>(r);
            mapping::list_type rows;
            // The positions index into the records, and the record holds the source row. With
            // positions {2, 0} the output shows the row of record 2 and then that of record 0.
            for (const auto p : cache.positions) {
                rows.push_back(cache.records[static_cast<std::size_t>(p)].row);
            }
            return sqx::impl::select_rows(t, mapping::list(std::move(rows)));
        }
        // What remains is a computed cache, whose records are taken in their stored order as it is
        // read without a position list. std::get throws if a result of another kind ends up here.
        default: {
            auto& cache = std::get<sqx::impl::computed_cache>(r);
            mapping::list_type rows;
            for (const auto& record : cache.records) {
                rows.push_back(record.row);
            }
            return sqx::impl::select_rows(t, mapping::list(std::move(rows)));
        }
        }
    }
};

} // namespace strategy_test
