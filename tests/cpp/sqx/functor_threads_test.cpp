/*
 * Runs compiled filter functors from six threads at once and compares their answers with those of
 * a single thread. The main thread builds one batch, compiles five expressions and records their
 * expected truth values before a worker exists. From then on the workers share the functors, the
 * batch and the expected values by reference and only read them. The sole shared value they write
 * is an atomic mismatch count, checked after the joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "morvenic_core/sample_range.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_core/expr.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/stand_in_column.hpp"

namespace {

using query_core::binary_op;
using query_core::expr;

expr col(const std::string& name)
{
    return expr(query_core::column_expr{name, ""});
}

// Reads the first value of each row as bool. Reading belongs to the test, since a result may
// compute a row when it is read rather than when the functor runs.
std::vector<bool> truth(const nd::array& r)
{
    std::vector<bool> out;
    for (std::uint64_t i = 0; i < r.size(); ++i) {
        out.push_back(r[i].value<bool>(0));
    }
    return out;
}

// Compiled functors are shared by the executor's workers: one functor of
// every kind, evaluated from several threads at once over the same batch,
// gives every thread the single-threaded result.
TEST(compiled_functors, evaluate_from_several_threads_at_once)
{
    constexpr std::int64_t rows = 512;
    sqx::parsing_context ctx;
    morvenic_core::batch batch;
    icm::vector<std::int32_t> numbers;
    nd::string_list names;
    for (std::int64_t i = 0; i < rows; ++i) {
        // Numbers cycle through 0 to 16 and every third name starts with ab (ab0, xy1, xy2, ab3),
        // so the conditions below are true for some rows and false for others.
        numbers.push_back(static_cast<std::int32_t>(i % 17));
        names.push_back((i % 3 == 0 ? "ab" : "xy") + std::to_string(i));
    }
    // The context describes the columns for compiling and the batch holds their values; the names
    // must agree in both.
    ctx.columns.push_back(sqx_test::stand_in_column::make("n", nd::dtype::int32));
    ctx.columns.push_back(sqx_test::stand_in_column::make("s", nd::dtype::str));
    batch.columns.push_back({"n", nd::impl::make_vector_array(std::move(numbers))});
    batch.columns.push_back({"s", nd::make_string_vector_array(std::move(names))});

    const auto in_list = query_core::make_list(query_core::expr_vector{expr(std::int64_t{1}), expr(std::int64_t{5})});
    const std::vector<expr> expressions = {
        query_core::make_binary(binary_op::in, col("n"), in_list),
        query_core::make_ternary(query_core::ternary_op::between, col("n"), expr(std::int64_t{3}),
                                 expr(std::int64_t{9})),
        query_core::make_binary(binary_op::like, col("s"), expr(std::string("ab%"))),
        query_core::make_binary(binary_op::greater,
                                query_core::make_binary(binary_op::modulo, col("n"), expr(std::int64_t{4})),
                                expr(std::int64_t{1})),
        query_core::make_binary(
            binary_op::logical_and, query_core::make_binary(binary_op::less, col("n"), expr(std::int64_t{8})),
            query_core::make_unary(query_core::unary_op::logical_not,
                                   query_core::make_unary(query_core::unary_op::is_null, col("n")))),
    };
    std::vector<query_core::generic_functor<nd::array>> functors;
    std::vector<std::vector<bool>> expected;
    const auto range = morvenic_core::sample_range::slice(batch, 0, rows);
    for (const auto& e : expressions) {
        functors.push_back(sqx::impl::parsing_helpers::generate_functor(e, ctx));
        // The expected values cover the whole batch with parameter set 0. No expression has a
        // parameter, so the other set numbers used by the workers must not change them.
        expected.push_back(truth(functors.back()(range, {}, 0)));
    }

    constexpr int threads = 6;
    // The latch holds the workers until the sixth arrives, so that their evaluations overlap.
    std::latch start(threads);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The loop counter is captured by value because it changes while the threads run. The rest
        // is captured by reference and outlives the workers, which are joined below.
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < 40; ++round) {
                // With five functors and six threads, threads 0 and 5 use the same functor in
                // every round, while the others move through the list staggered.
                const std::size_t f = static_cast<std::size_t>(t + round) % functors.size();
                const auto part = morvenic_core::sample_range::slice(batch, round, rows);
                const auto got = truth(functors[f](part, {}, round % 3));
                // The slice starts at row round, so result row 0 is batch row round and the
                // expected values are shifted alike: round 39 compares 473 rows.
                const std::vector<bool> want(expected[f].begin() + round, expected[f].end());
                if (got != want) {
                    mismatches.fetch_add(1);
                }
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
