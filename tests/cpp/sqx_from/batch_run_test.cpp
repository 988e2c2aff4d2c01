// Batch runs: the parameter check, one view per row in row order, the
// failure of one row, and the query queue.

#include <gtest/gtest.h>

#include <thread>

#include "from_fixture.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/executor/batch_run.hpp"
#include "sqx/executor/query_queue.hpp"
#include "sqx/memory_column.hpp"

namespace from_test {
namespace {

// Drives sqx::run_batch with a host double in place of a real executor. The host is first asked
// for its statements (the walk), then evaluates the whole parameter array into one promise per
// row, and sqx::join_row_views turns those into a single promise of views. Two counters on the
// double show how far a run got before it ended. The query queue is shared by the whole process,
// so a test that sets its limit also changes how later tests in the same process run.
nd::array parameter_rows(const std::vector<std::int64_t>& values, std::int64_t rows, std::int64_t width)
{
    return nd::impl::make_vector_array_with_shape<std::int64_t>(icm::vector<std::int64_t>(values.begin(), values.end()),
                                                                icm::shape{rows, width});
}

// An executor double: each row's view holds the row's first value; a row
// whose first value is -1 fails. Rows settle in reverse order on another
// thread, so the join has to put them back in row order.
class batch_double final : public sqx::batch_host {
public:
    // Atomic because the last test shares one host between six calling threads.
    std::atomic<int> walks{0};
    std::atomic<int> evaluations{0};
    // A plain bool, so it must be set before the run starts and left alone afterwards.
    bool walk_throws = false;

    std::shared_ptr<statements> collect_statements(std::shared_ptr<std::atomic<bool>>) override
    {
        // Counted before the throw, so a failing walk still shows up as one walk.
        walks.fetch_add(1);
        if (walk_throws) {
            throw sqx::parser_error("NATURAL JOIN is not supported.");
        }
        return std::make_shared<statements>();
    }

    async::promise<sqx::batch_views> evaluate_batch(std::shared_ptr<statements>, const nd::array& parameters) override
    {
        evaluations.fetch_add(1);
        std::vector<async::promise<view_ptr>> rows;
        std::vector<std::pair<async::handle_base<view_ptr>, std::int64_t>> handles;
        // Each handle goes to the settling thread with its row's first value, so that thread never
        // touches the parameters reference after this call returns. With no rows both vectors stay
        // empty.
        for (std::uint64_t r = 0; r < parameters.size(); ++r) {
            auto [handle, row] = async::make_promise_handle<view_ptr>();
            handles.emplace_back(std::move(handle), parameters[r].value<std::int64_t>(0));
            rows.push_back(std::move(row));
        }
        // Detached, so it may outlive this call: it owns the handles by move and captures neither
        // this nor the parameters.
        std::thread([handles = std::move(handles)]() mutable {
            for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
                if (it->second == -1) {
                    it->first.set_exception(std::make_exception_ptr(sqx::exception("row failed")));
                    // The remaining rows still settle after a failure: {1, -1, 3} settles 3, then
                    // fails -1, then settles 1.
                    continue;
                }
                it->first.set_value(
                    std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{
                        std::make_shared<test_columns::memory_column>("p", int_values({it->second}), int_type())}));
            }
        }).detach();
        return sqx::join_row_views(std::move(rows));
    }
};

std::vector<std::int64_t> first_values(const sqx::batch_views& views)
{
    std::vector<std::int64_t> out;
    for (const auto& v : views) {
        out.push_back(ints_of(*v, "p").at(0));
    }
    return out;
}

TEST(batch_run, yields_one_view_per_parameter_row_in_row_order)
{
    struct case_type {
        const char* name;
        nd::array parameters;
        std::vector<std::int64_t> expected;
    };
    // In the three-row case the second column is filler: row 1 starts at element 2 of the flat
    // values and yields 8.
    const std::vector<case_type> cases = {
        {"three rows", parameter_rows({7, 0, 8, 0, 9, 0}, 3, 2), {7, 8, 9}},
        {"no rows", parameter_rows({}, 0, 2), {}},
        {"one row", parameter_rows({5}, 1, 1), {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = std::make_shared<batch_double>();
        EXPECT_EQ(first_values(await(sqx::run_batch(host, c.parameters))), c.expected);
        // One walk serves all rows of a batch, and a batch of no rows walks once too.
        EXPECT_EQ(host->walks.load(), 1);
    }
}

TEST(batch_run, refuses_a_parameter_array_of_fewer_than_two_dimensions_before_walking)
{
    auto host = std::make_shared<batch_double>();
    const auto flat = int_values({1, 2, 3});
    // The refusal arrives through the returned promise; an exception thrown by the call itself
    // would escape failure_text.
    EXPECT_EQ(test_support::failure_text<sqx::exception>(sqx::run_batch(host, flat)),
              "Parameter dimension must be >= 2.");
    EXPECT_EQ(host->walks.load(), 0);
    EXPECT_EQ(host->evaluations.load(), 0);
}

TEST(batch_run, fails_whole_when_one_row_fails)
{
    auto host = std::make_shared<batch_double>();
    EXPECT_EQ(test_support::failure_text<sqx::exception>(sqx::run_batch(host, parameter_rows({1, -1, 3}, 3, 1))),
              "row failed");
}

TEST(batch_run, throws_the_walk_error_without_the_query_queue_and_fails_the_promise_with_it)
{
    auto host = std::make_shared<batch_double>();
    host->walk_throws = true;
    // The queue, once made, lives as long as the process: a repeated run of
    // this program meets it here already.
    if (sqx::max_num_parallel_queries() == 0) {
        // Without the queue the walk's exception leaves run_batch directly, so the call has to sit
        // inside the lambda.
        EXPECT_EQ(test_support::thrown_text<sqx::parser_error>(
                      [&] { (void)sqx::run_batch(host, parameter_rows({1}, 1, 1)); }),
                  "NATURAL JOIN is not supported.");
    }
    sqx::set_max_num_parallel_queries(2);
    EXPECT_EQ(test_support::failure_text<sqx::exception>(sqx::run_batch(host, parameter_rows({1}, 1, 1))),
              "NATURAL JOIN is not supported.");
}

TEST(batch_run, runs_from_many_threads_through_the_query_queue)
{
    sqx::set_max_num_parallel_queries(2);
    auto host = std::make_shared<batch_double>();
    constexpr int threads = 6;
    constexpr int runs = 15;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are running.
        callers.emplace_back([&, t] {
            for (int i = 0; i < runs; ++i) {
                // Pairs are unique across threads since runs stays below 100: thread 2, run 3 asks
                // for {203, 204}, so another run's answer would be noticed.
                const std::int64_t a = t * 100 + i;
                const auto views = await(sqx::run_batch(host, parameter_rows({a, a + 1}, 2, 1)));
                if (first_values(views) != std::vector<std::int64_t>{a, a + 1}) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& c : callers) {
        c.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // One evaluation per run, not per row: 6 * 15 = 90, although each run has two rows.
    EXPECT_EQ(host->evaluations.load(), threads * runs);
}

} // namespace
} // namespace from_test
