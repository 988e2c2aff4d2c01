/*
 * Checks explain_statements, which takes one record per statement, waits for each record's table,
 * and returns the joined text and JSON. A record pairs a shared promise of a table with a pointer
 * to the parsed statement, and the fixture keeps those statements alive. The settings supply the
 * function that collects column references, the planning services and, in one test, a cancel flag.
 * Covered are one, several and no statements, failures at different points, and cancelling between
 * steps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/exception.hpp"
#include "memory_column.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/parsing_helpers.hpp"
#include "sqx/compile/references.hpp"
#include "sqx/flow/parse_query.hpp"
#include "sqx/plan_services_double.hpp"
#include "sqx/strategies/explain_statements.hpp"
#include "support/await_promise.hpp"

namespace {

using test_support::await;

const std::string last = "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 ";

// One dataset with two int64 columns, a and b, holding 1, 2 and 3. Unlike a null dataset, this
// gives the explain real columns to resolve names against.
sqx::table numbers()
{
    std::vector<std::shared_ptr<heimdall::column_view>> columns;
    for (const char* name : {"a", "b"}) {
        columns.push_back(std::make_shared<test_columns::memory_column>(
            name, nd::impl::make_vector_array(icm::vector<std::int64_t>{1, 2, 3}),
            morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}))));
    }
    sqx::table t;
    t.datasets.emplace("", std::make_shared<test_columns::memory_dataset>(std::move(columns)));
    return t;
}

// WHERE and the first ORDER BY item, as the executor collects them.
void collect(const hsql::SelectStatement& s, bool, bool, sqx::impl::statement_references& refs)
{
    using sqx::impl::parsing_helpers::convert_expr;
    // A clause missing from the query is a null pointer in the parsed statement, so each is tested
    // before use. The two unnamed flags are ignored, as no query here groups or ungroups.
    if (s.where != nullptr) {
        sqx::impl::collect_references(convert_expr(s.where->condition), sqx::impl::reference_kind::data, refs);
    }
    if (s.order != nullptr && !s.order->empty()) {
        sqx::impl::collect_references(convert_expr(s.order->front()->expr), sqx::impl::reference_kind::data, refs);
    }
}

struct explain_fixture {
    sqx_test::plan_double planner;
    // Records hold raw pointers into these statements, so the fixture has to outlive every explain
    // that uses them. Growing the vector moves the shared pointers but not the statements they
    // own.
    std::vector<std::shared_ptr<hsql::SelectStatement>> parsed;

    sqx::impl::explain_record record(const std::string& query, async::promise<sqx::table> source)
    {
        parsed.push_back(sqx::impl::parse_query(query, false));
        return {async::shared_promise<sqx::table>(std::move(source)), parsed.back().get()};
    }
    // For tests where the table is not the point: its promise is already fulfilled.
    sqx::impl::explain_record record(const std::string& query)
    {
        return record(query, async::make_fulfilled_promise(numbers()));
    }
    sqx::explain_query_result explain(std::vector<sqx::impl::explain_record> records)
    {
        // The cancel flag is left at its default here; the cancel test fills in its own settings.
        sqx::impl::explain_settings settings;
        settings.collect_references = collect;
        settings.services = planner.services();
        return await(sqx::impl::explain_statements(std::move(records), std::move(settings)));
    }
};

TEST(explain_statements, one_statement_gives_its_plan_as_it_is)
{
    explain_fixture fx;
    // Even in a list, a single record gives a bare JSON object and not an array of one.
    const auto r = fx.explain({fx.record("SELECT * FROM t WHERE a > 1")});
    EXPECT_EQ(r.text, "Seq Scan on dataset\n" + last + "Filter: (a > 1)\n");
    EXPECT_EQ(r.json.dump(), R"j({"Plan":"Seq Scan on dataset","children":[{"Plan":"Filter: (a > 1)"}]})j");
}

TEST(explain_statements, a_statement_with_two_set_operations_gives_three_plans_in_walk_order)
{
    explain_fixture fx;
    std::vector<sqx::impl::explain_record> records;
    records.push_back(fx.record("SELECT * FROM t LIMIT 2"));
    records.push_back(fx.record("SELECT * FROM t WHERE b = 2"));
    records.push_back(fx.record("SELECT * FROM t ORDER BY a DESC"));
    const auto r = fx.explain(std::move(records));
    // The texts follow each other with no separator beyond their own line ends, so the unindented
    // scan lines are what shows where a plan begins.
    EXPECT_EQ(r.text, "Seq Scan on dataset\n" + last + "Limit (rows=2)\n" + "Seq Scan on dataset\n" + last +
                          "Filter: (b = 2)\n" + "Order By Scan on dataset\n" + last + "Sort by: a DESC\n");
    EXPECT_EQ(r.json.dump(), R"j([{"Plan":"Seq Scan on dataset","children":[{"Plan":"Limit (rows=2)"}]},)j"
                             R"j({"Plan":"Seq Scan on dataset","children":[{"Plan":"Filter: (b = 2)"}]},)j"
                             R"j({"Plan":"Order By Scan on dataset","children":[{"Plan":"Sort by: a DESC"}]}])j");
}

TEST(explain_statements, no_statement_gives_no_text_and_an_empty_array)
{
    explain_fixture fx;
    // With no records there is no table to wait for, and the result still has valid JSON.
    const auto r = fx.explain({});
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.json.dump(), "[]");
}

TEST(explain_statements, the_first_failure_fails_the_whole_explain)
{
    {
        explain_fixture fx;
        std::vector<sqx::impl::explain_record> records;
        records.push_back(fx.record("SELECT * FROM t"));
        // The first record is good, so this shows that a plan which could be made is not returned
        // when a later table fails.
        records.push_back(fx.record("SELECT * FROM t", async::make_error_promise<sqx::table>(std::make_exception_ptr(
                                                           std::runtime_error("The query source is not found.")))));
        EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] { (void)fx.explain(std::move(records)); }),
                  "The query source is not found.");
    }
    {
        explain_fixture fx;
        // Here the table arrives, and the failure comes from a function name that cannot be
        // resolved. The error keeps its own type and message on the way out.
        EXPECT_EQ(test_support::thrown_text<sqx::exception>(
                      [&] { (void)fx.explain({fx.record("SELECT * FROM t WHERE NOPE(a) > 1")}); }),
                  "Function 'NOPE' is not found in external function sources.");
    }
    {
        explain_fixture fx;
        // A table still resolving when its shared promise is cancelled.
        auto [pending, source] = async::make_promise_handle<sqx::table>();
        auto record = fx.record("SELECT * FROM t", std::move(source));
        record.source.cancel();
        EXPECT_THROW((void)fx.explain({record}), async::shared_promise_cancelled);
    }
}

// A filter, then the rest: the second stage's context is made once the
// first stage's text is done, which can run inline as a cancel comes.
TEST(explain_statements, a_cancelled_explain_builds_no_further_context)
{
    enum class cancel_at { never, before_the_table_arrives, while_the_first_stage_context_is_made };
    struct row {
        const char* name;
        // The last two fields are the calls expected to the reference collector and to
        // make_context. A full run collects once for the statement and makes two contexts, one per
        // stage.
        cancel_at at;
        int collected;
        int contexts;
    };
    for (const row& c : {row{"uncancelled", cancel_at::never, 1, 2},
                         row{"cancelled before the table arrives", cancel_at::before_the_table_arrives, 0, 0},
                         row{"cancelled while the first stage's context is made",
                             cancel_at::while_the_first_stage_context_is_made, 1, 1}}) {
        SCOPED_TRACE(c.name);
        explain_fixture fx;
        // Shared, because the flag is read by the explain and set from outside it, in one case
        // from within a service call.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        int collected = 0;
        // The services are copied so that make_context can be replaced, while the original still
        // does the work and counts its calls in the planner.
        auto services = std::make_shared<sqx::impl::plan_services>(*fx.planner.services());
        // The original function is captured before the assignment takes effect, so the wrapper
        // calls that one and not itself.
        services->make_context = [inner = services->make_context, cancelled, at = c.at](const query_core::statement& s,
                                                                                        const sqx::parsing_context& ctx,
                                                                                        const sqx::table& t) {
            // The context is made before the flag is set. It therefore counts as the one expected
            // context, and the cancel has to be noticed before the second stage asks for another.
            auto made = inner(s, ctx, t);
            if (at == cancel_at::while_the_first_stage_context_is_made) {
                cancelled->store(true);
            }
            return made;
        };
        // The table is held back so that the explain can start and then wait, which leaves room to
        // cancel before any work on the statement.
        auto [table, source] = async::make_promise_handle<sqx::table>();
        auto record = fx.record("SELECT * FROM t WHERE a > 1 ORDER BY b", std::move(source));
        sqx::impl::explain_settings settings;
        settings.collect_references = [&collected](const hsql::SelectStatement& s, bool group_by, bool ungroup,
                                                   sqx::impl::statement_references& refs) {
            ++collected;
            collect(s, group_by, ungroup, refs);
        };
        settings.services = services;
        settings.run_cancelled = cancelled;
        auto plan = sqx::impl::explain_statements({record}, std::move(settings));
        // The order matters: the explain is already waiting, the flag is set, and only then does
        // the table arrive. The explain must notice the flag when it resumes, so neither counter
        // moves from 0.
        if (c.at == cancel_at::before_the_table_arrives) {
            cancelled->store(true);
        }
        table.set_value(numbers());
        if (c.at == cancel_at::never) {
            EXPECT_EQ(await(std::move(plan)).text, "Seq Scan on dataset\n" + last + "Filter: (a > 1)\n" +
                                                       "    Order By Scan on result\n    " + last + "Sort by: b\n");
        } else {
            EXPECT_THROW((void)await(std::move(plan)), async::operation_cancelled);
        }
        // The exception alone would not show when the work stopped; the two counters do.
        // Cancelling during the first context leaves 1 and 1, against 1 and 2 for a full run.
        EXPECT_EQ(collected, c.collected);
        EXPECT_EQ(fx.planner.contexts_made, c.contexts);
    }
}

} // namespace
