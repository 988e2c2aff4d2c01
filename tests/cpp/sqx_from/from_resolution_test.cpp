// FROM items resolved into tables: names through the openers and the
// per-executor cache, lists aligned row by row, sub-queries, no FROM.

#include <gtest/gtest.h>

#include <thread>

#include "from_fixture.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "sqx/compile/executor_errors.hpp"
#include "sqx/executor/from_source.hpp"
#include "sqx/memory_column.hpp"

namespace from_test {
namespace {

// The view at the bottom of a chain of wrapping views, or null when the chain has none. Tests use
// it to compare identity when a resolved table may hold a wrapper instead of the opened view
// itself.
view_ptr bottom_of(const view_ptr& view)
{
    auto bottoms = heimdall_common::original_dataset_view_over_chain(view);
    return bottoms.empty() ? nullptr : bottoms.front();
}

TEST(from_source_tree, converts_each_form_of_table_reference)
{
    struct case_type {
        const char* query;
        // The index of the alternative held by the source variant: 0 for no FROM, 1 for a
        // sub-query, 2 for a name, 3 for a join, 4 for a list. Reordering the variant's
        // alternatives changes these numbers.
        std::size_t form;
        std::string alias; // "-" for none
        // Read according to the form: the name itself, the number of list items, or for a join its
        // left table, right table, left column, right column and kind, parted by spaces. It is not
        // checked for a sub-query or for no FROM.
        std::string detail;
    };
    // The join rows show two rules. Columns without a table prefix leave both table names empty,
    // hence the two leading spaces in "  x y 2". The sides follow the order of the ON condition,
    // not of the FROM clause, so "b.y = a.x" gives b as the left table. The kinds seen here are 0
    // for a plain, 2 for a left and 3 for a right join.
    const std::vector<case_type> cases = {
        {"SELECT * FROM a", 2, "-", "a"},
        {"SELECT * FROM a AS x", 2, "x", "a"},
        {"SELECT * FROM (SELECT * FROM a) AS s", 1, "s", ""},
        {"SELECT * FROM a, b, c", 4, "-", "3"},
        {"SELECT * FROM a JOIN b ON a.x = b.y", 3, "-", "a b x y 0"},
        {"SELECT * FROM a AS p LEFT JOIN b AS q ON x = y", 3, "-", "  x y 2"},
        {"SELECT * FROM a RIGHT JOIN b ON b.y = a.x", 3, "-", "b a y x 3"},
        {"SELECT 1", 0, "-", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto statement = sqx::impl::parse_query(c.query, false);
        const auto node = sqx::impl::make_from_source(statement->from, 1);
        EXPECT_EQ(node.source.index(), c.form);
        EXPECT_EQ(node.alias.value_or("-"), c.alias);
        if (const auto* name = std::get_if<sqx::from_forms::name>(&node.source)) {
            EXPECT_EQ(name->text, c.detail);
        }
        if (const auto* list = std::get_if<sqx::from_forms::list>(&node.source)) {
            EXPECT_EQ(std::to_string(list->items.size()), c.detail);
            // Looks at the third item to show that the list keeps the order of the query, so a
            // list case added to the table needs at least three items with "c" as the third.
            EXPECT_EQ(std::get<sqx::from_forms::name>(list->items[2].source).text, "c");
        }
        if (const auto* join = std::get_if<sqx::from_forms::join>(&node.source)) {
            EXPECT_EQ(join->left_table + " " + join->right_table + " " + join->left_column + " " + join->right_column +
                          " " + std::to_string(join->kind),
                      c.detail);
        }
        if (const auto* sub = std::get_if<sqx::from_forms::sub_query>(&node.source)) {
            ASSERT_NE(sub->statement, nullptr);
            EXPECT_NE(sub->statement->from, nullptr);
        }
    }
}

TEST(from_source_tree, refuses_joins_it_cannot_pair)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SELECT * FROM a JOIN b ON a.x > b.y", "Only equality comparison is supported in join ON condition."},
        {"SELECT * FROM a JOIN b ON a.x = 1",
         "Only equality comparison between columns is supported in join ON condition."},
        {"SELECT * FROM a NATURAL JOIN b", "NATURAL JOIN is not supported."},
    };
    for (const auto& [query, message] : cases) {
        SCOPED_TRACE(query);
        auto statement = sqx::impl::parse_query(query, false);
        // The refusal comes while the source item is built, before any host or opener is involved,
        // so no dataset named a or b has to exist.
        EXPECT_EQ(
            test_support::thrown_text<sqx::parser_error>([&] { sqx::impl::make_from_source(statement->from, 1); }),
            message);
    }
}

TEST(from_source_tree, reads_no_from_when_the_clause_is_off)
{
    // The same condition is refused in the test above when the clause is read. Getting form 0
    // instead of an error shows that a 0 skips the clause without looking at the join.
    auto statement = sqx::impl::parse_query("SELECT * FROM a JOIN b ON a.x > b.y", false);
    EXPECT_EQ(sqx::impl::make_from_source(statement->from, 0).source.index(), 0u);
}

TEST(from_resolution, reads_the_start_view_without_from_and_fails_without_one)
{
    const auto url = make_numbers("start", 4);
    auto view = await(morvenic_api::open_data_source(url, {}));
    auto with_view = std::make_shared<host>(view);
    const auto t = resolve(with_view, "SELECT 1");
    ASSERT_EQ(t.datasets.size(), 1u);
    // A table without an alias is kept under the empty string. The view is the very object given
    // to the host: its single column leaves no length to even out, so nothing is wrapped around
    // it.
    EXPECT_EQ(t.datasets.begin()->first, "");
    EXPECT_EQ(t.datasets.begin()->second.get(), view.get());
    EXPECT_EQ(resolve_error(std::make_shared<host>(), "SELECT 1"), sqx::no_source_text);
}

TEST(from_resolution, aligns_a_list_of_ten_and_twenty_five_rows_on_the_longer)
{
    const auto ten = make_numbers("ten", 10);
    const auto twenty_five = make_numbers("twenty-five", 25, 100);
    auto h = std::make_shared<host>();
    // The URLs stand in double quotes so that the parser takes each one, with its colon, slashes
    // and dashes, as a single identifier.
    const auto t = resolve(h, "SELECT * FROM \"" + ten + "\" AS a, \"" + twenty_five + "\" AS b");
    ASSERT_EQ(t.datasets.size(), 2u);
    const auto a = ints_of(*t.datasets.at("a"), "n");
    const auto b = ints_of(*t.datasets.at("b"), "n");
    ASSERT_EQ(a.size(), 25u);
    ASSERT_EQ(b.size(), 25u);
    // Rows 0 to 9 of the shorter source keep their values and rows 10 to 24 are padding. The
    // longer one starts at 100, so its last row is 100 + 24 = 124.
    EXPECT_EQ(a[9], 9);
    EXPECT_EQ(a[10], -1); // padded rows are empty
    EXPECT_EQ(b[24], 124);
    // One open for each of the two distinct URLs.
    EXPECT_EQ(h->opens.load(), 2);
}

TEST(from_resolution, refuses_list_items_that_share_an_alias)
{
    const auto a = make_numbers("left", 3);
    const auto b = make_numbers("right", 3);
    // Leaving out both aliases and giving the same alias twice are told apart by their messages.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SELECT * FROM \"" + a + "\", \"" + b + "\"", "FROM datasets should have alias."},
        {"SELECT * FROM \"" + a + "\" AS x, \"" + b + "\" AS x", "Alias x repeats more than once."},
    };
    for (const auto& [query, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(resolve_error(std::make_shared<host>(), query), message);
    }
}

TEST(from_resolution, opens_a_source_named_twice_once_and_shares_the_view)
{
    const auto url = make_numbers("twice", 5);
    auto h = std::make_shared<host>();
    const auto first = resolve(h, "SELECT * FROM \"" + url + "\"");
    const auto list = resolve(h, "SELECT * FROM \"" + url + "\" AS a, \"" + url + "\" AS b");
    // Three mentions of the URL over two queries, yet one open: the second query finds the view in
    // the cache that the host kept from the first.
    EXPECT_EQ(h->opens.load(), 1);
    // The lone source is compared as it is, but the list items are first followed down to their
    // bottom view, since a list may layer views of its own over the cached one.
    EXPECT_EQ(bottom_of(list.datasets.at("a")).get(), first.datasets.at("").get());
    EXPECT_EQ(bottom_of(list.datasets.at("b")).get(), first.datasets.at("").get());
    // Another executor has a cache of its own.
    auto other = std::make_shared<host>();
    resolve(other, "SELECT * FROM \"" + url + "\"");
    EXPECT_EQ(other->opens.load(), 1);
}

TEST(from_resolution, passes_the_opener_refusals_through)
{
    auto h = std::make_shared<host>();
    const auto message = resolve_error(h, "SELECT * FROM \"mem://absent-dataset-q/\"");
    // rfind with position 0 matches at the start alone, so this is a prefix check. What follows
    // "Source 1: " is the opener's own wording and is left open.
    EXPECT_EQ(message.rfind("The query source - 'mem://absent-dataset-q/', is not found or not supported. Errors "
                            "from all sources:\nSource 1: ",
                            0),
              0u)
        << message;
    // A failed open leaves no entry behind, so a later query on this host would try the opener
    // again.
    EXPECT_EQ(h->opened_sources().size(), 0u);
}

TEST(from_resolution, names_a_sub_query_result_by_its_alias_without_resizing_it)
{
    auto uneven = std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{
        std::make_shared<test_columns::memory_column>("n", int_values({1, 2, 3}), int_type()),
        std::make_shared<test_columns::memory_column>("m", int_values({1}), int_type())});
    auto h = std::make_shared<host>();
    std::string inner_name;
    // The name is copied out during the call, while the nested statement is still alive; after
    // resolve() returns, the recorded pointer should no longer be read.
    h->subquery = [uneven, &inner_name](const hsql::SelectStatement& nested) {
        inner_name = nested.from != nullptr && nested.from->name != nullptr ? nested.from->name : "";
        return async::make_fulfilled_promise<view_ptr>(uneven);
    };
    const auto t = resolve(h, "SELECT * FROM (SELECT * FROM inner_source) AS s");
    ASSERT_EQ(h->subqueries_run.size(), 1u);
    EXPECT_EQ(inner_name, "inner_source");
    ASSERT_TRUE(t.datasets.contains("s"));
    // Same object, so the columns of 3 and 1 rows were left uneven. The test below gives a start
    // view of the same shape and gets it padded.
    EXPECT_EQ(t.datasets.at("s").get(), uneven.get());
    // The inner source is never opened, because the callback answers in place of running the
    // nested query.
    EXPECT_EQ(h->opens.load(), 0);
}

TEST(from_resolution, pads_a_source_whose_columns_differ_in_length)
{
    auto uneven = std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{
        std::make_shared<test_columns::memory_column>("n", int_values({1, 2, 3}), int_type()),
        std::make_shared<test_columns::memory_column>("m", int_values({7}), int_type())});
    const auto t = resolve(std::make_shared<host>(uneven), "SELECT 1");
    const auto& view = *t.datasets.at("");
    EXPECT_EQ(column_of(view, "m")->size(), 3);
    // The short column keeps its 7 and gains two empty rows, which ints_of shows as -1, to reach
    // the 3 rows of "n".
    EXPECT_EQ(ints_of(view, "m"), (std::vector<std::int64_t>{7, -1, -1}));
}

// Makes a new object on each call, so views from two separate opens have different addresses. The
// cache tests compare those addresses and never read the contents.
view_ptr empty_view()
{
    return std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{});
}

TEST(source_cache, opens_a_key_once_and_again_after_a_failed_open)
{
    sqx::source_cache cache;
    int opens = 0;
    const auto view = empty_view();
    const auto give = [&] {
        ++opens;
        return async::make_fulfilled_promise(view);
    };
    // Counts itself before failing, so the totals below include refused opens as well as
    // successful ones.
    const auto refuse = [&]() -> async::promise<view_ptr> {
        ++opens;
        return async::make_error_promise<view_ptr>(std::make_exception_ptr(std::runtime_error("refused")));
    };
    const sqx::source_cache::key plain{"ds", {}};
    // Same name as the plain key but other parameters: the cache has to treat the two as different
    // sources.
    const sqx::source_cache::key with_token{"ds", {{"token", "t"}}};
    EXPECT_EQ(test_support::failure_text<std::runtime_error>(cache.get_or_open(plain, refuse)), "refused");
    EXPECT_EQ(cache.find(plain), nullptr);
    EXPECT_EQ(await(cache.get_or_open(plain, give)).get(), view.get());
    // The refusing opener is passed on purpose: the key is already stored, so the opener must not
    // run. That leaves two opens so far, the first refusal and the one that gave the view.
    EXPECT_EQ(await(cache.get_or_open(plain, refuse)).get(), view.get());
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(await(cache.get_or_open(with_token, give)).get(), view.get());
    EXPECT_EQ(opens, 3);
    // One entry per key that opened, although both hold the same view; the early refusal added
    // none.
    EXPECT_EQ(cache.size(), 2u);
}

TEST(source_cache, shares_an_open_in_flight_with_every_waiter)
{
    sqx::source_cache cache;
    auto [handle, later] = async::make_promise_handle<view_ptr>();
    // The opener below moves the promise out of here, so it can serve a single call.
    auto pending = std::make_shared<async::promise<view_ptr>>(std::move(later));
    int opens = 0;
    const sqx::source_cache::key key{"ds", {}};
    auto first = cache.get_or_open(key, [&] {
        ++opens;
        return std::move(*pending);
    });
    // Asked while the first open is still unsettled. Were this opener run, it would raise the
    // count to 2 and hand the second waiter a different view, and the checks below would catch
    // either.
    auto second = cache.get_or_open(key, [&]() -> async::promise<view_ptr> {
        ++opens;
        return async::make_fulfilled_promise(empty_view());
    });
    const auto view = empty_view();
    // Settles the one open after both lookups have been made, so both waiters depend on this
    // single value.
    handle.set_value(view);
    EXPECT_EQ(await(std::move(first)).get(), view.get());
    EXPECT_EQ(await(std::move(second)).get(), view.get());
    EXPECT_EQ(opens, 1);
}

TEST(source_cache, settles_racing_lookups_on_one_open_per_key)
{
    sqx::source_cache cache;
    constexpr int threads = 8;
    constexpr int keys = 64;
    // Each thread writes to its own row alone, so the table needs no lock; it is read after the
    // joins.
    std::vector<std::vector<view_ptr>> seen(threads, std::vector<view_ptr>(keys));
    std::atomic<int> opens{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ready.fetch_add(1);
            // Spins until all eight threads have arrived, so that they start on the same keys at
            // nearly the same time and are likely to collide.
            while (ready.load() < threads) {
            }
            for (int k = 0; k < keys; ++k) {
                const sqx::source_cache::key key{"ds" + std::to_string(k), {}};
                // Half the opens settle later on another thread.
                seen[t][k] = await(cache.get_or_open(key, [&opens, k]() -> async::promise<view_ptr> {
                    opens.fetch_add(1);
                    if (k % 2 == 0) {
                        // Even keys settle before the opener returns, which takes the cache
                        // through an open that is finished as soon as it is made.
                        return async::make_fulfilled_promise(empty_view());
                    }
                    auto [handle, later] = async::make_promise_handle<view_ptr>();
                    // The detached thread owns the handle and refers to no local of the test, so
                    // it may outlast this lambda. The await outside returns once the value is set.
                    std::thread([handle = std::move(handle)]() mutable { handle.set_value(empty_view()); }).detach();
                    return std::move(later);
                }));
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    for (int k = 0; k < keys; ++k) {
        for (int t = 1; t < threads; ++t) {
            // Compared with the first thread's view: a second open of the key would have made
            // another object and so another address.
            EXPECT_EQ(seen[t][k].get(), seen[0][k].get());
        }
    }
    // 8 threads times 64 keys make 512 lookups, of which 64 may reach an opener.
    EXPECT_EQ(opens.load(), keys);
    EXPECT_EQ(cache.size(), static_cast<std::size_t>(keys));
}

} // namespace
} // namespace from_test
