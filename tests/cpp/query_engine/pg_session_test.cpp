// Whole PostgreSQL-dialect queries over in-memory dataset views: the view
// names a session registers, the replacement session's resolver, the error
// texts, and the top-k pass with an index that records what it is asked,
// each result compared with the rows worked out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/bg_queue.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "engine_fixture.hpp"
#include "icm/index_mapping.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_core/index_holder.hpp"
#include "query_engine/session/query_session.hpp"
#include "query_engine/session/run_query.hpp"
#include "query_engine/session/session_configuration.hpp"
#include "query_engine/session/session_settings.hpp"
#include "query_engine/session/spare_databases.hpp"
#include "sqx/index_holder_double.hpp"
#include "sqx/memory_column.hpp"

namespace {

using query_engine_test::await;
using query_engine_test::column_json;

constexpr std::int64_t rows = 40;

// Row i holds id i and the unit vector at angle i / 10: its cosine with
// [1, 0] is cos(i / 10), largest for row 0 and smallest near row 31.
double angle(std::int64_t i)
{
    return static_cast<double>(i) / 10.0;
}

// Answers every order request it is asked from a ranking the test gives,
// and records the requests.
class recording_index final : public query_core::index_holder {
public:
    std::vector<std::int64_t> ranking;
    mutable std::vector<query_core::top_k_request> asked;
    std::vector<query_core::top_k_request> searched;

    void clear() override {}
    icm::vector<morvenic_core::index_type> index_types() const override { return {}; }
    std::string index_type_name() const override { return "recording"; }
    bool can_order_by(const query_core::top_k_request& request) const override
    {
        asked.push_back(request);
        return true;
    }
    bool supports_text_search(const query_core::text_search_info&) const override { return false; }
    bool supports_inverted_search() const override { return false; }
    async::promise<icm::vector<query_core::query_result>> top_k(const query_core::top_k_request& request,
                                                                const query_core::bound_values&,
                                                                std::shared_ptr<const icm::roaring>) override
    {
        searched.push_back(request);
        const auto n = std::min<std::size_t>(ranking.size(), static_cast<std::size_t>(request.limit));
        icm::vector<float> scores;
        icm::vector<long> picked;
        for (std::size_t k = 0; k < n; ++k) {
            // Scores that sort the ranking first in the request's direction.
            const auto rank = static_cast<float>(k);
            scores.push_back(request.descending ? -rank : rank);
            picked.push_back(ranking[k]);
        }
        const auto count = static_cast<std::int64_t>(scores.size());
        icm::vector<query_core::query_result> answer;
        answer.push_back({nd::impl::make_vector_array_with_shape<float>(std::move(scores), icm::shape{count}),
                          icm::index_mapping_t<long>::list(std::move(picked))});
        return async::make_fulfilled_promise(std::move(answer));
    }
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info&) override
    {
        return async::make_fulfilled_promise(icm::vector<icm::roaring>());
    }
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::inverted_index_search_info&) override
    {
        return async::make_fulfilled_promise(icm::vector<icm::roaring>());
    }
};

std::shared_ptr<heimdall::dataset_view> vectors_view(std::shared_ptr<query_core::index_holder> index)
{
    icm::vector<std::int64_t> ids(rows);
    std::iota(ids.begin(), ids.end(), 0);
    icm::vector<float> points;
    for (std::int64_t i = 0; i < rows; ++i) {
        points.push_back(static_cast<float>(std::cos(angle(i))));
        points.push_back(static_cast<float>(std::sin(angle(i))));
    }
    std::vector<std::shared_ptr<heimdall::column_view>> columns;
    columns.push_back(std::make_shared<test_columns::memory_column>(
        "id", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(ids), icm::shape{rows}),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}))));
    columns.push_back(std::make_shared<test_index::indexed_column>(
        "emb", nd::impl::make_vector_array_with_shape<float>(std::move(points), icm::shape{rows, 2}),
        morvenic_core::type::make_generic(nd::type(nd::dtype::float32, icm::shape{2})), std::move(index)));
    return std::make_shared<test_columns::memory_dataset>(std::move(columns));
}

// The ids of `keep` rows in order of `key`, best first.
template <typename Key, typename Keep>
std::vector<std::int64_t> ranked(Key key, Keep keep)
{
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < rows; ++i) {
        if (keep(i)) {
            ids.push_back(i);
        }
    }
    std::stable_sort(ids.begin(), ids.end(), [&](std::int64_t a, std::int64_t b) { return key(a) > key(b); });
    return ids;
}

std::string ids_json(const std::vector<std::int64_t>& ids, std::size_t skip, std::size_t count)
{
    std::string out = "[";
    for (std::size_t k = skip; k < std::min(ids.size(), skip + count); ++k) {
        out += (k == skip ? "" : ",") + std::to_string(ids[k]);
    }
    return out + "]";
}

class pg_session : public ::testing::Test {
protected:
    static void SetUpTestSuite() { query_engine_test::install_dataset_services(); }

    std::shared_ptr<heimdall::dataset_view> run(std::shared_ptr<heimdall::dataset_view> view, const std::string& sql,
                                                const std::string& name = "morvenic")
    {
        return await(query_engine::open_session(std::move(view), sql, name));
    }
};

TEST_F(pg_session, a_dataset_is_counted_grouped_and_joined_with_itself)
{
    const auto view = vectors_view(nullptr);
    EXPECT_EQ(column_json(*run(view, "SELECT count(*) AS n FROM morvenic"), 0), "[40]");
    const auto groups =
        run(view, "SELECT id % 4 AS g, count(*) AS n, sum(id) AS s FROM morvenic GROUP BY g ORDER BY g");
    EXPECT_EQ(column_json(*groups, 1), "[10,10,10,10]");
    EXPECT_EQ(column_json(*groups, 2), "[180,190,200,210]");
    const auto joined = run(view, "SELECT a.id, b.id AS twice FROM morvenic a JOIN morvenic b ON b.id = 2 * a.id "
                                  "ORDER BY a.id LIMIT 3");
    EXPECT_EQ(column_json(*joined, 0), "[0,1,2]");
    EXPECT_EQ(column_json(*joined, 1), "[0,2,4]");
}

TEST_F(pg_session, view_names_register_the_view_where_the_query_finds_it)
{
    const auto view = vectors_view(nullptr);
    const std::pair<const char*, const char*> cases[] = {
        {"morvenic", "SELECT count(*) FROM morvenic"},
        {"s.t", "SELECT count(*) FROM t"},
        {"s.t", "SELECT count(*) FROM s.t"},
        {"a.b.c", "SELECT count(*) FROM a.\"b.c\""},
        {"we\"ird", "SELECT count(*) FROM \"we\"\"ird\""},
    };
    for (const auto& [name, sql] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(column_json(*run(view, sql, name), 0), "[40]");
    }
}

TEST_F(pg_session, failures_carry_the_bridge_prefix)
{
    const auto view = vectors_view(nullptr);
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT * FROM nowhere", "morvenic pg dialect query failed: "},
        {"SELEC 1", "morvenic pg dialect query failed: "},
        {"SELECT * FROM morvenic_scan(CAST(12345 AS UBIGINT))", "morvenic_scan bind failed: "},
        {"COPY (SELECT 1) TO '/tmp/morvenic_pg_session_copy.csv'", "morvenic pg dialect query failed: "},
    };
    for (const auto& [sql, prefix] : cases) {
        SCOPED_TRACE(sql);
        try {
            run(view, sql);
            ADD_FAILURE() << "the query ran";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(prefix), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/morvenic_pg_session_copy.csv"));
    // Through the queue the failure arrives in the promise.
    EXPECT_NE(test_support::failure_text<std::runtime_error>(query_engine::run_query(view, "SELEC 1", "morvenic"))
                  .find("morvenic pg dialect query failed: "),
              std::string::npos);
}

TEST_F(pg_session, the_replacement_session_resolves_each_name_once)
{
    const auto view = vectors_view(nullptr);
    int calls = 0;
    auto resolver = [&](const std::string& name) -> std::shared_ptr<heimdall::dataset_view> {
        ++calls;
        return name == "mem://vectors" ? view : nullptr;
    };
    const auto result = await(query_engine::open_replacement_session(
        "SELECT count(*) FROM \"mem://vectors\" a JOIN \"mem://vectors\" b ON a.id = b.id", resolver));
    EXPECT_EQ(column_json(*result, 0), "[40]");
    EXPECT_EQ(calls, 1);
    try {
        await(query_engine::open_replacement_session("SELECT * FROM \"mem://missing\"", resolver));
        ADD_FAILURE() << "the query ran";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("morvenic pg dialect query failed: "), std::string::npos);
    }
}

TEST_F(pg_session, each_configured_database_has_one_top_k_pass_and_its_own_functions)
{
    std::vector<std::unique_ptr<duckdb::DBConfig>> configs;
    std::vector<std::unique_ptr<duckdb::DuckDB>> databases;
    for (int i = 0; i < 2; ++i) {
        configs.push_back(query_engine::make_session_config());
        databases.push_back(std::make_unique<duckdb::DuckDB>(":memory:", configs.back().get()));
        duckdb::Connection connection(*databases.back());
        query_engine::configure_session(*databases.back(), connection);
        EXPECT_EQ(duckdb::DBConfig::GetConfig(*databases.back()->instance).optimizer_extensions.size(), 1u);
        auto result =
            connection.Query("SELECT l2_distance([0, 0], [3, 4]), bm25_similarity('The cat, the CAT!', 'cat dog')");
        ASSERT_FALSE(result->HasError()) << result->GetError();
        EXPECT_FLOAT_EQ(result->GetValue(0, 0).GetValue<float>(), 5.0f);
        EXPECT_FLOAT_EQ(result->GetValue(1, 0).GetValue<float>(), 1.375f);
    }
}

TEST_F(pg_session, a_resolver_that_throws_fails_the_query_with_its_text)
{
    auto resolver = [](const std::string&) -> std::shared_ptr<heimdall::dataset_view> {
        throw std::runtime_error("no such dataset here");
    };
    try {
        await(query_engine::open_replacement_session("SELECT * FROM \"mem://x\"", resolver));
        ADD_FAILURE() << "the query ran";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("morvenic pg dialect query failed: ", 0), 0u) << text;
        EXPECT_NE(text.find("no such dataset here"), std::string::npos) << text;
    }
}

// A column whose reads fail with the engine's own internal error, as a fault
// of the engine's while it runs the query would.
class internal_failure_column final : public test_columns::memory_column {
public:
    using memory_column::memory_column;
    async::promise<nd::array> request_range(std::int64_t, std::int64_t, storage::fetch_options,
                                            std::shared_ptr<nd::array_allocator>) override
    {
        throw duckdb::InternalException("injected internal failure");
    }
};

std::shared_ptr<heimdall::dataset_view> internal_failure_view()
{
    icm::vector<std::int64_t> ids(rows);
    std::iota(ids.begin(), ids.end(), 0);
    std::vector<std::shared_ptr<heimdall::column_view>> columns;
    columns.push_back(std::make_shared<internal_failure_column>(
        "id", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(ids), icm::shape{rows}),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}))));
    return std::make_shared<test_columns::memory_dataset>(std::move(columns));
}

// An internal error of the engine while it runs a query leaves the engine
// refusing every later query of that database: such a database is never
// reset for another query, and the queries after it meet working ones.
TEST_F(pg_session, an_internal_engine_error_leaves_the_next_queries_a_working_database)
{
    const auto failing = internal_failure_view();
    const auto view = vectors_view(nullptr);
    {
        query_engine::session_database database;
        database.replacements().resolver = [&](const std::string&) { return failing; };
        auto result = database.connection().Query("SELECT sum(id) FROM \"mem://x\"");
        ASSERT_TRUE(result->HasError());
        EXPECT_NE(result->GetError().find("injected internal failure"), std::string::npos) << result->GetError();
        EXPECT_FALSE(database.reset());
    }
    // Every database the failing queries held could otherwise have come back
    // as a spare for one of the later queries.
    for (std::size_t k = 0; k < query_engine::spare_database_target; ++k) {
        const auto failure = test_support::failure_text<std::runtime_error>(
            query_engine::run_query(failing, "SELECT sum(id) FROM morvenic", "morvenic"));
        EXPECT_NE(failure.find("injected internal failure"), std::string::npos) << failure;
    }
    for (std::size_t k = 0; k < 3 * query_engine::spare_database_target; ++k) {
        SCOPED_TRACE(k);
        const auto next =
            await(query_engine::run_query(view, "SELECT count(*) FROM morvenic WHERE id < 7", "morvenic"));
        EXPECT_EQ(column_json(*next, 0), "[7]");
    }
}

// A plain point query is read where it is asked, except on a thread of the
// process's queues (whose reads may wait for that very thread), where it is
// queued; a failing read rejects it with its text either way, and the next
// one answers.
TEST_F(pg_session, plain_point_queries_answer_from_plain_threads_and_from_queue_threads)
{
    const auto view = vectors_view(nullptr);
    const auto failing = internal_failure_view();
    const auto point = [&](int id) {
        return query_engine::run_query(view, "SELECT id FROM morvenic WHERE id = " + std::to_string(id), "morvenic");
    };
    EXPECT_EQ(column_json(*await(point(7)), 0), "[7]");
    std::promise<query_engine::result_promise> queued;
    async::general_bg_queue().submit([&] { queued.set_value(point(11)); });
    EXPECT_EQ(column_json(*await(queued.get_future().get()), 0), "[11]");
    for (int k = 0; k < 2; ++k) {
        const auto failure = test_support::failure_text<std::runtime_error>(
            query_engine::run_query(failing, "SELECT id FROM morvenic WHERE id = 3", "morvenic"));
        EXPECT_NE(failure.find("injected internal failure"), std::string::npos) << failure;
        EXPECT_EQ(column_json(*await(point(k)), 0), "[" + std::to_string(k) + "]");
    }
}

// A column that notes the thread of each of its reads.
class read_thread_column final : public test_columns::memory_column {
public:
    using memory_column::memory_column;
    async::promise<nd::array> request_range(std::int64_t first, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override
    {
        {
            std::lock_guard lock(mutex_);
            threads_.push_back(std::this_thread::get_id());
        }
        return memory_column::request_range(first, end, options, std::move(allocator));
    }

    std::vector<std::thread::id> threads() const
    {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

// A point query asked to be queued (what an asynchronous call asks for) is
// read by the query's worker, never on the caller's thread, as every other
// query is; asked from the caller, it is read there.
TEST_F(pg_session, a_point_query_asked_to_be_queued_is_read_off_the_callers_thread)
{
    icm::vector<std::int64_t> ids(rows);
    std::iota(ids.begin(), ids.end(), 0);
    const auto column = std::make_shared<read_thread_column>(
        "id", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(ids), icm::shape{rows}),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})));
    const auto view =
        std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{column});
    const auto here = std::this_thread::get_id();
    const std::string point = "SELECT id FROM morvenic WHERE id = 5";
    using place = query_engine::point_query_place;
    EXPECT_EQ(column_json(*await(query_engine::run_query(view, point, "morvenic", place::queue)), 0), "[5]");
    const auto queued = column->threads();
    ASSERT_FALSE(queued.empty());
    EXPECT_TRUE(std::none_of(queued.begin(), queued.end(), [&](std::thread::id t) { return t == here; }));
    EXPECT_EQ(column_json(*await(query_engine::run_query(view, point, "morvenic", place::caller)), 0), "[5]");
    const auto all = column->threads();
    ASSERT_GT(all.size(), queued.size());
    EXPECT_TRUE(std::all_of(all.begin() + static_cast<std::ptrdiff_t>(queued.size()), all.end(),
                            [&](std::thread::id t) { return t == here; }));
}

// Point queries read on their callers' threads hand their databases back
// untouched while the engine's queries of other threads hand theirs back for
// reset and take spares: every query gets the rows it asked for.
TEST_F(pg_session, point_queries_from_eight_threads_beside_engine_queries_each_get_their_rows)
{
    const auto view = vectors_view(nullptr);
    constexpr int threads = 8;
    constexpr int queries = 24;
    std::vector<std::vector<std::string>> seen(threads);
    std::vector<std::thread> runners;
    for (int t = 0; t < threads; ++t) {
        runners.emplace_back([&, t] {
            for (int q = 0; q < queries; ++q) {
                const int id = (t * 7 + q) % rows;
                const auto sql = (t + q) % 3 == 0 ? "SELECT count(*) FROM morvenic WHERE id <= " + std::to_string(id)
                                                  : "SELECT id FROM morvenic WHERE id = " + std::to_string(id);
                seen[t].push_back(column_json(*await(query_engine::run_query(view, sql, "morvenic")), 0));
            }
        });
    }
    for (auto& runner : runners) {
        runner.join();
    }
    for (int t = 0; t < threads; ++t) {
        for (int q = 0; q < queries; ++q) {
            const int id = (t * 7 + q) % rows;
            EXPECT_EQ(seen[t][static_cast<std::size_t>(q)], "[" + std::to_string((t + q) % 3 == 0 ? id + 1 : id) + "]")
                << t << " " << q;
        }
    }
}

TEST_F(pg_session, queries_from_several_threads_each_fill_their_own_result)
{
    // Each query through the queue gets a result dataset made for it while
    // its engine runs; one handed to another query, or never made, shows as
    // a wrong value or a wait that does not end. Failing queries in between
    // leave the next ones whole.
    const auto view = vectors_view(nullptr);
    constexpr int threads = 6;
    constexpr int queries = 12;
    std::vector<std::vector<std::string>> seen(threads);
    std::vector<std::thread> runners;
    for (int t = 0; t < threads; ++t) {
        runners.emplace_back([&, t] {
            for (int q = 0; q < queries; ++q) {
                const int k = t * 1000 + q;
                const auto where = "FROM morvenic WHERE id < " + std::to_string(q % rows + 1);
                if (q % 4 == 3) {
                    seen[t].push_back(test_support::failure_text<std::runtime_error>(
                                          query_engine::run_query(view, "SELEC 1", "morvenic"))
                                          .substr(0, 34));
                    continue;
                }
                if (q % 2 == 0) {
                    const auto result = await(query_engine::run_query(
                        view, "SELECT " + std::to_string(k) + " AS k, count(*) AS n " + where, "morvenic"));
                    seen[t].push_back(column_json(*result, 0) + column_json(*result, 1));
                } else {
                    auto resolver = [view](const std::string& name) -> std::shared_ptr<heimdall::dataset_view> {
                        return name == "mem://vectors" ? view : nullptr;
                    };
                    const auto result = await(query_engine::run_resolved_query(
                        "SELECT " + std::to_string(k) + " AS k, count(*) AS n FROM \"mem://vectors\" WHERE id < " +
                            std::to_string(q % rows + 1),
                        resolver));
                    seen[t].push_back(column_json(*result, 0) + column_json(*result, 1));
                }
            }
        });
    }
    for (auto& runner : runners) {
        runner.join();
    }
    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE(t);
        std::vector<std::string> expected;
        for (int q = 0; q < queries; ++q) {
            if (q % 4 == 3) {
                expected.emplace_back("morvenic pg dialect query failed: ");
            } else {
                expected.push_back("[" + std::to_string(t * 1000 + q) + "][" + std::to_string(q % rows + 1) + "]");
            }
        }
        EXPECT_EQ(seen[t], expected);
    }
}

TEST_F(pg_session, a_result_handed_back_before_its_database_is_reset_leaves_no_query_a_half_reset_database)
{
    // A query answers before its worker lets go of its sources and hands
    // its database back for reset (while a spare is ready for the next
    // query), so the next query often starts while that reset is under
    // way. Each dotted name leaves a schema of its own in its database
    // until the reset drops it: a query given a database before its reset
    // ended would find it, and a result handed back before it was
    // committed would read wrong or not at all.
    const auto view = vectors_view(nullptr);
    constexpr int threads = 4;
    constexpr int rounds = 25;
    std::vector<std::vector<std::string>> seen(threads);
    std::vector<std::thread> runners;
    for (int t = 0; t < threads; ++t) {
        runners.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                const auto schema = "left_" + std::to_string(t) + "_" + std::to_string(r);
                const auto counted = await(query_engine::run_query(
                    view, "SELECT count(*) AS n FROM " + schema + ".rows WHERE id < " + std::to_string(r + 1),
                    schema + ".rows"));
                const auto left = await(query_engine::run_query(
                    view, "SELECT count(*) AS n FROM duckdb_schemas() WHERE schema_name LIKE 'left%'", "morvenic"));
                seen[t].push_back(column_json(*counted, 0) + column_json(*left, 0));
            }
        });
    }
    for (auto& runner : runners) {
        runner.join();
    }
    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE(t);
        std::vector<std::string> expected;
        for (int r = 0; r < rounds; ++r) {
            expected.push_back("[" + std::to_string(r + 1) + "][0]");
        }
        EXPECT_EQ(seen[t], expected);
    }
}

TEST_F(pg_session, plain_filters_planned_without_the_passes_they_cannot_use_give_the_rows_asked_for)
{
    // Statements of the shape planned with fewer passes, each beside the
    // ids worked out here, and a joined one after them that needs the
    // passes back.
    const auto view = vectors_view(nullptr);
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases{
        {"SELECT id FROM morvenic WHERE id = 12", {12}},
        {"SELECT id FROM morvenic WHERE id = 400", {}},
        {"SELECT id FROM morvenic WHERE id BETWEEN 3 AND 5", {3, 4, 5}},
        {"SELECT id FROM morvenic WHERE id IN (1, 38) OR id < 1", {0, 1, 38}},
        {"SELECT id FROM morvenic WHERE NOT (id > 2) AND id IS NOT NULL", {0, 1, 2}},
        {"SELECT CAST(id AS INTEGER) AS id FROM morvenic WHERE id >= 37 AND id <> 38", {37, 39}},
        {"SELECT a.id FROM morvenic a JOIN morvenic b ON a.id = b.id + 36", {36, 37, 38, 39}},
    };
    for (const auto& [sql, ids] : cases) {
        SCOPED_TRACE(sql);
        const auto result = await(query_engine::run_query(view, sql, "morvenic"));
        auto got = column_json(*result, 0);
        EXPECT_EQ(got, ids_json(ids, 0, ids.size()));
    }
}

TEST_F(pg_session, a_failing_query_through_the_queue_rejects_with_its_text_and_the_next_one_answers)
{
    // The failures of each step the worker runs before it hands a result
    // back: the translation, the engine's bind and its run, the result's
    // conversion. Each rejects the query's own promise with its text and
    // leaves the next query on the same view whole.
    const auto view = vectors_view(nullptr);
    const std::vector<std::pair<std::string, std::string>> failing{
        {"SELEC 1", "morvenic pg dialect query failed: "},
        {"SELECT nothing FROM morvenic", "morvenic pg dialect query failed: "},
        {"SELECT * FROM morvenic_scan(CAST(12345 AS UBIGINT))", "morvenic_scan bind failed: "},
        {"SELECT 1 / 0 FROM morvenic WHERE error('stop here') IS NULL", "stop here"},
    };
    for (const auto& [sql, text] : failing) {
        SCOPED_TRACE(sql);
        const auto failure =
            test_support::failure_text<std::runtime_error>(query_engine::run_query(view, sql, "morvenic"));
        EXPECT_NE(failure.find(text), std::string::npos) << failure;
        const auto next =
            await(query_engine::run_query(view, "SELECT count(*) FROM morvenic WHERE id < 7", "morvenic"));
        EXPECT_EQ(column_json(*next, 0), "[7]");
    }
}

struct topk_case {
    const char* sql;
    // The limit of the order request the index is searched with; none when
    // the plain plan must run.
    std::optional<std::int32_t> searched_limit;
    const char* metric;
    std::vector<std::int64_t> expected;
};

TEST_F(pg_session, the_index_answers_order_limits_only_when_no_row_can_be_removed)
{
    const auto cosine = [](std::int64_t i) { return std::cos(angle(i)); };
    const auto l2 = [](std::int64_t i) { return -std::hypot(std::cos(angle(i)) - 1.0, std::sin(angle(i))); };
    const auto all = [](std::int64_t) { return true; };
    const auto by_cosine = ranked(cosine, all);
    const auto by_l2 = ranked(l2, all);
    auto worst = by_cosine;
    std::reverse(worst.begin(), worst.end());
    const auto not_third = ranked(cosine, [](std::int64_t i) { return i % 3 != 0; });
    const auto above_two = ranked(cosine, [](std::int64_t i) { return i > 2; });
    auto slice = [](const std::vector<std::int64_t>& ids, std::size_t skip, std::size_t count) {
        return std::vector<std::int64_t>(ids.begin() + static_cast<long>(skip),
                                         ids.begin() + static_cast<long>(std::min(ids.size(), skip + count)));
    };
    const topk_case cases[] = {
        {"SELECT id FROM morvenic ORDER BY cosine_similarity(emb, [1, 0]) DESC LIMIT 10 OFFSET 5", 15,
         "COSINE_SIMILARITY", slice(by_cosine, 5, 10)},
        {"SELECT id FROM morvenic ORDER BY 1 - cosine_similarity(emb, [1, 0]) ASC LIMIT 4", 4, "COSINE_SIMILARITY",
         slice(by_cosine, 0, 4)},
        {"SELECT id FROM morvenic ORDER BY cosine_similarity(emb, [1, 0]) * -2 ASC LIMIT 5", 5, "COSINE_SIMILARITY",
         slice(by_cosine, 0, 5)},
        {"SELECT id FROM morvenic ORDER BY l2_distance(emb, [1, 0]) LIMIT 5", 5, "L2_NORM", slice(by_l2, 0, 5)},
        // The worst rows first: the index is not asked for them.
        {"SELECT id FROM morvenic ORDER BY cosine_similarity(emb, [1, 0]) ASC LIMIT 3", std::nullopt, "",
         slice(worst, 0, 3)},
        {"SELECT id FROM morvenic ORDER BY cosine_similarity(emb, [1, 0]) * 0 DESC, id LIMIT 2", std::nullopt, "",
         std::vector<std::int64_t>{0, 1}},
        // A residual filter, a table filter and a join could each remove
        // rows the index would have answered with: LIMIT must still give
        // LIMIT rows.
        {"SELECT id FROM morvenic WHERE id % 3 <> 0 ORDER BY cosine_similarity(emb, [1, 0]) DESC LIMIT 10",
         std::nullopt, "", slice(not_third, 0, 10)},
        {"SELECT id FROM morvenic WHERE id > 2 ORDER BY cosine_similarity(emb, [1, 0]) DESC LIMIT 10", std::nullopt, "",
         slice(above_two, 0, 10)},
        {"SELECT a.id FROM morvenic a JOIN morvenic b ON a.id = b.id + 1 "
         "ORDER BY cosine_similarity(a.emb, [1, 0]) DESC LIMIT 3",
         std::nullopt, "", slice(ranked(cosine, [](std::int64_t i) { return i > 0; }), 0, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto index = std::make_shared<recording_index>();
        index->ranking = c.searched_limit ? (std::string(c.metric) == "L2_NORM" ? by_l2 : by_cosine) : by_cosine;
        const auto result = run(vectors_view(index), c.sql);
        EXPECT_EQ(column_json(*result, 0), ids_json(c.expected, 0, c.expected.size()));
        if (c.searched_limit) {
            ASSERT_EQ(index->searched.size(), 1u);
            EXPECT_EQ(index->searched[0].limit, *c.searched_limit);
        } else {
            EXPECT_TRUE(index->searched.empty());
        }
    }
}

} // namespace
