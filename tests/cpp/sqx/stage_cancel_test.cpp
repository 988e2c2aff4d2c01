// A stage of a run that starts from the previous stage's completion, which
// can run it inline before a cancel of the run reaches its promise, finds the
// run's cancel flag and starts nothing once it is set.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/exception.hpp"
#include "hsql/select_statement.hpp"
#include "icm/vector.hpp"
#include "memory_column.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/executor/clause_filters.hpp"
#include "sqx/flow/parse_query.hpp"
#include "sqx/strategies/strategy_index_search.hpp"
#include "sqx/strategies/strategy_number_groups.hpp"
#include "sqx/strategies/strategy_text_groups.hpp"
#include "strategy_fixture.hpp"
#include "support/await_promise.hpp"
#include "support/process_queues.hpp"

namespace {

using namespace strategy_test;
using test_support::await;

// A column whose reads of rows are counted and, once `cancel_on_read` is
// given, set that flag: a cancel of the run that lands while a stage reads
// the column.
class cancelling_column final : public test_columns::memory_column {
public:
    using memory_column::memory_column;
    // Null by default, in which case reads are counted and cancel nothing.
    std::shared_ptr<std::atomic<bool>> cancel_on_read;
    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);

    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options o,
                                            std::shared_ptr<nd::array_allocator> allocator) override
    {
        ++*reads;
        // The flag is set before the read is passed on, so the values still arrive, but to a run
        // that is already cancelled.
        if (cancel_on_read) {
            cancel_on_read->store(true);
        }
        return memory_column::request_range(start, end, o, std::move(allocator));
    }
};

// The keys k: 1, 1, 2, 2, 3, as numbers or as the texts "1", "1", "2", "2",
// "3"; three groups, three distinct rows.
std::shared_ptr<cancelling_column> keys(bool text = false)
{
    if (text) {
        nd::string_list texts{"1", "1", "2", "2", "3"};
        return std::make_shared<cancelling_column>("k", nd::make_string_vector_array(std::move(texts)),
                                                   morvenic_core::type::make_text());
    }
    return std::make_shared<cancelling_column>(
        "k", nd::impl::make_vector_array(icm::vector<std::int64_t>{1, 1, 2, 2, 3}),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})));
}

// The keys' arrival starts the grouping, or the general path when the keys
// do not read in place (the texts of a strided view here).
TEST(stage_cancel, a_grouping_whose_keys_arrive_after_the_cancel_groups_nothing)
{
    struct row {
        const char* name;
        bool text;
        bool cancel;
        // Uncancelled: the rows of the one table, and the runs of the
        // general path, which hands back the source.
        std::int64_t rows;
        int general_runs;
    };
    // A number grouping turns the keys 1, 1, 2, 2, 3 into 3 rows, one for each group. The text
    // keys take the general path, which returns the source with all 5 rows. The row count is
    // compared in the uncancelled cases alone.
    for (const row& c :
         {row{"number keys", false, false, 3, 0}, row{"number keys, cancelled while read", false, true, 0, 0},
          row{"text keys", true, false, 5, 1}, row{"text keys, cancelled while read", true, true, 0, 0}}) {
        SCOPED_TRACE(c.name);
        auto k = keys(c.text);
        const auto t = table_of({{"", dataset({k})}});
        const auto s = compile("SELECT * FROM t GROUP BY k", t);
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        // Attached after the statement is compiled, so the read that sets the flag is one made by
        // the grouping.
        if (c.cancel) {
            k->cancel_on_read = cancelled;
        }
        auto ctx = run_context();
        ctx.run_cancelled = cancelled;
        int general_runs = 0;
        // Counts through a reference to a local of this loop pass, so the run has to finish before
        // the pass ends. The table is captured by value.
        const auto general = [&general_runs, t] {
            ++general_runs;
            return async::make_fulfilled_promise(icm::vector<sqx::table>{t});
        };
        auto grouped = c.text ? sqx::impl::run_text_grouping(s, ctx, t, general)
                              : sqx::impl::run_number_grouping(s, ctx, t, general);
        ASSERT_TRUE(grouped.has_value());
        // One read is expected in all four cases. The cancel lands during that read, so it stops
        // what follows the keys' arrival, not the fetch of the keys.
        EXPECT_EQ(k->reads->load(), 1);
        if (c.cancel) {
            EXPECT_THROW((void)await(std::move(*grouped)), async::operation_cancelled);
        } else {
            const auto tables = await(std::move(*grouped));
            ASSERT_EQ(tables.size(), 1u);
            EXPECT_EQ(sqx::impl::table_row_count(tables[0]), c.rows);
        }
        // Checked after the await because the general path starts from the arrival of the keys. A
        // cancelled text grouping must not fall back to it either.
        EXPECT_EQ(general_runs, c.general_runs);
    }
}

TEST(stage_cancel, the_having_condition_of_a_cancelled_run_reads_nothing)
{
    test_support::process_queues queues;
    const auto parsed = sqx::impl::parse_query("SELECT * FROM t GROUP BY k HAVING k > 1", false);
    // A plain pointer into the parsed statement, which therefore has to outlive both passes of the
    // loop.
    const hsql::Expr* having = parsed->group_by->having;
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "uncancelled");
        auto k = keys();
        const auto t = table_of({{"", dataset({k})}});
        // Here the flag is already set when the stage is called, so not even the first read may
        // happen.
        auto cancelled = std::make_shared<std::atomic<bool>>(cancel);
        auto run = sqx::impl::filter_tables(having, icm::vector<sqx::table>{t}, nd::array(), sqx::options{}, cancelled);
        if (cancel) {
            EXPECT_THROW((void)await(std::move(run)), async::operation_cancelled);
            EXPECT_EQ(k->reads->load(), 0);
        } else {
            const auto tables = await(std::move(run));
            ASSERT_EQ(tables.size(), 1u);
            // Of the keys 1, 1, 2, 2, 3 the condition k > 1 keeps 2, 2 and 3, which makes three
            // rows.
            EXPECT_EQ(sqx::impl::table_row_count(tables[0]), 3);
        }
    }
}

TEST(stage_cancel, distinct_reads_no_further_view_once_the_run_is_cancelled)
{
    enum class cancel_at { never, before, while_the_first_is_read };
    struct row {
        const char* name;
        cancel_at at;
        sqx::impl::distinct_window window;
        // Rows of each view when uncancelled.
        std::int64_t rows;
        int second_reads;
    };
    // Without a window each view keeps one row for each of the keys 1, 2 and 3. The window {true,
    // 1, 5} cuts those three to two. The last two cases expect no read of the second view, whether
    // the cancel comes before the call or during the first view's read.
    for (const row& c : {row{"uncancelled", cancel_at::never, {}, 3, 1},
                         row{"uncancelled, with a window", cancel_at::never, {true, 1, 5}, 2, 1},
                         row{"cancelled before", cancel_at::before, {}, 0, 0},
                         row{"cancelled while the first view is read", cancel_at::while_the_first_is_read, {}, 0, 0}}) {
        SCOPED_TRACE(c.name);
        auto first = keys();
        auto second = keys();
        auto cancelled = std::make_shared<std::atomic<bool>>(c.at == cancel_at::before);
        if (c.at == cancel_at::while_the_first_is_read) {
            // The first view's read sets the flag shared with the run, which puts the cancel
            // between the two views.
            first->cancel_on_read = cancelled;
        }
        auto run = sqx::impl::distinct_views({dataset({first}), dataset({second})}, c.window, cancelled);
        // Checked before the await: reads of these in-memory columns are started inside the call,
        // so the count is already settled.
        EXPECT_EQ(second->reads->load(), c.second_reads);
        if (c.at == cancel_at::never) {
            const auto views = await(std::move(run));
            ASSERT_EQ(views.size(), 2u);
            for (const auto& view : views) {
                // Both views hold the same keys and still keep their full count, so rows are made
                // distinct within a view and not across views.
                EXPECT_EQ(view->size(), c.rows);
            }
        } else {
            EXPECT_THROW((void)await(std::move(run)), async::operation_cancelled);
        }
    }
}

// The DATA values a lookup needs arrive, and start the index lookup, as a
// stage of their own.
TEST(stage_cancel, an_index_lookup_whose_values_arrive_after_the_cancel_asks_no_index)
{
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled while fetched" : "uncancelled");
        auto index = std::make_shared<index_double>();
        index->text = true;
        // The rows the index double answers with. They are checked by their number at the end.
        index->rows = {1, 3};
        const auto view = dataset({keys()});
        const auto t = table_of({{"", view}});
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        flow_double doubles;
        auto f = doubles.flow();
        int fetches = 0;
        // Replaces just the fetch of the flow. The flag is stored before a promise that is already
        // fulfilled is returned, so the lookup that follows the values can run at once and must
        // find the flag set. When cancel is false the store leaves the flag as it was.
        f.fetch_data_references = [cancelled, cancel, &fetches](const std::vector<query_core::data_reference>&,
                                                                const sqx::table&) {
            ++fetches;
            cancelled->store(cancel);
            return async::make_fulfilled_promise(query_core::bound_values{});
        };
        auto ctx = run_context();
        ctx.run_cancelled = cancelled;
        // One pending data reference on k makes the lookup fetch values before it can ask the
        // index.
        ctx.data_calls = {{"", "k", 0}};
        query_core::text_search_info info;
        info.column_name = "k";
        info.query_texts.push_back({"1"});
        auto run = sqx::impl::search_index(ctx, t, info, index, view, f);
        // The fetch happens in both cases, since the cancel lands inside it.
        EXPECT_EQ(fetches, 1);
        // The values arrive without delay, so an uncancelled search has already reached the index
        // when the call returns.
        EXPECT_EQ(*index->searches, cancel ? 0 : 1);
        if (cancel) {
            EXPECT_THROW((void)await(std::move(run)), async::operation_cancelled);
        } else {
            const auto found = await(std::move(run));
            ASSERT_EQ(found.size(), 1u);
            // The result holds a bitmap of matching rows. Rows 1 and 3 from the index give a
            // cardinality of 2.
            EXPECT_EQ(std::get<icm::roaring>(found[0]).cardinality(), 2u);
        }
    }
}

} // namespace
