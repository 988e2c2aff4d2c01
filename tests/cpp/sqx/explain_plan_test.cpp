/*
 * Checks the plan text that describe_scan and its helpers give for a compiled statement. The
 * fixture parses and compiles a query, describes it against a table with no data behind it, and
 * the finished text is compared in full. A scan line names the stage that runs, and the marked
 * lines below it name the clauses that stage handles. A WHERE followed by an ordering or sampling
 * gives a second stage, indented by four spaces. The services come from a test planner, so what is
 * tested is the choice of stages and the layout, not query results.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sqx/compile/compile_statement.hpp"
#include "sqx/flow/parse_query.hpp"
#include "sqx/plan_services_double.hpp"
#include "sqx/stand_in_column.hpp"
#include "sqx/strategies/explain_plan.hpp"
#include "sqx/strategies/explain_query_result.hpp"

namespace {

using sqx_test::stand_in_column;

// Opens a clause line that has another clause line after it in the same stage; the final clause
// line of a stage takes the other mark. A second stage does not count as a follower, so a lone
// Filter line above one still gets the final mark.
const std::string mid = "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ";
const std::string last = "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 ";

struct fixture {
    sqx::parsing_context ctx;
    sqx::table table;
    sqx_test::plan_double planner;

    fixture()
    {
        for (const char* name : {"a", "b", "score", "w"}) {
            ctx.columns.push_back(stand_in_column::make(name, nd::dtype::float32));
        }
        ctx.columns.push_back(stand_in_column::make("label", nd::dtype::int32));
        // The dataset is null, so a plan has names and options to work from but no rows.
        table.datasets.emplace("", nullptr);
    }
    query_core::statement compile(const std::string& query)
    {
        // Compiling works on a copy of the context, so the fixture's own column list and options
        // are unchanged when explain reads them afterwards.
        const auto s = sqx::impl::parse_query(query, false);
        auto c = ctx;
        return sqx::impl::compile_statement(*s, c);
    }
    // As the executor does: the statement's own context holds the columns
    // its clauses read, in clause order.
    std::string explain(const std::string& query)
    {
        const auto s = compile(query);
        // Copying ctx before clearing its columns keeps the options, which is how a test that
        // switches index_top_k_enabled off reaches describe_scan. The columns are then refilled
        // with just the names the statement refers to.
        sqx::parsing_context own = ctx;
        own.columns.clear();
        for (const auto& r : sqx_test::plan_double::references_of(s).columns) {
            own.columns.push_back(stand_in_column::make(r.name, nd::dtype::float32));
        }
        auto p = sqx::impl::describe_scan(s, own, table, std::make_shared<std::int32_t>(0), planner.services());
        // Waits for the plan; a failed promise is rethrown by get(), which the failing-context
        // test depends on.
        return async::to_std_future(std::move(p)).get();
    }
};

struct plan_case {
    const char* query;
    std::string text;
};

TEST(explain_plan, stage_and_clause_lines_follow_the_context_of_the_statement)
{
    // The scan line depends on the clauses taken together. ORDER BY a alone is an Order By Scan,
    // adding LIMIT 4 turns it into a Seq Scan, and ordering by score with a LIMIT becomes an Index
    // Scan. OFFSET without LIMIT still prints a Limit line, with the largest signed 64-bit value
    // as its row count.
    const std::vector<plan_case> cases = {
        {"SELECT * FROM t", "Seq Scan on dataset\n"},
        {"SELECT * FROM t LIMIT 10", "Seq Scan on dataset\n" + last + "Limit (rows=10)\n"},
        {"SELECT * FROM t OFFSET 3", "Seq Scan on dataset\n" + last + "Limit (rows=9223372036854775807)\n"},
        {"SELECT * FROM t WHERE a > 1 LIMIT 5",
         "Seq Scan on dataset\n" + mid + "Filter: (a > 1)\n" + last + "Limit (rows=5)\n"},
        {"SELECT * FROM t ORDER BY a DESC", "Order By Scan on dataset\n" + last + "Sort by: a DESC\n"},
        {"SELECT * FROM t GROUP BY a, b", "Group By Scan on dataset\n" + last + "Group by: a b \n"},
        // No index orders by a: the full linear scan shows every clause.
        {"SELECT * FROM t ORDER BY a LIMIT 4",
         "Seq Scan on dataset\n" + mid + "Sort by: a\n" + last + "Limit (rows=4)\n"},
        {"SELECT * FROM t ORDER BY score DESC LIMIT 5",
         "Index Scan on column 'score'\n" + mid + "Sort by: score DESC\n" + last + "Limit (rows=5)\n"},
        {"SELECT * FROM t WHERE a > 1 ORDER BY b", "Seq Scan on dataset\n" + last + "Filter: (a > 1)\n" +
                                                       "    Order By Scan on result\n" + "    " + last +
                                                       "Sort by: b\n"},
        {"SELECT * FROM t WHERE a > 1 ORDER BY score DESC LIMIT 5",
         "Seq Scan on dataset\n" + last + "Filter: (a > 1)\n" + "    Index Scan on column 'score'\n" + "    " + mid +
             "Sort by: score DESC\n" + "    " + last + "Limit (rows=5)\n"},
        // WHERE with SAMPLE BY: the rest runs as a full scan one level down.
        {"SELECT * FROM t WHERE a > 1 SAMPLE BY w LIMIT 3", "Seq Scan on dataset\n" + last + "Filter: (a > 1)\n" +
                                                                "    Seq Scan on result\n" + "    " + last +
                                                                "Sample: w\n"},
        {"SELECT * FROM t WHERE a > 1 ORDER BY b LIMIT 2", "Seq Scan on dataset\n" + last + "Filter: (a > 1)\n" +
                                                               "    Seq Scan on result\n" + "    " + mid +
                                                               "Sort by: b\n" + "    " + last + "Limit (rows=2)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // A new fixture for each case keeps planner state from one query out of the next.
        fixture fx;
        EXPECT_EQ(fx.explain(c.query), c.text);
    }
}

TEST(explain_plan, grouping_sampling_or_ungrouping_keep_an_ordering_off_the_index)
{
    // An index scan would drop these clauses, so the ordering runs with
    // them: WHERE first, then one scan over its result.
    fixture fx;
    // Clause lines have a fixed order that need not match the query: GROUP BY is written before
    // ORDER BY here, yet the Sort line comes first.
    EXPECT_EQ(fx.explain("SELECT * FROM t WHERE a > 1 GROUP BY b ORDER BY score LIMIT 2"),
              "Seq Scan on dataset\n" + last + "Filter: (a > 1)\n" + "    Seq Scan on result\n" + "    " + mid +
                  "Sort by: score\n" + "    " + mid + "Group by: b \n" + "    " + last + "Limit (rows=2)\n");
    EXPECT_EQ(fx.explain("SELECT * FROM t UNGROUP BY SPLIT ORDER BY score LIMIT 2"),
              "Seq Scan on dataset\n" + mid + "Sort by: score\n" + mid + "Ungroup by: split_by_axis\n" + last +
                  "Limit (rows=2)\n");
}

TEST(explain_plan, index_scan_needs_index_contexts_to_be_enabled)
{
    fixture fx;
    // With the option at 0, an ordering by score with a LIMIT falls back to the full scan,
    // although the column and the clauses would otherwise allow an index scan.
    fx.ctx.options.index_top_k_enabled = 0;
    EXPECT_EQ(fx.explain("SELECT * FROM t ORDER BY score LIMIT 5"),
              "Seq Scan on dataset\n" + mid + "Sort by: score\n" + last + "Limit (rows=5)\n");
}

TEST(explain_plan, a_failing_stage_context_fails_the_plan_without_text)
{
    // Both queries run in two stages, so failing context 1 stops the filter stage and failing
    // context 2 stops the one after it. Either way the caller gets the error and no partial text.
    for (int failing : {1, 2}) {
        for (const char* query :
             {"SELECT * FROM t WHERE a > 1 ORDER BY b", "SELECT * FROM t WHERE a > 1 ORDER BY score LIMIT 5"}) {
            SCOPED_TRACE(std::string(query) + " failing context " + std::to_string(failing));
            fixture fx;
            fx.planner.fail_context = failing;
            // EXPECT_THROW checks just the type, so the inner handler compares the message and
            // rethrows for the outer check to see.
            EXPECT_THROW(
                {
                    try {
                        fx.explain(query);
                    } catch (const std::runtime_error& e) {
                        EXPECT_STREQ(e.what(), "Function 'NOPE' is not found.");
                        throw;
                    }
                },
                std::runtime_error);
        }
    }
}

TEST(explain_plan, seq_scan_at_a_deeper_level_reads_the_result)
{
    fixture fx;
    // Level 2 indents by 2 x 4 = 8 spaces, clause lines included, and a level above zero reads
    // from the result, not the dataset.
    EXPECT_EQ(sqx::impl::describe_seq_scan(fx.compile("SELECT * FROM t WHERE a > 1"), 2),
              "        Seq Scan on result\n        " + last + "Filter: (a > 1)\n");
}

TEST(explain_plan, ungroup_by_kinds_have_their_names)
{
    struct ungroup_case {
        query_core::ungroup_spec spec;
        const char* text;
    };
    const std::vector<ungroup_case> cases = {{query_core::ungroup_split{}, "split_by_axis"},
                                             {std::int64_t{3}, "split_by_number"},
                                             {std::vector<std::int64_t>{1, 2}, "split_by_lengths"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The statement is filled in by hand, which reaches the number and lengths kinds without
        // needing query syntax for them.
        query_core::statement s;
        s.ungroup = c.spec;
        // The limit puts a line after the ungroup line, so that one must use the mark for a clause
        // with followers.
        s.limit = 7;
        std::ostringstream out;
        sqx::explain_query_result::print_tree(s, "  ", out);
        EXPECT_EQ(out.str(), "  " + mid + "Ungroup by: " + c.text + "\n  " + last + "Limit (rows=7)\n");
    }
}

} // namespace
