/*
 * Checks plans made with the services the strategies run by, in place of the planner double. The
 * helper builds a table and a flow double, compiles the query, resolves the context for the names
 * the statement refers to, and passes both to describe_scan. Running a query with and without an
 * index shows that the scan line follows what the index reports. A last test covers the step from
 * finished text to its JSON.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sqx/strategies/explain_statement.hpp"
#include "sqx/strategies/strategy_utilities.hpp"
#include "strategy_fixture.hpp"
#include "support/await_promise.hpp"

namespace {

using namespace strategy_test;

const std::string mid = "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ";
const std::string last = "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 ";

// The plan of a query over six numbered rows, through the context tests the
// strategies run by, with an index on year that orders anything or none.
std::string plan(const std::string& query, bool indexed)
{
    // The same index object goes to the flow and to the column source, so both sides agree on
    // whether there is one. Without it top_k_index keeps its default.
    flow_double doubles;
    if (indexed) {
        auto index = std::make_shared<index_double>();
        index->orders = true;
        doubles.top_k_index = index;
    }
    const auto flow = doubles.flow();
    const auto t = table_of({{"", numbered_source(6, doubles.top_k_index)}});
    const auto s = compile(query, t);
    // The context has to be resolved before the plan is described, since describe_scan takes it as
    // an input.
    auto ctx = test_support::await(
        flow.resolve_function(t, sqx::impl::collect_referenced_names(s, true), nd::array(), run_context().options));
    return test_support::await(sqx::impl::describe_scan(s, ctx, t, std::make_shared<std::int32_t>(0),
                                                        sqx::impl::strategy_plan_services(flow)));
}

TEST(explain_statement, plans_follow_the_context_tests_of_the_strategies)
{
    struct plan_case {
        const char* query;
        bool indexed;
        std::string text;
    };
    // The first two cases differ only in the index, and only their scan line changes. Having an
    // index is not enough by itself: GROUP BY, or an ORDER BY without a LIMIT, keeps the second
    // stage off it even when one is offered.
    const std::vector<plan_case> cases = {
        {"SELECT * FROM t ORDER BY year LIMIT 3", true,
         "Index Scan on column 'year'\n" + mid + "Sort by: year\n" + last + "Limit (rows=3)\n"},
        {"SELECT * FROM t ORDER BY year LIMIT 3", false,
         "Seq Scan on dataset\n" + mid + "Sort by: year\n" + last + "Limit (rows=3)\n"},
        {"SELECT * FROM t WHERE a > 10 ORDER BY year DESC LIMIT 3", true,
         "Seq Scan on dataset\n" + last + "Filter: (a > 10)\n" + "    Index Scan on column 'year'\n" + "    " + mid +
             "Sort by: year DESC\n" + "    " + last + "Limit (rows=3)\n"},
        {"SELECT * FROM t WHERE a > 10 GROUP BY b ORDER BY year LIMIT 3", true,
         "Seq Scan on dataset\n" + last + "Filter: (a > 10)\n" + "    Seq Scan on result\n" + "    " + mid +
             "Sort by: year\n" + "    " + mid + "Group by: b \n" + "    " + last + "Limit (rows=3)\n"},
        {"SELECT * FROM t WHERE a > 10 ORDER BY year", true,
         "Seq Scan on dataset\n" + last + "Filter: (a > 10)\n" + "    Order By Scan on result\n" + "    " + last +
             "Sort by: year\n"},
        {"SELECT * FROM t GROUP BY b", false, "Group By Scan on dataset\n" + last + "Group by: b \n"},
    };
    for (const auto& c : cases) {
        // Two cases share the same query text, so the trace also says whether the index was
        // present.
        SCOPED_TRACE(std::string(c.query) + (c.indexed ? " with index" : ""));
        EXPECT_EQ(plan(c.query, c.indexed), c.text);
    }
}

TEST(explain_statement, plan_from_text_pairs_the_text_with_its_json)
{
    // A single top-level line gives one object, with the clause line as its child, and the text is
    // returned unchanged.
    const auto [text, json] = sqx::impl::plan_from_text("Seq Scan on dataset\n" + last + "Limit (rows=3)\n");
    EXPECT_EQ(text, "Seq Scan on dataset\n" + last + "Limit (rows=3)\n");
    EXPECT_EQ(json.dump(), R"j({"Plan":"Seq Scan on dataset","children":[{"Plan":"Limit (rows=3)"}]})j");
}

} // namespace
