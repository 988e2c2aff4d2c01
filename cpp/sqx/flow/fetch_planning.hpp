#pragma once

// The fetch roads: how a statement's rows are read (not at all, as one
// batch, or streamed) and handed to the computation of its expressions, one
// road per form of result. A road only issues reads and attaches
// continuations; it never waits. Results are lists of P entries, entry k for
// parameter set k (P = 1 without a parameter array).

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "async/queue.hpp"
#include "heimdall/dataset_view.hpp"
#include "icm/bit_vector.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/batch.hpp"
#include "query_core/functor.hpp"
#include "query_core/statement.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/flow/query_result_cache.hpp"
#include "storage/dispatch/records.hpp"

namespace sqx::impl {

// A batch of the combined view together with the DATA samples the statement
// names: what every per-batch computation receives.
using fetched_batch = std::tuple<morvenic_core::batch, query_core::data_map>;

// One bit vector per parameter set, each with one bit per row.
using bit_vector_list = std::vector<icm::bit_vector>;

// One cache per parameter set.
template <typename R>
using cache_list = std::vector<query_result_cache<R>>;

// What a road takes from the process: the pool its computations run on and
// the memory figure the streamed batch size follows. `current()` gives the
// general background pool and the machine's total memory; tests pass their
// own pool or figure.
struct fetch_environment {
    async::queue workers;
    std::uint64_t total_memory = 0;

    static fetch_environment current();
    // The pool's worker count; 0 for no pool.
    [[nodiscard]] std::int32_t worker_count() const;
};

// The most rows one streamed batch holds.
inline constexpr std::int64_t max_batch_rows = 2000000;

// The per-row overhead of the results, in bytes, that the batch size counts
// beside the columns' own bytes.
inline constexpr std::int64_t filter_row_overhead = 320;
inline constexpr std::int64_t cache_row_overhead = 480;

// The batch size a stream over `rows` rows of `view_bytes` estimated bytes
// uses: `calculated` fills half of `total_memory`, `actual` is that capped at
// `max_batch_rows`, raised to a multiple of 64 in the filter form, and never
// below one row (64 in the filter form), even when one row is estimated to
// exceed the memory. `rows` must be positive.
struct batch_size_plan {
    std::int64_t calculated = 0;
    std::int64_t actual = 0;
};
batch_size_plan plan_batch_size(std::uint64_t total_memory, std::uint64_t view_bytes, std::int64_t rows,
                                bool filter_form);

// The rows a statement is computed over: the smallest length among the FROM
// sources, a source's length being its shortest column's (0 without
// columns). A table without sources gives INT64_MAX.
std::int64_t statement_row_count(const table& sources);

// The number of parameter sets: 1 for a null parameter array, else its
// first extent; a scalar parameter array fails with nd::invalid_operation
// "Can't get size of scalar array.".
std::uint32_t parameter_set_count(const nd::array& parameters);

// The view that a road reads: the FROM sources (in alias order) exposing
// exactly `columns`, in their order.
std::shared_ptr<heimdall::dataset_view> make_combined_view(const table& sources,
                                                           std::vector<std::shared_ptr<heimdall::column_view>> columns);

// Every column of `view` in full, each over its own length, as one batch
// whose first row is 0; the columns named in `raw_columns` are read as
// stored bytes. The first failed column fails the batch.
async::promise<morvenic_core::batch> fetch_whole_view(const heimdall::dataset_view& view, std::int32_t priority,
                                                      const std::set<std::string, std::less<>>& raw_columns,
                                                      const storage::fetch_options& options);

// The filter road: the compiled WHERE predicate over every row, into P bit
// vectors of n bits. Errors of the set-up (an unresolvable DATA reference, a
// scalar parameter array, a refused column read) are thrown; later ones
// arrive through the promise.
async::promise<bit_vector_list> run_impl_bit_vector(const query_core::generic_functor<nd::array>& where,
                                                    const parsing_context& context, table& sources);
async::promise<bit_vector_list> run_impl_bit_vector(const query_core::generic_functor<nd::array>& where,
                                                    const parsing_context& context, table& sources,
                                                    const fetch_environment& environment);

// The all-values road (R = all_t<long>: group, order and weight values per
// row) and the ordering road (R = order_t<long>: order value per row), each
// into P caches whose positions ascend by order value, ties in row order.
template <typename R>
async::promise<cache_list<R>> run_impl(const query_core::statement& statement, const parsing_context& context,
                                       table& sources);
template <typename R>
async::promise<cache_list<R>> run_impl(const query_core::statement& statement, const parsing_context& context,
                                       table& sources, const fetch_environment& environment);

extern template async::promise<cache_list<all_t<long>>> run_impl<all_t<long>>(const query_core::statement&,
                                                                              const parsing_context&, table&);
extern template async::promise<cache_list<order_t<long>>> run_impl<order_t<long>>(const query_core::statement&,
                                                                                  const parsing_context&, table&);
extern template async::promise<cache_list<all_t<long>>>
run_impl<all_t<long>>(const query_core::statement&, const parsing_context&, table&, const fetch_environment&);
extern template async::promise<cache_list<order_t<long>>>
run_impl<order_t<long>>(const query_core::statement&, const parsing_context&, table&, const fetch_environment&);

// The three roads under the names the execution strategies use, with the
// lists as the system's vectors.
async::promise<icm::vector<query_result_cache<all_t<long>>>>
compute_all_rows(const query_core::statement& statement, const parsing_context& context, table& sources);
async::promise<icm::vector<query_result_cache<order_t<long>>>>
compute_order_results(const query_core::statement& statement, const parsing_context& context, table& sources);
async::promise<icm::vector<icm::bit_vector>> compute_filter_bits(const query_core::generic_functor<nd::array>& where,
                                                                 const parsing_context& context, table& sources);

} // namespace sqx::impl
