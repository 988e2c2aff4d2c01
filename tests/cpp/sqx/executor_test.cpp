/*
 * Runs SQX statements over small in-memory datasets and checks the resulting columns, error texts,
 * log lines, source parameters, cache settings and index use. A test typically builds a dataset,
 * hands it to the query entry, blocks on the returned promise and inspects the view or the error
 * that comes out. Named sources go through an opener registered for the whole process, which has
 * to be installed before a statement names one of its schemes. The later tests use stores whose
 * length moves on every read, together with scripted indexes whose search counts and fixed answers
 * show whether an index or a scan served the query.
 */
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

#include "base/exception.hpp"
#include "base/logger.hpp"
#include "heimdall_common/casted_column_view.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/resized_column.hpp"
#include "heimdall_common/sliced_column.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/compile/executor_errors.hpp"
#include "sqx/executor/executor.hpp"
#include "sqx/executor/query_entry.hpp"
#include "sqx/executor/query_source_registry.hpp"
#include "sqx/flow/parse_query.hpp"
#include "sqx/index_holder_double.hpp"
#include "sqx/memory_column.hpp"
#include "storage/dispatch/cacheable.hpp"
#include "support/await_promise.hpp"
#include "support/process_queues.hpp"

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
    // The given cache setting is the value that the cache tests expect to find again once a query
    // has settled.
    cacheable_dataset(std::vector<std::shared_ptr<heimdall::column_view>> columns, std::uint64_t cache)
        : columns_(std::move(columns))
        , cache_(cache)
    {
    }
    icm::json to_json() const override { return {}; }
    std::int32_t columns_count() const override { return static_cast<std::int32_t>(columns_.size()); }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t i) const override
    {
        return columns_.at(static_cast<std::size_t>(i));
    }
    std::uint64_t cache_size() const override { return cache_.load(); }
    // Queries on several threads may read and store the setting of one shared dataset at the same
    // time, so it is kept in an atomic.
    void set_cache_size(std::uint64_t size) override { cache_.store(size); }

private:
    std::vector<std::shared_ptr<heimdall::column_view>> columns_;
    std::atomic<std::uint64_t> cache_;
};

// A column whose reads fail, as a column over a lost file does.
class broken_column final : public test_columns::memory_column {
public:
    using memory_column::memory_column;
    // Ignores the range and reports the error through the promise instead of throwing, so it
    // surfaces when the rows are awaited. Name, type and size still come from memory_column, so a
    // statement can list this column without failing.
    async::promise<nd::array> request_range(std::int64_t, std::int64_t, storage::fetch_options,
                                            std::shared_ptr<nd::array_allocator>) override
    {
        return async::make_error_promise<nd::array>(std::make_exception_ptr(std::runtime_error("read failed")));
    }
};

// Five rows in each column. The "broken" column is part of every star selection, which works as
// long as nothing reads its rows; a condition on it fails while the query runs.
std::shared_ptr<cacheable_dataset> xyz_dataset(std::uint64_t cache = std::numeric_limits<std::uint64_t>::max())
{
    return std::make_shared<cacheable_dataset>(
        std::vector<std::shared_ptr<heimdall::column_view>>{
            int_column("x", {1, 2, 3, 4, 5}), int_column("y", {5, 4, 3, 2, 1}), int_column("z", {0, 0, 1, 1, 0}),
            std::make_shared<broken_column>(
                "broken", nd::impl::make_vector_array(icm::vector<std::int32_t>{0, 0, 0, 0, 0}),
                morvenic_core::type::make_generic(nd::type(nd::dtype::int32, icm::shape{})))},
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

// Blocks until the query settles, so a failed query is thrown here as an exception.
view_ptr run_over(const std::string& text, view_ptr view)
{
    return await(sqx::query(text, std::move(view), on_the_view(), {}));
}

// Waits for a promise that is expected to fail and returns the message of its error. If the query
// succeeds, the test is marked as failed but goes on, and the caller gets an empty string to
// compare.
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

// The stages hop between the main queue and the pool, as in a process.
class executor : public ::testing::Test {
    // A member of the fixture, so the queues exist before a test body starts and are torn down
    // only after it has ended.
    test_support::process_queues queues_;
};

TEST_F(executor, star_over_the_view_keeps_its_columns_and_records_the_query_text)
{
    auto ds = xyz_dataset();
    const auto result = run_over("SELECT * FROM ds", ds);
    EXPECT_EQ(column_names(*result), (std::vector<std::string>{"x", "y", "z", "broken"}));
    // Star columns are the source columns themselves, not copies.
    EXPECT_EQ(result->get_column_view(1), ds->get_column_view(1));
    // The query text and the source are read through the chained view type, so the result must
    // really be one; the assertion stops the test before a null pointer is used.
    const auto* chained = dynamic_cast<const heimdall_common::chained_dataset_view*>(result.get());
    ASSERT_NE(chained, nullptr);
    EXPECT_EQ(chained->query_string(), "SELECT * FROM ds");
    EXPECT_EQ(chained->source(), ds);
}

TEST_F(executor, selection_lists_order_and_name_their_columns)
{
    struct row {
        const char* query;
        std::vector<std::string> names;
    };
    // A column that is named next to a star appears once, at the place where it is named, and the
    // star leaves it out. So "z, *" gives z and then x, y, broken, while "*, x" moves x to the
    // end.
    const std::vector<row> cases = {
        {"SELECT y, x FROM ds", {"y", "x"}},
        {"SELECT z, * FROM ds", {"z", "x", "y", "broken"}},
        {"SELECT *, x FROM ds", {"y", "z", "broken", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(column_names(*run_over(c.query, xyz_dataset())), c.names);
    }
}

TEST_F(executor, refused_selection_lists_fail_the_run)
{
    struct row {
        const char* query;
        const char* message;
    };
    // Duplicates are found by output name: the alias in "x + 1 AS y" collides with the plain y.
    // The name in the message has the table qualifier before the dot, which is empty for an
    // unqualified column. An expression over no column at all, such as 1, gets the same message as
    // one over two.
    const std::vector<row> cases = {
        {"SELECT *, * FROM ds", "Multiple stars are not allowed in the selection list."},
        {"SELECT x, x FROM ds", "Multiple expressions for tensor '.x' are not allowed in the selection list."},
        {"SELECT t.x, t.x FROM ds", "Multiple expressions for tensor 't.x' are not allowed in the selection list."},
        {"SELECT x + y FROM ds", "SELECT tensor expression containing more than one tensor should be aliased."},
        {"SELECT 1 FROM ds", "SELECT tensor expression containing more than one tensor should be aliased."},
        {"SELECT x + 1 AS y, y FROM ds", "Multiple expressions for tensor '.y' are not allowed in the selection list."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        sqx::options o;
        o.flag_0 = 0;
        EXPECT_EQ(failure_of(sqx::query(c.query, xyz_dataset(), o, {})), c.message);
    }
}

TEST_F(executor, expected_errors_arrive_as_failed_promises_of_the_base_class)
{
    struct row {
        const char* query;
        const char* message;
    };
    // The position in the first message counts characters from zero: "SELECT a FROM " is 14
    // characters long, so WHERE starts at 14.
    const std::vector<row> cases = {
        {"SELECT a FROM WHERE", "Pos 14 - syntax error, unexpected WHERE, expecting IDENTIFIER or '('"},
        {"SELECT 1 FROM t; SELECT 2 FROM t", "Multiple query statements are not supported in SQX."},
        {"DROP TABLE t", "Query statement is not SELECT."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        async::promise<view_ptr> p;
        // Even a text that does not parse must not throw from the call itself. The promise is
        // declared outside the macro because it is awaited further down.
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

// Collects the "Running Query" lines that the sqx logger writes at debug level and drops
// everything else. Log calls can come from the threads that run the query, so the list is guarded
// by a mutex.
struct line_sink : base::logger_adapter {
    std::string name() const override { return "executor_test"; }
    void log(int level, const std::string& logger, const std::string& text) override
    {
        if (level == base::log_level::debug && logger == "morvenic.sqx" && text.rfind("Running Query", 0) == 0) {
            const std::lock_guard lock(mutex);
            lines.push_back(text);
        }
    }
    // Hands over the collected lines and leaves the list empty, so each case sees only the lines
    // of its own query.
    std::vector<std::string> take()
    {
        const std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(executor, the_view_entry_logs_start_and_done_also_when_the_run_fails)
{
    auto sink = std::make_shared<line_sink>();
    base::logger_registry::add(sink);
    struct row {
        const char* query;
        bool fails;
    };
    // The UNGROUP BY statement is there because it fails; the pair of log lines has to appear for
    // it as for the statement that succeeds.
    const row cases[] = {{"SELECT x FROM ds", false}, {"SELECT * FROM ds UNGROUP BY 'x'", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto p = sqx::query(c.query, xyz_dataset(), on_the_view(), {});
        if (c.fails) {
            failure_of(std::move(p));
        } else {
            await(std::move(p));
        }
        // Read as soon as the wait returns, so the DONE line must be written before the promise
        // settles, on the failing path as well.
        const auto lines = sink->take();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], std::string("Running Query: '") + c.query + "'... START");
        // Only the start of the line is compared, because what follows "DONE in " changes from run
        // to run.
        EXPECT_EQ(lines[1].rfind(std::string("Running Query: '") + c.query + "'... DONE in ", 0), 0u) << lines[1];
    }
    // The entry over FROM sources alone logs neither line.
    failure_of(sqx::query("SELECT * FROM ds", on_the_view(), {}));
    EXPECT_TRUE(sink->take().empty());
    // Removal goes by name, so the string must stay equal to what line_sink::name returns.
    base::logger_registry::remove("executor_test");
}

TEST_F(executor, a_statement_without_from_on_no_view_finds_no_source)
{
    sqx::options o;
    o.flag_0 = 0;
    // With flag_0 off the name in FROM is not looked up, and there is no view to read instead.
    // That is why this message, unlike the one for an unknown named source, carries no name.
    EXPECT_EQ(failure_of(sqx::query("SELECT * FROM ds", o, {})), "The query source is not found or not supported.");
}

// Registers, once per process, an opener that takes the names of the
// schemes below and records the parameters each was opened with. It stays
// registered for the rest of the process, so it refuses every other name:
// tests that run after it, or again in the same process, still find an
// unknown source unknown.
struct parameter_probe {
    // Matches on the start of the name, so any path under one of these schemes is accepted.
    static bool takes(const std::string& name)
    {
        for (const char* scheme : {"s3://", "gcs://", "https://", "http://", "tw://"}) {
            if (name.starts_with(scheme)) {
                return true;
            }
        }
        return false;
    }

    std::mutex mutex;
    std::map<std::string, sqx::query_source_registry::parameters> seen;

    static parameter_probe& instance()
    {
        // The static local makes the registration happen on the first call only, even if several
        // threads make it. The probe is allocated and not deleted, because the registered opener
        // keeps a plain pointer to it for the rest of the process.
        static parameter_probe* probe = [] {
            auto* p = new parameter_probe;
            sqx::query_source_registry::instance().add(
                [p](const std::string& name,
                    const sqx::query_source_registry::parameters& parameters) -> async::promise<view_ptr> {
                    // Refuses through a failed promise, the same way an opener reports any other
                    // error, and records nothing for the name.
                    if (!takes(name)) {
                        return async::make_error_promise<view_ptr>(
                            std::make_exception_ptr(base::exception("not a probed source")));
                    }
                    {
                        std::lock_guard guard(p->mutex);
                        // Opening the same name again overwrites the earlier entry, so tests that
                        // care about the parameters use names of their own.
                        p->seen[name] = parameters;
                    }
                    return async::make_fulfilled_promise<view_ptr>(xyz_dataset());
                });
            return p;
        }();
        return *probe;
    }

    // Returns a copy made under the lock. A name that was not opened makes at() throw, so a call
    // that returns also proves that the source was opened.
    sqx::query_source_registry::parameters of(const std::string& name)
    {
        std::lock_guard guard(mutex);
        return seen.at(name);
    }
};

TEST_F(executor, named_sources_get_only_the_parameters_given_for_their_location)
{
    auto& probe = parameter_probe::instance();
    const sqx::query_parameters given = {{"aws_access_key_id", "AKIA"}, {"token", "secret-token"}};
    const sqx::query_parameters token_only = {{"token", "secret-token"}};
    struct row {
        const char* name;
        sqx::query_parameters expected;
    };
    const std::vector<row> cases = {
        {"s3://bucket/ds", given},   {"s3://bucket/other/ds", given}, {"s3://other-bucket/ds", {}},
        {"gcs://bucket/ds", {}},     {"https://bucket/ds", {}},       {"http://evil.example/ds", {}},
        {"tw://org/ds", token_only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = std::string("SELECT * FROM \"") + c.name + "\"";
        const auto result = await(sqx::query(text, sqx::options{}, given, "s3://bucket/ds"));
        EXPECT_EQ(column_names(*result), (std::vector<std::string>{"x", "y", "z", "broken"}));
        // The opener ran before the query could finish, so the entry for this name is there once
        // the wait is over.
        EXPECT_EQ(probe.of(c.name), c.expected);
    }
}

TEST_F(executor, without_a_location_the_parameters_belong_to_the_first_named_source)
{
    auto& probe = parameter_probe::instance();
    const sqx::query_parameters given = {{"aws_secret_access_key", "s"}};
    // No location argument here, so the parameters go to the one source the statement names.
    await(sqx::query("SELECT * FROM \"s3://mine/ds\"", sqx::options{}, given));
    EXPECT_EQ(probe.of("s3://mine/ds"), given);
    // A sub-query written in the text names another place: it gets nothing.
    await(sqx::query("SELECT * FROM (SELECT * FROM \"s3://theirs/ds\")", sqx::options{}, given, "s3://mine/x"));
    // An empty result means the source was opened without parameters; had it not been opened, the
    // lookup would throw.
    EXPECT_TRUE(probe.of("s3://theirs/ds").empty());
}

TEST_F(executor, a_prepared_executor_runs_twice_with_the_same_result)
{
    auto& probe = parameter_probe::instance();
    // Prepared without a view and without parameters, so the source is opened by its name and the
    // probe must record an empty set for it.
    auto prepared = await(sqx::prepare_query("SELECT y FROM \"s3://mine/prepared\"", nullptr, {}));
    ASSERT_NE(prepared, nullptr);
    const auto first = await(prepared->run());
    const auto second = await(prepared->run());
    EXPECT_EQ(column_names(*first), std::vector<std::string>{"y"});
    EXPECT_EQ(column_names(*second), std::vector<std::string>{"y"});
    // Compares pointers: each run has to build a view of its own and not hand out the earlier one.
    EXPECT_NE(first, second);
    EXPECT_TRUE(probe.of("s3://mine/prepared").empty());
}

TEST_F(executor, the_statement_walk_collects_set_operations_in_order_and_resolves_every_source)
{
    auto& probe = parameter_probe::instance();
    auto statement = sqx::impl::parse_query("SELECT * FROM \"s3://walk/a\" UNION SELECT * FROM \"s3://walk/b\" "
                                            "EXCEPT SELECT * FROM \"s3://walk/c\"",
                                            false);
    // Taken before the statement is moved into the executor; the walk below starts from this
    // pointer and checks the entries against it.
    const auto* root = statement.get();
    auto executor = sqx::executor::make(root, std::move(statement), "", nullptr, sqx::options{}, {});
    sqx::executor::statement_list entries;
    // The walk is called directly, without running anything. The root is not the operand of a set
    // operation, hence the null pointer, and entry 0 must show the same null.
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
        // The parser hangs the EXCEPT on the UNION's nested statement, so
        // both the root's and b's chains end with c.
        EXPECT_EQ(entries[i].last, 2u) << i;
        // Every entry after the root is the operand of a set operation, and that operation must
        // point back to the very statement stored in the entry.
        if (i > 0) {
            ASSERT_NE(entries[i].set_operation, nullptr);
            EXPECT_EQ(entries[i].set_operation->nested, entries[i].statement);
        }
    }
    // Each entry carries its own promise for its source; it must resolve to exactly one dataset,
    // for the nested statements as well as the root.
    for (const auto& e : entries) {
        EXPECT_EQ(await(e.source.get_promise()).datasets.size(), 1u);
    }
    for (const char* name : names) {
        EXPECT_NO_THROW(probe.of(name)) << name;
    }
}

TEST_F(executor, lowered_caches_are_restored_when_the_statement_fails)
{
    struct row {
        const char* query;
        bool fails;
    };
    // Successful and failing statements alternate, and the two failures happen at different
    // stages, so each way out of a query has to put the setting back.
    const std::vector<row> cases = {
        {"SELECT * FROM ds", false},
        // Fails while compiling, after the caches were lowered.
        {"SELECT * FROM ds UNGROUP BY 'x'", true},
        {"SELECT * FROM ds WHERE x > 1", false},
        // Fails in the execution context, while reading rows.
        {"SELECT * FROM ds WHERE broken > 1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // The setting is 3, not the default of xyz_dataset, so a query that reset it to the
        // maximum or left it lowered to another value would be noticed.
        auto ds = xyz_dataset(3);
        sqx::options o;
        o.flag_0 = 0;
        auto p = sqx::query(c.query, ds, o, {});
        if (c.fails) {
            failure_of(std::move(p));
        } else {
            await(std::move(p));
        }
        // Checked right after the wait, so the setting must be back before the promise settles,
        // not some time later.
        EXPECT_EQ(ds->cache_size(), 3u);
    }
}

TEST_F(executor, concurrent_queries_over_one_shared_dataset_restore_its_cache)
{
    // All threads share this one dataset. If each query saved and restored the setting on its own,
    // one that started while another had it lowered would save the lowered value and could leave
    // it behind at the end.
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
                    // Every third query is one that fails. Adding t shifts the turn: thread 0
                    // fails at i = 0, 3, 6 and thread 1 at i = 2, 5, 8, so failing and successful
                    // queries overlap.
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
    // The threads refer to the dataset and the counter by reference, so all must be joined before
    // either is checked or goes out of scope.
    for (auto& th : pool) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ds->cache_size(), 2u);
}

// The columns of a store that another thread keeps appending to: they share
// one row list, and every read of a length sees one row more than the read
// before it. The rows themselves are there from the start.
class growing_column final : public test_columns::memory_column {
public:
    // The length counter is shared by all columns of one store. The index may be null, as it is
    // for the id column.
    growing_column(std::string name, nd::array rows, morvenic_core::type type,
                   std::shared_ptr<std::atomic<std::int64_t>> length, std::shared_ptr<query_core::index_holder> index)
        : memory_column(std::move(name), std::move(rows), std::move(type))
        , length_(std::move(length))
        , index_(std::move(index))
    {
    }
    // Asking for the size changes it: the call returns the current length and then adds one for
    // every column of the store. With a start of 8, reading the size of two columns in turn gives
    // 8 and 9, although they hold the same rows.
    std::int64_t size() const override { return length_->fetch_add(1); }
    std::shared_ptr<query_core::index_holder> index_holder() override { return index_; }

private:
    std::shared_ptr<std::atomic<std::int64_t>> length_;
    std::shared_ptr<query_core::index_holder> index_;
};

class growing_store final : public heimdall::dataset_view {
public:
    explicit growing_store(std::vector<std::shared_ptr<heimdall::column_view>> columns) : columns_(std::move(columns))
    {
    }
    icm::json to_json() const override { return {}; }
    std::int32_t columns_count() const override { return static_cast<std::int32_t>(columns_.size()); }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t i) const override
    {
        return columns_.at(static_cast<std::size_t>(i));
    }
    // Tells the reader that the columns share one row list. Comparing their sizes could not show
    // this, since any two reads differ.
    bool columns_share_rows() const override { return true; }

private:
    std::vector<std::shared_ptr<heimdall::column_view>> columns_;
};

// The values every growing store holds: ids 100 + r, years 1900 + r % 7, the
// text "kan" at every third row and "pix" elsewhere.
constexpr std::int64_t growing_rows = 64;
// Ties an id to its row: row 5 has id 105. The ids in a result therefore tell which rows of the
// store were picked.
std::int64_t growing_id(std::int64_t row)
{
    return 100 + row;
}

// A store of 64 rows whose length reads start at 8 and grow by one on every
// read; the text and year columns hand out the given indexes.
std::shared_ptr<growing_store> make_growing_store(std::shared_ptr<query_core::index_holder> text_index,
                                                  std::shared_ptr<query_core::index_holder> year_index)
{
    // Read number n returns 7 + n, so the 57th read reports 64, the number of rows the columns
    // really hold.
    auto length = std::make_shared<std::atomic<std::int64_t>>(8);
    icm::vector<std::int64_t> ids;
    icm::vector<std::int32_t> years;
    nd::string_list texts;
    for (std::int64_t r = 0; r < growing_rows; ++r) {
        ids.push_back(growing_id(r));
        years.push_back(static_cast<std::int32_t>(1900 + r % 7));
        // Puts "kan" at rows 2, 5, 8 and so on. The years repeat every seven rows: row 2 has 1902,
        // row 5 has 1905 and row 6 has 1906, so a scan for the latest year would not begin with
        // row 5.
        texts.push_back(r % 3 == 2 ? "kan" : "pix");
    }
    const auto numbers = [](nd::dtype d) { return morvenic_core::type::make_generic(nd::type(d, icm::shape{})); };
    return std::make_shared<growing_store>(std::vector<std::shared_ptr<heimdall::column_view>>{
        std::make_shared<growing_column>("id", nd::impl::make_vector_array(std::move(ids)), numbers(nd::dtype::int64),
                                         length, nullptr),
        std::make_shared<growing_column>("text", nd::make_string_vector_array(std::move(texts)),
                                         morvenic_core::type::make_text(), length, std::move(text_index)),
        std::make_shared<growing_column>("year", nd::impl::make_vector_array(std::move(years)),
                                         numbers(nd::dtype::int32), length, std::move(year_index))});
}

// Each index answers rows 5 and 2, best first; a scan would find others.
std::shared_ptr<test_index::scripted_index> index_answering_5_then_2()
{
    // Holds an ordered answer and a set of matches, so the same helper serves ORDER BY queries and
    // lookups, on the text column and on the year column. In the ordered answer row 5 has the
    // score 0.75 and row 2 has 0.5.
    auto index = std::make_shared<test_index::scripted_index>();
    index->answers.push_back({nd::impl::make_vector_array(icm::vector<float>{0.75f, 0.5f}),
                              icm::index_mapping_t<long>::list(icm::vector<long>{5, 2})});
    // A text lookup finds rows 2 and 5 only.
    icm::roaring found;
    found.add(2);
    found.add(5);
    index->matches.push_back(std::move(found));
    return index;
}

std::vector<std::int64_t> id_values(const view_ptr& result)
{
    EXPECT_EQ(result->columns_count(), 1);
    // The function returns a value, so a fatal assertion cannot be used here; the empty list makes
    // the caller's comparison fail instead.
    if (result->columns_count() != 1) {
        return {};
    }
    const auto column = result->get_column_view(0);
    // Read once, so that the range requested and the loop below use the same count.
    const auto n = column->size();
    const auto values = await(column->request_range(0, n, {}, nullptr));
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i < n; ++i) {
        out.push_back(values.value<std::int64_t>(static_cast<std::uint64_t>(i)));
    }
    return out;
}

TEST_F(executor, rows_added_while_the_query_starts_keep_the_indexes_of_the_columns)
{
    struct row {
        const char* query;
        bool by_text;
    };
    const std::vector<row> cases = {
        {"SELECT id FROM ds ORDER BY BM25_SIMILARITY(text, 'kan') DESC LIMIT 2", true},
        {"SELECT id FROM ds ORDER BY year DESC LIMIT 2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Each case gets new indexes and a new store, since searches are counted and the store's
        // length has moved on by the end of a query.
        auto text_index = index_answering_5_then_2();
        auto year_index = index_answering_5_then_2();
        auto ds = make_growing_store(text_index, year_index);
        view_ptr result;
        try {
            result = run_over(c.query, ds);
        } catch (const std::exception& e) {
            // Reports the error and goes on to the next case, so one failure does not hide the
            // others and the unset result is not used.
            ADD_FAILURE() << e.what();
            continue;
        }
        // The index of the ordered column must be searched exactly once and the other not at all.
        // A fallback to scanning would leave both counts at zero.
        EXPECT_EQ(text_index->searches, c.by_text ? 1 : 0);
        EXPECT_EQ(year_index->searches, c.by_text ? 0 : 1);
        EXPECT_EQ(id_values(result), (std::vector<std::int64_t>{growing_id(5), growing_id(2)}));
    }
}

TEST_F(executor, rows_added_while_a_query_over_a_query_result_starts_keep_the_indexes_of_the_columns)
{
    // Two ways to put a query on top of another: run the inner statement first and query the view
    // it returns, or write it as a sub-query in the text of the outer one.
    enum class form { result_queried, from_subquery };
    enum class served { text, year };
    struct row {
        form how;
        // The inner statement; the outer one reads its result.
        const char* inner;
        // For the sub-query form this text holds "{}" at the place where the inner statement goes.
        const char* outer;
        served by;
        std::vector<std::int64_t> rows;
    };
    const char* const bm25 = "SELECT id ORDER BY BM25_SIMILARITY(text, 'kan') DESC LIMIT 2";
    const char* const year = "SELECT id ORDER BY year DESC LIMIT 2";
    const char* const contains = "SELECT id WHERE CONTAINS(text, 'kan')";
    // Rows of the source as the indexes give them: 5 then 2 for an order,
    // 2 and 5 in row order for the text lookup.
    const std::vector<std::int64_t> ordered = {5, 2};
    const std::vector<std::int64_t> found = {2, 5};
    // The filtered inner statements matter most: id > 100 drops row 0, so source row 5 becomes row
    // 4 of the inner result. The index still answers in rows of the source, and the expected ids
    // 105 and 102 show that its answer has been carried over to the shifted rows.
    const std::vector<row> cases = {
        {form::result_queried, "SELECT *", bm25, served::text, ordered},
        {form::result_queried, "SELECT *", year, served::year, ordered},
        {form::result_queried, "SELECT *", contains, served::text, found},
        {form::result_queried, "SELECT id, text, year", bm25, served::text, ordered},
        {form::result_queried, "SELECT id, text, year", contains, served::text, found},
        {form::result_queried, "SELECT * WHERE id > 100", bm25, served::text, ordered},
        {form::result_queried, "SELECT * WHERE id > 100", year, served::year, ordered},
        {form::from_subquery, "SELECT *", "SELECT id FROM ({}) ORDER BY BM25_SIMILARITY(text, 'kan') DESC LIMIT 2",
         served::text, ordered},
        {form::from_subquery, "SELECT *", "SELECT id FROM ({}) ORDER BY year DESC LIMIT 2", served::year, ordered},
        {form::from_subquery, "SELECT id, text, year", "SELECT id FROM ({}) WHERE CONTAINS(text, 'kan')", served::text,
         found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.inner) + " | " + c.outer);
        auto text_index = index_answering_5_then_2();
        auto year_index = index_answering_5_then_2();
        auto ds = make_growing_store(text_index, year_index);
        std::vector<std::int64_t> expected;
        for (const auto r : c.rows) {
            expected.push_back(growing_id(r));
        }
        view_ptr result;
        try {
            if (c.how == form::result_queried) {
                // The inner query has settled before the outer one starts, so its finished result
                // is the view that the outer one reads.
                result = run_over(c.outer, run_over(c.inner, ds));
            } else {
                std::string text = c.outer;
                // The 2 is the length of the "{}" placeholder.
                text.replace(text.find("{}"), 2, c.inner);
                // The FROM clause is resolved: the nested statement reads
                // the view the query was started on.
                result = await(sqx::query(text, ds, sqx::options{}, {}));
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_EQ(text_index->searches, c.by == served::text ? 1 : 0);
        EXPECT_EQ(year_index->searches, c.by == served::year ? 1 : 0);
        EXPECT_EQ(id_values(result), expected);
    }
}

// A column that shows the first rows of another at their positions and stops
// there; it cannot tell by construction whether it reaches the other's end.
class prefix_column final : public heimdall_common::chained_column_view {
public:
    // Wraps a column and fixes how many of its rows are shown; the rows themselves still come from
    // the source.
    prefix_column(std::shared_ptr<heimdall::column_view> source, std::int64_t length)
        : chained_column_view(std::move(source))
        , length_(length)
    {
    }
    // Row r here is row r of the source, so row numbers from an index on the source mean the same
    // rows. The length is what makes such an index unfit, since it can answer with rows past the
    // end.
    bool keeps_source_positions() const override { return true; }
    // Returns the fixed length without asking the source, so reading it does not make the store
    // grow.
    std::int64_t size() const override { return length_; }

private:
    std::int64_t length_;
};

TEST_F(executor, rows_added_while_a_query_over_wrapped_columns_starts_keep_the_indexes_of_the_columns)
{
    // How every column of the growing store is wrapped before the query.
    enum class wrap { casted, subscripted, prefix, resized };
    // With `scan` neither index may be searched, and both counts are expected to be zero.
    enum class served { text, year, scan };
    struct row {
        wrap how;
        const char* query;
        served by;
        // Rows of the store whose ids the query returns.
        std::vector<std::int64_t> rows;
    };
    constexpr std::int64_t prefix = 4;
    // The lookups of 1905 expect row 2 as well, although it holds 1902. That is the scripted
    // answer of the index, so a scan, which would not return row 2, cannot pass these cases.
    const std::vector<row> cases = {
        // Casting keeps every row of the column at its position: the year
        // index answers a lookup of the casted years.
        {wrap::casted, "SELECT id WHERE year == 1905", served::year, {2, 5}},
        // So does a subscripted column, for both indexes.
        {wrap::subscripted, "SELECT id WHERE CONTAINS(text, 'kan')", served::text, {2, 5}},
        {wrap::subscripted, "SELECT id WHERE year == 1905", served::year, {2, 5}},
        // The first four rows only: the indexes would answer row 5, past
        // them, so the rows are scanned (years 1900..1903, "kan" at row 2).
        {wrap::prefix, "SELECT id WHERE CONTAINS(text, 'kan')", served::scan, {2}},
        {wrap::prefix, "SELECT id WHERE year == 1903", served::scan, {3}},
        {wrap::resized, "SELECT id WHERE CONTAINS(text, 'kan')", served::scan, {2}},
        {wrap::resized, "SELECT id WHERE year == 1903", served::scan, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.how)) + " | " + c.query);
        auto text_index = index_answering_5_then_2();
        auto year_index = index_answering_5_then_2();
        auto ds = make_growing_store(text_index, year_index);
        heimdall_common::column_list columns;
        for (const auto& column : ds->column_views()) {
            switch (c.how) {
            case wrap::casted:
                // Only the year column is cast, from int32 to int64; the others are handed on as
                // they are.
                columns.push_back(column->name() == "year"
                                      ? heimdall_common::casted_column_view::make(column, nd::dtype::int64)
                                      : column);
                break;
            case wrap::subscripted:
                // Empty selectors take nothing away from a row, so the column's own smallest and
                // largest shapes stay valid for the wrapper.
                columns.push_back(std::make_shared<heimdall_common::sliced_column>(
                    column, nd::dimension_selectors{}, column->min_shape(), column->max_shape()));
                break;
            case wrap::prefix: columns.push_back(std::make_shared<prefix_column>(column, prefix)); break;
            case wrap::resized:
                columns.push_back(std::make_shared<heimdall_common::resized_column>(column, prefix));
                break;
            }
        }
        // The wrapped columns share their rows as the store's do (a fixed
        // count for the prefixes).
        auto wrapped = std::make_shared<heimdall_common::chained_dataset>(ds, std::move(columns), true);
        std::vector<std::int64_t> expected;
        for (const auto r : c.rows) {
            expected.push_back(growing_id(r));
        }
        view_ptr result;
        try {
            result = run_over(c.query, wrapped);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        // Both counts are compared in every case, so a query that used the wrong index, or
        // searched one where a scan is required, fails even if its ids happen to be right.
        EXPECT_EQ(text_index->searches, c.by == served::text ? 1 : 0);
        EXPECT_EQ(year_index->searches, c.by == served::year ? 1 : 0);
        EXPECT_EQ(id_values(result), expected);
    }
}
} // namespace
