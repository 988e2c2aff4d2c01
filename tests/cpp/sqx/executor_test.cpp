#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "nd/vector_array.hpp"
#include "sqx/executor.hpp"
#include "sqx/executor_errors.hpp"
#include "sqx/memory_column.hpp"
#include "sqx/parse_query.hpp"
#include "sqx/query_entry.hpp"
#include "sqx/query_queue.hpp"
#include "sqx/query_source_registry.hpp"
#include "storage/cacheable.hpp"
#include "support/await_promise.hpp"

namespace {

using sqx::view_ptr;
using test_support::await;

std::shared_ptr<heimdall::column_view> int_column(const std::string& name, icm::vector<std::int32_t> values)
{
    return std::make_shared<test_columns::memory_column>(
        name, nd::impl::make_vector_array(std::move(values)),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int32, icm::shape{})));
}

// A dataset whose read cache has a setting, as shared datasets have.
class cacheable_dataset final : public heimdall::dataset_view, public storage::cacheable {
public:
    cacheable_dataset(std::vector<std::shared_ptr<heimdall::column_view>> columns, std::uint64_t cache)
        : columns_(std::move(columns)), cache_(cache)
    {
    }
    icm::json to_json() const override { return {}; }
    std::int32_t columns_count() const override { return static_cast<std::int32_t>(columns_.size()); }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t i) const override
    {
        return columns_.at(static_cast<std::size_t>(i));
    }
    std::uint64_t cache_size() const override { return cache_.load(); }
    void set_cache_size(std::uint64_t size) override { cache_.store(size); }

private:
    std::vector<std::shared_ptr<heimdall::column_view>> columns_;
    std::atomic<std::uint64_t> cache_;
};

std::shared_ptr<cacheable_dataset> xyz_dataset(std::uint64_t cache = std::numeric_limits<std::uint64_t>::max())
{
    return std::make_shared<cacheable_dataset>(
        std::vector<std::shared_ptr<heimdall::column_view>>{int_column("x", {1, 2, 3, 4, 5}),
                                                            int_column("y", {5, 4, 3, 2, 1}),
                                                            int_column("z", {0, 0, 1, 1, 0})},
        cache);
}

std::vector<std::string> column_names(const heimdall::dataset_view& v)
{
    std::vector<std::string> names;
    for (std::int32_t i = 0; i < v.columns_count(); ++i) {
        names.push_back(v.get_column_view(i)->name());
    }
    return names;
}

// Statements over the view: the FROM clause is not resolved.
sqx::options on_the_view()
{
    sqx::options o;
    o.flag_0 = 0;
    return o;
}

view_ptr run_over(const std::string& text, view_ptr view)
{
    return await(sqx::query(text, std::move(view), on_the_view(), {}));
}

std::string failure_of(async::promise<view_ptr> p)
{
    try {
        await(std::move(p));
    } catch (const std::exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "the query did not fail";
    return {};
}

TEST(executor, star_over_the_view_keeps_its_columns_and_records_the_query_text)
{
    auto ds = xyz_dataset();
    const auto result = run_over("SELECT * FROM ds", ds);
    EXPECT_EQ(column_names(*result), (std::vector<std::string>{"x", "y", "z"}));
    // Star columns are the source columns themselves, not copies.
    EXPECT_EQ(result->get_column_view(1), ds->get_column_view(1));
    const auto* chained = dynamic_cast<const heimdall_common::chained_dataset_view*>(result.get());
    ASSERT_NE(chained, nullptr);
    EXPECT_EQ(chained->query_string(), "SELECT * FROM ds");
    EXPECT_EQ(chained->source(), ds);
}

TEST(executor, selection_lists_order_and_name_their_columns)
{
    struct row {
        const char* query;
        std::vector<std::string> names;
    };
    const std::vector<row> cases = {
        {"SELECT y, x FROM ds", {"y", "x"}},
        {"SELECT z, * FROM ds", {"z", "x", "y"}},
        {"SELECT *, x FROM ds", {"y", "z", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(column_names(*run_over(c.query, xyz_dataset())), c.names);
    }
}

TEST(executor, refused_selection_lists_fail_the_run)
{
    struct row {
        const char* query;
        const char* message;
    };
    const std::vector<row> cases = {
        {"SELECT *, * FROM ds", "Multiple stars are not allowed in the selection list."},
        {"SELECT x, x FROM ds", "Multiple expressions for tensor '.x' are not allowed in the selection list."},
        {"SELECT t.x, t.x FROM ds", "Multiple expressions for tensor 't.x' are not allowed in the selection list."},
        {"SELECT x + y FROM ds", "SELECT tensor expression containing more than one tensor should be aliased."},
        {"SELECT 1 FROM ds", "SELECT tensor expression containing more than one tensor should be aliased."},
        {"SELECT x + 1 AS y, y FROM ds",
         "Multiple expressions for tensor '.y' are not allowed in the selection list."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        sqx::options o;
        o.flag_0 = 0;
        EXPECT_EQ(failure_of(sqx::query(c.query, xyz_dataset(), o, {})), c.message);
    }
}

TEST(executor, expected_errors_arrive_as_failed_promises_of_the_base_class)
{
    struct row {
        const char* query;
        const char* message;
    };
    const std::vector<row> cases = {
        {"SELECT a FROM WHERE", "Pos 14 - syntax error, unexpected WHERE, expecting IDENTIFIER or '('"},
        {"SELECT 1 FROM t; SELECT 2 FROM t", "Multiple query statements are not supported in SQX."},
        {"DROP TABLE t", "Query statement is not SELECT."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        async::promise<view_ptr> p;
        ASSERT_NO_THROW(p = sqx::query(c.query, xyz_dataset(), sqx::options{}, {}));
        try {
            await(std::move(p));
            ADD_FAILURE() << "no error";
        } catch (const sqx::syntax_error&) {
            ADD_FAILURE() << "the derived class reached the waiter";
        } catch (const sqx::exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

struct line_sink : base::logger_adapter {
    std::string name() const override { return "executor_test"; }
    void log(int level, const std::string& logger, const std::string& text) override
    {
        if (level == base::log_level::debug && logger == "morvenic.sqx" && text.rfind("Running Query", 0) == 0) {
            const std::lock_guard lock(mutex);
            lines.push_back(text);
        }
    }
    std::vector<std::string> take()
    {
        const std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST(executor, the_view_entry_logs_start_and_done_also_when_the_run_fails)
{
    auto sink = std::make_shared<line_sink>();
    base::logger_registry::add(sink);
    struct row {
        const char* query;
        bool fails;
    };
    const row cases[] = {{"SELECT x FROM ds", false}, {"SELECT * FROM ds UNGROUP BY 'x'", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto p = sqx::query(c.query, xyz_dataset(), on_the_view(), {});
        if (c.fails) {
            failure_of(std::move(p));
        } else {
            await(std::move(p));
        }
        const auto lines = sink->take();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], std::string("Running Query: '") + c.query + "'... START");
        EXPECT_EQ(lines[1].rfind(std::string("Running Query: '") + c.query + "'... DONE in ", 0), 0u) << lines[1];
    }
    // The entry over FROM sources alone logs neither line.
    failure_of(sqx::query("SELECT * FROM ds", on_the_view(), {}));
    EXPECT_TRUE(sink->take().empty());
    base::logger_registry::remove("executor_test");
}

TEST(executor, a_statement_without_from_on_no_view_finds_no_source)
{
    sqx::options o;
    o.flag_0 = 0;
    EXPECT_EQ(failure_of(sqx::query("SELECT * FROM ds", o, {})), "The query source is not found or not supported.");
}

// Registers, once per process, an opener that takes names starting with
// "probe:" and other schemes of the table below, and records the parameters
// each name was opened with.
struct parameter_probe {
    std::mutex mutex;
    std::map<std::string, sqx::query_source_registry::parameters> seen;

    static parameter_probe& instance()
    {
        static parameter_probe* probe = [] {
            auto* p = new parameter_probe;
            sqx::query_source_registry::instance().add(
                [p](const std::string& name, const sqx::query_source_registry::parameters& parameters)
                    -> async::promise<view_ptr> {
                    {
                        std::lock_guard guard(p->mutex);
                        p->seen[name] = parameters;
                    }
                    return async::make_fulfilled_promise<view_ptr>(xyz_dataset());
                });
            return p;
        }();
        return *probe;
    }

    sqx::query_source_registry::parameters of(const std::string& name)
    {
        std::lock_guard guard(mutex);
        return seen.at(name);
    }
};

TEST(executor, named_sources_get_only_the_parameters_given_for_their_location)
{
    auto& probe = parameter_probe::instance();
    const sqx::query_parameters given = {{"aws_access_key_id", "AKIA"}, {"token", "secret-token"}};
    const sqx::query_parameters token_only = {{"token", "secret-token"}};
    struct row {
        const char* name;
        sqx::query_parameters expected;
    };
    const std::vector<row> cases = {
        {"s3://bucket/ds", given},
        {"s3://bucket/other/ds", given},
        {"s3://other-bucket/ds", {}},
        {"gcs://bucket/ds", {}},
        {"https://bucket/ds", {}},
        {"http://evil.example/ds", {}},
        {"tw://org/ds", token_only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = std::string("SELECT * FROM \"") + c.name + "\"";
        const auto result = await(sqx::query(text, sqx::options{}, given, "s3://bucket/ds"));
        EXPECT_EQ(column_names(*result), (std::vector<std::string>{"x", "y", "z"}));
        EXPECT_EQ(probe.of(c.name), c.expected);
    }
}

TEST(executor, without_a_location_the_parameters_belong_to_the_first_named_source)
{
    auto& probe = parameter_probe::instance();
    const sqx::query_parameters given = {{"aws_secret_access_key", "s"}};
    await(sqx::query("SELECT * FROM \"s3://mine/ds\"", sqx::options{}, given));
    EXPECT_EQ(probe.of("s3://mine/ds"), given);
    // A sub-query written in the text names another place: it gets nothing.
    await(sqx::query("SELECT * FROM (SELECT * FROM \"s3://theirs/ds\")", sqx::options{}, given, "s3://mine/x"));
    EXPECT_TRUE(probe.of("s3://theirs/ds").empty());
}

TEST(executor, a_prepared_executor_runs_twice_with_the_same_result)
{
    auto& probe = parameter_probe::instance();
    auto prepared = await(sqx::prepare_query("SELECT y FROM \"s3://mine/prepared\"", nullptr, {}));
    ASSERT_NE(prepared, nullptr);
    const auto first = await(prepared->run());
    const auto second = await(prepared->run());
    EXPECT_EQ(column_names(*first), std::vector<std::string>{"y"});
    EXPECT_EQ(column_names(*second), std::vector<std::string>{"y"});
    EXPECT_NE(first, second);
    EXPECT_TRUE(probe.of("s3://mine/prepared").empty());
}

TEST(executor, a_refused_from_item_throws_without_the_query_queue_and_fails_the_run_with_it)
{
    auto statement = sqx::impl::parse_query("SELECT * FROM a NATURAL JOIN b", false);
    const auto* root = statement.get();
    auto executor = sqx::executor::make(root, std::move(statement), "q", nullptr, sqx::options{}, {});
    if (sqx::max_num_parallel_queries() == 0) {
        EXPECT_EQ(test_support::thrown_text<sqx::parser_error>([&] { (void)executor->run(); }),
                  "NATURAL JOIN is not supported.");
    }
    sqx::set_max_num_parallel_queries(2);
    EXPECT_EQ(failure_of(executor->run()), "NATURAL JOIN is not supported.");
    // Runs through the queue still produce their views.
    EXPECT_EQ(column_names(*run_over("SELECT z FROM ds", xyz_dataset())), std::vector<std::string>{"z"});
}

TEST(executor, the_statement_walk_collects_set_operations_in_order_and_resolves_every_source)
{
    auto& probe = parameter_probe::instance();
    auto statement = sqx::impl::parse_query("SELECT * FROM \"s3://walk/a\" UNION SELECT * FROM \"s3://walk/b\" "
                                            "EXCEPT SELECT * FROM \"s3://walk/c\"",
                                            false);
    const auto* root = statement.get();
    auto executor = sqx::executor::make(root, std::move(statement), "", nullptr, sqx::options{}, {});
    sqx::executor::statement_list entries;
    executor->collect_statements(root, nullptr, entries);
    ASSERT_EQ(entries.size(), 3u);
    ASSERT_NE(root->set_operations, nullptr);
    EXPECT_EQ(entries[0].statement, root);
    EXPECT_EQ(entries[0].set_operation, nullptr);
    EXPECT_EQ(entries[1].set_operation, root->set_operations->at(0));
    const char* names[] = {"s3://walk/a", "s3://walk/b", "s3://walk/c"};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ASSERT_NE(entries[i].statement->from, nullptr);
        EXPECT_STREQ(entries[i].statement->from->name, names[i]);
        if (i > 0) {
            ASSERT_NE(entries[i].set_operation, nullptr);
            EXPECT_EQ(entries[i].set_operation->nested, entries[i].statement);
        }
    }
    for (const auto& e : entries) {
        EXPECT_EQ(await(e.source.get_promise()).datasets.size(), 1u);
    }
    for (const char* name : {"s3://walk/a", "s3://walk/b", "s3://walk/c"}) {
        EXPECT_NO_THROW(probe.of(name)) << name;
    }
}

TEST(executor, lowered_caches_are_restored_when_the_statement_fails)
{
    struct row {
        const char* query;
        bool fails;
    };
    const std::vector<row> cases = {
        {"SELECT * FROM ds", false},
        // Fails while compiling, after the caches were lowered.
        {"SELECT * FROM ds UNGROUP BY 'x'", true},
        // Fails in the execution context.
        {"SELECT * FROM ds WHERE x > 1", true},
        // Fails while building a result column.
        {"SELECT x + y AS s FROM ds", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto ds = xyz_dataset(3);
        sqx::options o;
        o.flag_0 = 0;
        auto p = sqx::query(c.query, ds, o, {});
        if (c.fails) {
            failure_of(std::move(p));
        } else {
            await(std::move(p));
        }
        EXPECT_EQ(ds->cache_size(), 3u);
    }
}

TEST(executor, concurrent_queries_over_one_shared_dataset_restore_its_cache)
{
    auto ds = xyz_dataset(2);
    constexpr int threads = 6;
    constexpr int runs = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            sqx::options o;
            o.flag_0 = 0;
            for (int i = 0; i < runs; ++i) {
                try {
                    const char* text = (i + t) % 3 == 0 ? "SELECT * FROM ds UNGROUP BY 'x'" : "SELECT y, x FROM ds";
                    auto v = await(sqx::query(text, ds, o, {}));
                    if (column_names(*v) != std::vector<std::string>{"y", "x"}) {
                        failures.fetch_add(1);
                    }
                } catch (const sqx::exception&) {
                }
            }
        });
    }
    for (auto& th : pool) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ds->cache_size(), 2u);
}

} // namespace
