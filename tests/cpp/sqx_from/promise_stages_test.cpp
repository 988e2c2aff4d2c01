// The promise stages of FROM resolution and of a run: a cancelled stage runs
// no work and reaches back to what it waits on, and the first failing input
// of a FROM list or a join fails it at once and cancels the inputs still
// pending.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "async/main_queue.hpp"
#include "async/queue.hpp"
#include "from_fixture.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/executor/batch_run.hpp"
#include "sqx/executor/executor.hpp"
#include "sqx/memory_column.hpp"
#include "support/eventually.hpp"
#include "support/process_queues.hpp"

namespace from_test {
namespace {

using namespace std::chrono_literals;

// Holds the main queue from construction until `open`, so that whatever the
// test posts there meanwhile waits behind it. The holding task has started
// before the constructor returns: urgent tasks posted later cannot overtake
// it.
class main_queue_gate {
public:
    main_queue_gate()
    {
        auto started = std::make_shared<std::promise<void>>();
        auto running = started->get_future();
        auto opened = opened_.get_future().share();
        async::current_main_queue().submit([started, opened] {
            started->set_value();
            opened.wait();
        });
        running.wait();
    }
    main_queue_gate(const main_queue_gate&) = delete;
    main_queue_gate& operator=(const main_queue_gate&) = delete;
    ~main_queue_gate() { open(); }

    // Lets the main queue go on and waits until it has run what was queued
    // behind the gate, and what those tasks queued in turn.
    void open()
    {
        if (open_) {
            return;
        }
        open_ = true;
        opened_.set_value();
        for (int pass = 0; pass < 3; ++pass) {
            auto done = std::make_shared<std::promise<void>>();
            auto finished = done->get_future();
            async::current_main_queue().submit([done] { done->set_value(); });
            finished.wait();
        }
    }

private:
    std::promise<void> opened_;
    bool open_ = false;
};

// Sub-queries answered by the name their FROM clause reads: "pending" waits
// on a handle the test keeps, "failing" fails at once.
struct sub_query_answers {
    std::map<std::string, async::handle_base<view_ptr>> pending;

    void install(host& h)
    {
        h.subquery = [this](const hsql::SelectStatement& statement) -> async::promise<view_ptr> {
            const std::string name =
                statement.from != nullptr && statement.from->name != nullptr ? statement.from->name : std::string();
            if (name == "failing") {
                return async::make_error_promise<view_ptr>(std::make_exception_ptr(sqx::exception("side failed")));
            }
            auto [handle, answer] = async::make_promise_handle<view_ptr>();
            pending.emplace(name, std::move(handle));
            return std::move(answer);
        };
    }
};

async::promise<sqx::table> start_resolution(const std::shared_ptr<host>& h, const std::string& query)
{
    auto statement = sqx::impl::parse_query(query, false);
    return sqx::resolve_from_item(h, sqx::impl::make_from_source(statement->from, 1));
}

class promise_stages : public ::testing::Test {
    test_support::process_queues queues_;
};

TEST_F(promise_stages, a_named_source_cancelled_before_its_task_runs_is_never_opened)
{
    const auto url = make_numbers("stages-named", 4);
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "kept");
        auto h = std::make_shared<host>();
        async::promise<sqx::table> table;
        {
            main_queue_gate gate;
            table = start_resolution(h, "SELECT * FROM \"" + url + "\" AS a");
            if (cancel) {
                table.cancel();
            }
        }
        if (cancel) {
            EXPECT_EQ(h->opens.load(), 0);
            EXPECT_THROW(await(std::move(table), 5s), async::operation_cancelled);
        } else {
            EXPECT_EQ(ints_of(*await(std::move(table)).datasets.at("a"), "n"), counting(4));
            EXPECT_EQ(h->opens.load(), 1);
        }
    }
}

// The run's cancel sets its flag before it reaches the promises: a task
// that runs in between opens nothing, whatever FROM item reached it.
TEST_F(promise_stages, a_named_source_of_a_run_cancelled_before_its_task_runs_is_never_opened)
{
    const auto first = "\"" + make_numbers("stages-flag-a", 4) + "\"";
    const auto second = "\"" + make_numbers("stages-flag-b", 4) + "\"";
    struct row {
        std::string from;
        int opens;
    };
    for (const row& c : {row{"SELECT * FROM " + first + " AS a", 1},
                         row{"SELECT * FROM " + first + " AS a JOIN " + second + " AS b ON a.n = b.n", 2},
                         row{"SELECT * FROM " + first + " AS a, " + second + " AS b", 2}}) {
        for (const bool cancel : {true, false}) {
            SCOPED_TRACE(c.from + (cancel ? ", cancelled" : ", kept"));
            auto h = std::make_shared<host>();
            auto cancelled = std::make_shared<std::atomic<bool>>(false);
            auto statement = sqx::impl::parse_query(c.from, false);
            async::promise<sqx::table> table;
            {
                main_queue_gate gate;
                table = sqx::resolve_from_item(h, sqx::impl::make_from_source(statement->from, 1), cancelled);
                cancelled->store(cancel);
            }
            if (cancel) {
                EXPECT_THROW(await(std::move(table), 5s), async::operation_cancelled);
                EXPECT_EQ(h->opens.load(), 0);
            } else {
                EXPECT_EQ(ints_of(*await(std::move(table)).datasets.at("a"), "n"), counting(4));
                EXPECT_EQ(h->opens.load(), c.opens);
            }
        }
    }
}

TEST_F(promise_stages, cancelling_a_sub_query_table_cancels_the_nested_run)
{
    auto h = std::make_shared<host>();
    sub_query_answers answers;
    answers.install(*h);
    auto table = start_resolution(h, "SELECT * FROM (SELECT * FROM pending) AS s");
    ASSERT_EQ(answers.pending.count("pending"), 1u);
    const auto& nested = answers.pending.at("pending");
    EXPECT_FALSE(nested.is_cancelled());
    table.cancel();
    EXPECT_TRUE(nested.is_cancelled());
}

// A join fires its failure first and cancels its pending inputs right after,
// on the thread that delivered the failure: the tests poll for the cancels.
using test_support::eventually;

// The failing input settles at once while the other one waits for ever: the
// list or join fails without waiting for it, with the failing side's own
// error, and cancels it, whichever side fails.
TEST_F(promise_stages, the_first_failing_input_of_a_list_or_join_fails_it_and_cancels_the_pending_one)
{
    struct case_type {
        const char* name;
        std::string query;
    };
    const std::vector<case_type> cases = {
        {"list, second item fails", "SELECT * FROM (SELECT * FROM pending) AS a, (SELECT * FROM failing) AS b"},
        {"list, first item fails", "SELECT * FROM (SELECT * FROM failing) AS a, (SELECT * FROM pending) AS b"},
        {"join, right side fails",
         "SELECT * FROM (SELECT * FROM pending) AS a JOIN (SELECT * FROM failing) AS b ON a.n = b.n"},
        {"join, left side fails",
         "SELECT * FROM (SELECT * FROM failing) AS a JOIN (SELECT * FROM pending) AS b ON a.n = b.n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = std::make_shared<host>();
        sub_query_answers answers;
        answers.install(*h);
        auto table = start_resolution(h, c.query);
        EXPECT_EQ(test_support::thrown_text<sqx::exception>([&] { await(std::move(table), 5s); }), "side failed");
        ASSERT_EQ(answers.pending.count("pending"), 1u);
        const auto& pending = answers.pending.at("pending");
        EXPECT_TRUE(eventually([&] { return pending.is_cancelled(); }));
    }
}

// A view that counts how often its columns are asked for: every stage of a
// run past the statement walk reads them.
class counting_view final : public heimdall::dataset_view {
public:
    counting_view() : column_(std::make_shared<test_columns::memory_column>("n", int_values({1, 2, 3}), int_type())) {}
    icm::json to_json() const override { return {}; }
    std::int32_t columns_count() const override { return 1; }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t) const override
    {
        reads.fetch_add(1);
        return column_;
    }

    mutable std::atomic<int> reads{0};

private:
    std::shared_ptr<heimdall::column_view> column_;
};

// The evaluation reads the run's snapshot alone: it needs no turn of the
// main queue, so a run over a view answers while that queue is busy.
TEST_F(promise_stages, a_run_evaluates_and_answers_while_the_main_queue_is_busy)
{
    auto view = std::make_shared<counting_view>();
    auto statement = sqx::impl::parse_query("SELECT n WHERE n > 1", false);
    sqx::options over_the_view;
    over_the_view.flag_0 = 0;
    auto run = sqx::executor::make(statement.get(), statement, "SELECT n WHERE n > 1", view, over_the_view, {});
    main_queue_gate gate;
    EXPECT_EQ(ints_of(*await(run->run_internal()), "n"), (std::vector<std::int64_t>{2, 3}));
    EXPECT_GT(view->reads.load(), 0);
}

// A batch host whose evaluation waits on a handle the test keeps.
class pending_batch final : public sqx::batch_host {
public:
    std::atomic<int> evaluations{0};
    async::handle_base<sqx::batch_views> evaluation;

    std::shared_ptr<statements> collect_statements(std::shared_ptr<std::atomic<bool>>) override
    {
        return std::make_shared<statements>();
    }
    async::promise<sqx::batch_views> evaluate_batch(std::shared_ptr<statements>, const nd::array&) override
    {
        evaluations.fetch_add(1);
        auto [handle, promise] = async::make_promise_handle<sqx::batch_views>();
        evaluation = handle;
        return std::move(promise);
    }
};

// A batch's evaluation starts at once, the main queue busy or not, and a
// cancel of the batch reaches the evaluation it started.
TEST_F(promise_stages, a_batch_evaluates_while_the_main_queue_is_busy_and_its_cancel_reaches_the_evaluation)
{
    const auto rows =
        nd::impl::make_vector_array_with_shape<std::int64_t>(icm::vector<std::int64_t>{1, 2}, icm::shape{2, 1});
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "kept");
        auto host = std::make_shared<pending_batch>();
        main_queue_gate gate;
        auto result = sqx::run_batch_internal(host, rows);
        ASSERT_EQ(host->evaluations.load(), 1);
        if (cancel) {
            result.cancel();
            EXPECT_TRUE(host->evaluation.is_cancelled());
            EXPECT_THROW(await(std::move(result), 5s), async::operation_cancelled);
        } else {
            host->evaluation.set_value(sqx::batch_views(2));
            EXPECT_EQ(await(std::move(result)).size(), 2u);
        }
    }
}

} // namespace
} // namespace from_test
