// Whole queries through the executor: FROM lists, sources named twice,
// sub-queries, joins, set operations with their windows and ordering, and
// batch runs of a prepared query.

#include <gtest/gtest.h>

#include <mutex>

#include "from_fixture.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/executor/executor.hpp"
#include "sqx/executor/query_entry.hpp"

namespace from_test {
namespace {

// Counts every open the process registry is asked for, then passes the name
// on to the dataset opener below it by refusing.
struct open_counter {
    // Guards opens, which the opener writes during queries and count reads from the tests.
    std::mutex mutex;
    std::map<std::string, int> opens;

    static open_counter& instance()
    {
        // Never deleted, because the registered opener keeps the raw pointer. The static
        // initialiser runs once per process, so the opener is added once; a second copy could
        // count an open twice.
        static open_counter* counter = [] {
            auto* c = new open_counter;
            // Registered before the counting opener, which leaves the dataset opener below it to
            // take over after each refusal.
            morvenic_api::register_data_source();
            sqx::query_source_registry::instance().add(
                [c](const std::string& name, const sqx::query_source_registry::parameters&) {
                    std::lock_guard guard(c->mutex);
                    ++c->opens[name];
                    // The failure is the refusal that hands the name on; its text is not meant to
                    // reach a test.
                    return async::make_error_promise<view_ptr>(std::make_exception_ptr(std::runtime_error("counted")));
                });
            return c;
        }();
        return *counter;
    }
    int count(const std::string& name)
    {
        // Looking up a name that was never opened inserts it with 0, so the lookup writes to the
        // map and needs the lock.
        std::lock_guard guard(mutex);
        return opens[name];
    }
};

// Installs the counter before the query starts, so that the query's opens are counted. Tests that
// prepare a query themselves do not pass through here and must call instance() first.
view_ptr run(const std::string& text)
{
    open_counter::instance();
    return await(sqx::query(text, sqx::options{}, {}));
}

std::string run_error(const std::string& text)
{
    // Covers a throw from the call as well as a failed promise, since run awaits. "no error" makes
    // a query that wrongly succeeds fail the comparison.
    try {
        run(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Wraps the URL in double quotes for use as a FROM source; it escapes nothing, so the URL must not
// contain a quote itself.
std::string q(const std::string& url)
{
    return "\"" + url + "\"";
}

TEST(executor_from, a_list_of_ten_and_twenty_five_rows_reads_twenty_five)
{
    const auto ten = make_dataset("exec-ten", {{"n", int_type(), int_values(counting(10))}});
    const auto many = make_dataset("exec-many", {{"m", int_type(), int_values(counting(25, 100))}});
    const auto result = run("SELECT * FROM " + q(ten) + " AS a, " + q(many) + " AS b");
    // The list is as long as its longest source, not the product of the two, which would be 250
    // rows.
    EXPECT_EQ(ints_of(*result, "m").size(), 25u);
    const auto n = ints_of(*result, "n");
    ASSERT_EQ(n.size(), 25u);
    EXPECT_EQ(n[9], 9);
    // Row 10 lies past the shorter source's last row, and ints_of reads the gap as -1.
    EXPECT_EQ(n[10], -1);
    EXPECT_EQ(run_error("SELECT * FROM " + q(ten) + ", " + q(many)), "FROM datasets should have alias.");
}

TEST(executor_from, a_source_named_twice_is_opened_once)
{
    const auto url = make_numbers("exec-twice", 6);
    const auto result =
        run("SELECT * FROM " + q(url) + " WHERE n < 4 INTERSECT SELECT * FROM " + q(url) + " WHERE n > 1");
    // The first statement selects 0 to 3 and the second 2 to 5, which leaves 2 and 3 in common.
    EXPECT_EQ(ints_of(*result, "n"), (std::vector<std::int64_t>{2, 3}));
    // Both statements name the same URL, so an open per statement would count 2 here.
    EXPECT_EQ(open_counter::instance().count(url), 1);
}

TEST(executor_from, a_sub_query_feeds_the_outer_statement)
{
    const auto url = make_numbers("exec-sub", 6);
    // The inner statement passes on 3, 4 and 5, and the outer WHERE then removes 5.
    const auto result = run("SELECT * FROM (SELECT * FROM " + q(url) + " WHERE n > 2) AS s WHERE n < 5");
    EXPECT_EQ(ints_of(*result, "n"), (std::vector<std::int64_t>{3, 4}));
}

TEST(executor_from, set_operations_over_one_source_and_over_two)
{
    const auto one = make_numbers("exec-set-one", 8);
    // Values 50 to 52 cannot be confused with the 0 to 7 of the first source.
    const auto two = make_numbers("exec-set-two", 3, 50);
    const std::string a = "SELECT * FROM " + q(one);
    struct case_type {
        std::string query;
        std::vector<std::int64_t> expected;
        std::string error;
    };
    // A plain UNION removes duplicates from everything merged so far: {0, 0, 1, 1, 2} UNION {1}
    // gives {0, 1, 2}. The window applies to the merged rows: {0, 1, 2, 3, 4, 6, 7} with LIMIT 2
    // OFFSET 1 gives {1, 2}, and OFFSET 7 skips all seven.
    const std::vector<case_type> cases = {
        {a + " WHERE n < 5 INTERSECT " + a + " WHERE n > 2", {3, 4}, ""},
        {a + " WHERE n < 3 UNION " + a + " WHERE n > 5", {0, 1, 2, 6, 7}, ""},
        // UNION ALL keeps a row once per statement that selects it.
        {a + " WHERE n < 3 UNION ALL " + a + " WHERE n < 2", {0, 0, 1, 1, 2}, ""},
        {a + " WHERE n < 3 UNION ALL " + a + " WHERE n < 2 UNION ALL " + a + " WHERE n = 1", {0, 0, 1, 1, 1, 2}, ""},
        {a + " WHERE n < 3 UNION ALL " + a + " WHERE n < 2 UNION " + a + " WHERE n = 1", {0, 1, 2}, ""},
        // Parentheses group: n < 5 EXCEPT (n > 2 UNION n = 0), against
        // (n < 5 EXCEPT n > 2) UNION n = 0 without them.
        {a + " WHERE n < 5 EXCEPT (" + a + " WHERE n > 2 UNION " + a + " WHERE n = 0)", {1, 2}, ""},
        {a + " WHERE n < 5 EXCEPT " + a + " WHERE n > 2 UNION " + a + " WHERE n = 0", {0, 1, 2}, ""},
        {a + " WHERE n < 2 UNION ALL (" + a + " WHERE n < 3 INTERSECT " + a + " WHERE n > 0)", {0, 1, 1, 2}, ""},
        {a + " WHERE n < 6 EXCEPT ALL (" + a + " WHERE n < 2 UNION ALL " + a + " WHERE n < 3)", {3, 4, 5}, ""},
        {a + " WHERE n < 5 EXCEPT " + a + " WHERE n > 2", {0, 1, 2}, ""},
        {a + " WHERE n < 5 UNION " + a + " WHERE n > 5 LIMIT 2 OFFSET 1", {1, 2}, ""},
        {a + " WHERE n < 5 UNION " + a + " WHERE n > 5 LIMIT 2 OFFSET 7", {}, ""},
        // (first INTERSECT second) UNION third.
        {a + " WHERE n < 5 INTERSECT " + a + " WHERE n > 2 UNION " + a + " WHERE n = 7", {3, 4, 7}, ""},
        {a + " WHERE n < 3 UNION SELECT * FROM " + q(two), {0, 1, 2, 50, 51, 52}, ""},
        {a + " INTERSECT SELECT * FROM " + q(two), {}, "Can't compute intersection of two independent datasets."},
        {a + " EXCEPT SELECT * FROM " + q(two), {}, "Can't compute difference of two independent datasets."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // A case with an error text expects the query to fail, and its expected rows are not
        // looked at.
        if (!c.error.empty()) {
            EXPECT_EQ(run_error(c.query), c.error);
            continue;
        }
        EXPECT_EQ(ints_of(*run(c.query), "n"), c.expected);
    }
}

TEST(executor_from, a_set_operation_orders_its_result_by_every_item_then_cuts)
{
    // Neither column is stored in sorted order, so a result left in row order would not pass. The
    // rows with m = 0 are 5, 4, 3 and those with m = 1 are 1, 2.
    const auto url = make_dataset(
        "exec-order", {{"n", int_type(), int_values({5, 1, 4, 2, 3})}, {"m", int_type(), int_values({0, 1, 0, 1, 0})}});
    const std::string a = "SELECT * FROM " + q(url);
    EXPECT_EQ(ints_of(*run(a + " WHERE n > 1 UNION " + a + " WHERE n < 3 ORDER BY n DESC"), "n"),
              (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(ints_of(*run(a + " WHERE n > 1 UNION " + a + " WHERE n < 3 ORDER BY m, n DESC"), "n"),
              (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
    // The m = 1 rows come first as 1, 2, then the smallest n of the m = 0 rows is 3. Ignoring the
    // second item could leave 5 in third place.
    EXPECT_EQ(ints_of(*run(a + " WHERE n > 1 UNION " + a + " WHERE n < 3 ORDER BY m DESC, n LIMIT 3"), "n"),
              (std::vector<std::int64_t>{1, 2, 3}));
    // The window takes the largest after ordering, not the first merged.
    EXPECT_EQ(ints_of(*run(a + " WHERE m = 0 UNION " + a + " WHERE m = 1 ORDER BY n DESC LIMIT 2 OFFSET 1"), "n"),
              (std::vector<std::int64_t>{4, 3}));
}

TEST(executor_from, a_join_pairs_rows_and_reports_its_errors)
{
    const auto people = make_dataset(
        "exec-people", {{"id", int_type(), int_values({3, 0, 1})}, {"age", int_type(), int_values({33, 10, 11})}});
    const auto orders = make_dataset("exec-orders", {{"owner", int_type(), int_values({1, 3, 1})},
                                                     {"amount", int_type(), int_values({100, 300, 101})}});
    const auto result =
        run("SELECT p.age, o.amount FROM " + q(people) + " AS p JOIN " + q(orders) + " AS o ON p.id = o.owner");
    // Person 1 owns two orders and so appears twice, person 0 owns none and is absent; the pairs
    // follow the id, not either source's row order.
    EXPECT_EQ(ints_of(*result, "age"), (std::vector<std::int64_t>{11, 11, 33}));
    EXPECT_EQ(ints_of(*result, "amount"), (std::vector<std::int64_t>{100, 101, 300}));
    // The message names the source by its alias, o, not by its URL.
    EXPECT_EQ(run_error("SELECT * FROM " + q(people) + " AS p JOIN " + q(orders) + " AS o ON p.id = o.nothing"),
              "JOIN column nothing is missing in the dataset o.");
}

// The values are given row after row, and there must be rows * width of them; no rows still needs
// a width.
nd::array parameter_rows(const std::vector<std::int64_t>& values, std::int64_t rows, std::int64_t width)
{
    return nd::impl::make_vector_array_with_shape<std::int64_t>(icm::vector<std::int64_t>(values.begin(), values.end()),
                                                                icm::shape{rows, width});
}

TEST(executor_from, a_prepared_batch_yields_one_view_per_row_and_opens_its_source_once)
{
    // This test calls prepare_query directly instead of run, so the counter has to be installed
    // here, before the source is opened.
    open_counter::instance();
    const auto url = make_numbers("exec-batch", 6);
    auto prepared = await(sqx::prepare_query("SELECT * FROM " + q(url) + " WHERE n = ?", nullptr, {}));
    const auto views = await(prepared->run_batch(parameter_rows({4, 1, 2}, 3, 1)));
    // Stops the test here if the count is wrong, as the lines below index all three views.
    ASSERT_EQ(views.size(), 3u);
    // The parameters 4, 1, 2 are unsorted, so views returned in order of value would fail.
    EXPECT_EQ(ints_of(*views[0], "n"), (std::vector<std::int64_t>{4}));
    EXPECT_EQ(ints_of(*views[1], "n"), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(ints_of(*views[2], "n"), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(test_support::failure_text<sqx::exception>(prepared->run_batch(int_values({1, 2}))),
              "Parameter dimension must be >= 2.");
    // Still one open after a batch of three rows and a refused batch.
    EXPECT_EQ(open_counter::instance().count(url), 1);
    // A query without placeholders: a single run, then batches of no rows
    // and of two rows, all over the one opened source.
    const auto other = make_numbers("exec-batch-plain", 3);
    auto plain = await(sqx::prepare_query("SELECT * FROM " + q(other), nullptr, {}));
    EXPECT_EQ(ints_of(*await(plain->run()), "n").size(), 3u);
    EXPECT_TRUE(await(plain->run_batch(parameter_rows({}, 0, 1))).empty());
    // The statement has no placeholder to take the zeros, but each parameter row still yields a
    // view.
    EXPECT_EQ(await(plain->run_batch(parameter_rows({0, 0}, 2, 1))).size(), 2u);
    EXPECT_EQ(open_counter::instance().count(other), 1);
}

// Three statements for two rows: each row's view folds that row's three
// statement views, with that row's parameter, in row order.
TEST(executor_from, a_batch_of_a_compound_folds_each_rows_statements_with_its_own_parameters)
{
    open_counter::instance();
    const auto url = make_numbers("exec-batch-compound", 6);
    const std::string a = "SELECT * FROM " + q(url);
    // Only the first statement has a placeholder; the other two select 5 and 0 for each row of the
    // batch.
    auto prepared = await(
        sqx::prepare_query(a + " WHERE n = ? UNION " + a + " WHERE n > 4 UNION " + a + " WHERE n < 1", nullptr, {}));
    const auto views = await(prepared->run_batch(parameter_rows({2, 3}, 2, 1)));
    ASSERT_EQ(views.size(), 2u);
    // Row 0 folds {2}, {5} and {0}; row 1 differs only in its parameter, 3. Grouping the six
    // statement views wrongly would mix the two rows.
    EXPECT_EQ(ints_of(*views[0], "n"), (std::vector<std::int64_t>{0, 2, 5}));
    EXPECT_EQ(ints_of(*views[1], "n"), (std::vector<std::int64_t>{0, 3, 5}));
    // Six statement evaluations, three for each of two rows, share a single open.
    EXPECT_EQ(open_counter::instance().count(url), 1);
}

} // namespace
} // namespace from_test
