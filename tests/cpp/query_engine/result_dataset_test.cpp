// Engine results become committed in-memory datasets: the columns in result
// order with their types, every row read back through the dataset view, and
// NULL cells read back as nulls; the state a result's own commit leaves is
// the one a fresh open of its store reads; the statistics a result computes
// on their first read are those its commit would have computed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "engine_fixture.hpp"
#include "heimdall/schema_view.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvlog/commit/cas_counter.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/commit/commit_writer.hpp"
#include "morvlog/log/listing.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "morvlog/operations/dataset_operations.hpp"
#include "morvlog/operations/row_block_operations.hpp"
#include "morvlog/snapshot/snapshot.hpp"
#include "query_engine/results/dropped_results.hpp"
#include "query_engine/results/result_dataset.hpp"
#include "storage/dispatch/forwarding_reader.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"
#include "support/forwarding_writer.hpp"
#include "support/gated_writer.hpp"

namespace {

using query_engine_test::await;
using query_engine_test::column_json;

class result_dataset : public ::testing::Test {
protected:
    static void SetUpTestSuite() { query_engine_test::install_dataset_services(); }

    std::shared_ptr<heimdall::dataset_view> dataset_of(const std::string& sql)
    {
        auto result = con.Query(sql);
        if (result->HasError()) {
            throw std::runtime_error(result->GetError());
        }
        return await(query_engine::make_result_dataset(query_engine::materialize_result(*result)));
    }

    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};
};

TEST_F(result_dataset, the_rows_read_back_are_the_rows_of_the_result)
{
    auto view = dataset_of("SELECT i::INTEGER AS id, 'r' || i AS label, i / 4 AS quarter, [i, i + 1] AS pair "
                           "FROM range(5) t(i) ORDER BY i");
    ASSERT_EQ(view->size(), 5);
    ASSERT_EQ(view->columns_count(), 4);
    EXPECT_EQ(column_json(*view, 0), "[0,1,2,3,4]");
    EXPECT_EQ(column_json(*view, 1), "[\"r0\",\"r1\",\"r2\",\"r3\",\"r4\"]");
    EXPECT_EQ(column_json(*view, 2), "[0.0,0.25,0.5,0.75,1.0]");
    EXPECT_EQ(column_json(*view, 3), "[[0,1],[1,2],[2,3],[3,4],[4,5]]");
}

TEST_F(result_dataset, null_cells_read_back_as_nulls)
{
    auto view =
        dataset_of("SELECT * FROM (VALUES (1, true, 1.5, [1], 'a', '{\"k\": 1}'::JSON), "
                   "(NULL, NULL, NULL, NULL, NULL, NULL), (0, false, 0.0, [], '', '[]'::JSON)) t(n, b, d, l, s, j)");
    ASSERT_EQ(view->size(), 3);
    // Never 0, false or an empty text in place of a NULL.
    EXPECT_EQ(column_json(*view, 0), "[1,null,0]");
    EXPECT_EQ(column_json(*view, 1), "[true,null,false]");
    EXPECT_EQ(column_json(*view, 2), "[1.5,null,0.0]");
    EXPECT_EQ(column_json(*view, 3), "[[1],null,[]]");
    EXPECT_EQ(column_json(*view, 4), "[\"a\",null,\"\"]");
    EXPECT_EQ(column_json(*view, 5), "[{\"k\":1},null,[]]");
}

TEST_F(result_dataset, json_results_become_documents)
{
    auto view = dataset_of("SELECT * FROM (VALUES ('{\"a\": 1}'::JSON), ('[2, 3]'::JSON)) t(j)");
    ASSERT_EQ(view->size(), 2);
    EXPECT_EQ(column_json(*view, 0), "[{\"a\":1},[2,3]]");
}

TEST_F(result_dataset, repeated_names_and_empty_results_keep_every_column)
{
    auto view = dataset_of("SELECT 1 AS a, 2 AS a, 3 AS a_1");
    ASSERT_EQ(view->columns_count(), 3);
    // The names appear in result order, each value under its own column.
    std::string names;
    for (std::int32_t i = 0; i < 3; ++i) {
        names += view->get_column_view(i)->name() + "=" + column_json(*view, i) + " ";
    }
    EXPECT_EQ(names, "a=[1] a_1=[2] a_1_1=[3] ");

    auto empty = dataset_of("SELECT 1 AS x, 'y' AS y WHERE false");
    EXPECT_EQ(empty->size(), 0);
    EXPECT_EQ(empty->columns_count(), 2);
}

// The versions of a snapshot's history with each commit's message and
// operation count.
std::string history_of(const morvlog::snapshot& s)
{
    std::string out;
    for (const auto& c : morvlog::history_commits(s)) {
        out += c->stem + " " + c->version_id + " " + c->message.value_or("-") + " " +
               std::to_string(c->operations.size()) + "\n";
    }
    return out;
}

std::string rows_of(const heimdall::dataset_view& view)
{
    std::string out = std::to_string(view.size()) + " rows:";
    for (std::int32_t i = 0; i < view.columns_count(); ++i) {
        out += " " + view.get_column_view(i)->name() + "=" + (view.size() > 0 ? column_json(view, i) : "[]");
    }
    return out;
}

// After the result's own commit, a fresh open of the same store reads the
// same version and commit log, and the rows the query gave.
TEST_F(result_dataset, the_committed_state_is_what_a_fresh_open_of_the_store_reads)
{
    std::string ids, labels;
    for (int i = 0; i < 3000; ++i) {
        ids += (i == 0 ? "" : ",") + std::to_string(i);
        labels += (i == 0 ? "\"r" : ",\"r") + std::to_string(i) + "\"";
    }
    const std::pair<const char*, std::string> cases[] = {
        {"SELECT i AS id, 'r' || i AS label FROM range(3000) t(i) ORDER BY i",
         "3000 rows: id=[" + ids + "] label=[" + labels + "]"},
        {"SELECT 1 AS x, 'y' AS y WHERE false", "0 rows: x=[] y=[]"},
        {"SELECT NULL::INTEGER AS n, 2.5 AS d", "1 rows: n=[null] d=[2.5]"},
    };
    for (const auto& [sql, written] : cases) {
        SCOPED_TRACE(sql);
        auto view = dataset_of(sql);
        auto* container = dynamic_cast<morvenic::data_container*>(view.get());
        ASSERT_NE(container, nullptr);
        auto reopened = await(morvenic::dataset::open_log(container->dataset_writer()));
        auto fresh = await(morvenic::dataset::open_branch_container(reopened, "main"));
        ASSERT_NE(container->snapshot(), nullptr);
        ASSERT_NE(fresh->snapshot(), nullptr);
        EXPECT_EQ(container->snapshot()->version, fresh->snapshot()->version);
        EXPECT_EQ(history_of(*container->snapshot()), history_of(*fresh->snapshot()));
        EXPECT_EQ(rows_of(*fresh), written);
        EXPECT_EQ(rows_of(*view), rows_of(*fresh));
        EXPECT_FALSE(container->has_uncommitted_changes());
    }
}

// A result whose datafiles cannot be written fails, leaves its store with
// the dataset's creation only, and the next result is made in full; a result
// made in full keeps the branch identity check for the commits that follow
// its own.
TEST_F(result_dataset, a_result_whose_making_fails_leaves_nothing_and_the_next_one_is_made)
{
    auto result = con.Query("SELECT i AS id, 'r' || i AS label FROM range(3000) t(i) ORDER BY i");
    ASSERT_FALSE(result->HasError()) << result->GetError();
    const auto m = query_engine::materialize_result(*result);
    auto store = std::make_shared<storage::memory_store>();
    auto gated = std::make_shared<test_support::gated_writer>(std::make_shared<storage::memory_writer>(store, ""),
                                                              [](const std::string&) { return true; });
    gated->refuse = true;
    EXPECT_THROW(await(query_engine::assemble_result_dataset(morvenic::dataset::create(gated), m)), std::exception);
    EXPECT_GT(gated->refused.load(), 0);
    gated->refuse = false;
    auto reopened = await(morvenic::dataset::open_log(gated));
    auto left = await(morvenic::dataset::open_branch_container(reopened, "main"));
    EXPECT_EQ(rows_of(*left), "0 rows:");
    EXPECT_FALSE(left->has_uncommitted_changes());

    std::string ids, labels;
    for (int i = 0; i < 3000; ++i) {
        ids += (i == 0 ? "" : ",") + std::to_string(i);
        labels += (i == 0 ? "\"r" : ",\"r") + std::to_string(i) + "\"";
    }
    auto view = dataset_of("SELECT i AS id, 'r' || i AS label FROM range(3000) t(i) ORDER BY i");
    EXPECT_EQ(rows_of(*view), "3000 rows: id=[" + ids + "] label=[" + labels + "]");
    auto* container = dynamic_cast<morvenic::data_container*>(view.get());
    ASSERT_NE(container, nullptr);
    EXPECT_NE(container->identity_name_source(), nullptr);
}

// Refuses, while `refuse` is set, either the writes of datafiles, the
// writes of the main branch's commit log (its commit files and counters) or
// the main branch's commit files alone (the first one; `refuse` is cleared
// then); the dataset's creation on the meta branch is always let through.
class refusing_writer : public storage::writer {
public:
    enum class target { datafiles, commit_log, commit_file };

    refusing_writer(std::shared_ptr<storage::writer> inner, target refused) : inner_(std::move(inner)), target_(refused)
    {
    }

    std::atomic<bool> refuse{false};
    std::atomic<int> refused{0};

    std::shared_ptr<storage::reader> get_reader() override { return inner_->get_reader(); }
    async::promise<storage::resource_meta> put(const std::string& path, base::read_buffer data) override
    {
        if (target_ == target::datafiles && refuse) {
            return refusal();
        }
        return inner_->put(path, std::move(data));
    }
    std::shared_ptr<storage::writer> subpath(const std::string& path) override { return inner_->subpath(path); }
    async::promise<bool> remove(const std::string& path) override { return inner_->remove(path); }
    async::promise<bool> remove_prefix(const std::string& path) override { return inner_->remove_prefix(path); }
    async::promise<storage::resource_meta> write_exclusive(const std::string& path, base::read_buffer data) override
    {
        if (refuses_log_write(path)) {
            return refusal();
        }
        return inner_->write_exclusive(path, std::move(data));
    }
    async::promise<storage::resource_meta> write_if_match(const std::string& path, base::read_buffer data,
                                                          const std::string& etag) override
    {
        if (refuses_log_write(path)) {
            return refusal();
        }
        return inner_->write_if_match(path, std::move(data), etag);
    }
    storage::settings_map options() const override { return inner_->options(); }
    std::string url() const override { return inner_->url(); }
    async::promise<void> ensure_fresh_credentials() override { return inner_->ensure_fresh_credentials(); }

private:
    bool refuses_log_write(const std::string& path)
    {
        const auto meta = morvlog::branch_directory(morvlog::meta_branch_id);
        if (!refuse || path.compare(0, meta.size(), meta) == 0) {
            return false;
        }
        if (target_ == target::commit_file && !path.ends_with("/next_base")) {
            refuse = false;
            return true;
        }
        return target_ == target::commit_log;
    }
    async::promise<storage::resource_meta> refusal()
    {
        ++refused;
        return async::make_error_promise<storage::resource_meta>(
            std::make_exception_ptr(std::runtime_error("write refused by the test")));
    }

    std::shared_ptr<storage::writer> inner_;
    target target_;
};

// A refusing writer over a new memory store that answers its reads on the
// calling thread.
std::shared_ptr<refusing_writer> refusing_memory_writer(refusing_writer::target refused)
{
    return std::make_shared<refusing_writer>(
        std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "", storage::settings_map{},
                                                 storage::memory_reads::at_once),
        refused);
}

// A result over a store that answers its reads on the calling thread, whose
// datafiles or commit cannot be written, fails and leaves the dataset's
// creation only; the next result over such a store is made in full and
// takes a second commit that a fresh open of its store reads back, with the
// identity check in place for it.
TEST_F(result_dataset, a_result_on_a_store_read_at_once_fails_cleanly_and_takes_later_commits)
{
    auto result = con.Query("SELECT i AS id, 'r' || i AS label FROM range(2500) t(i) ORDER BY i");
    ASSERT_FALSE(result->HasError()) << result->GetError();
    const auto m = query_engine::materialize_result(*result);
    for (const auto refused : {refusing_writer::target::datafiles, refusing_writer::target::commit_log}) {
        SCOPED_TRACE(refused == refusing_writer::target::datafiles ? "datafiles" : "commit log");
        auto writer = refusing_memory_writer(refused);
        writer->refuse = true;
        EXPECT_THROW(await(query_engine::assemble_result_dataset(morvenic::dataset::create(writer), m)),
                     std::exception);
        EXPECT_GT(writer->refused.load(), 0);
        writer->refuse = false;
        auto left = await(morvenic::dataset::open_branch_container(await(morvenic::dataset::open_log(writer)), "main"));
        EXPECT_EQ(rows_of(*left), "0 rows:");
        EXPECT_FALSE(left->has_uncommitted_changes());
    }

    auto more = con.Query("SELECT i AS id, 's' || i AS label FROM range(2500, 2600) t(i) ORDER BY i");
    ASSERT_FALSE(more->HasError()) << more->GetError();
    const auto extra = query_engine::materialize_result(*more);
    std::string ids, labels;
    for (int i = 0; i < 2600; ++i) {
        ids += (i == 0 ? "" : ",") + std::to_string(i);
        labels += std::string(i == 0 ? "\"" : ",\"") + (i < 2500 ? "r" : "s") + std::to_string(i) + "\"";
    }
    auto view = await(query_engine::make_result_dataset(m));
    auto* container = dynamic_cast<morvenic::data_container*>(view.get());
    ASSERT_NE(container, nullptr);
    EXPECT_NE(container->identity_name_source(), nullptr);
    const auto first_version = container->snapshot()->version;
    await(container->append_rows(extra->columns));
    await(container->create_transaction("more rows"));
    EXPECT_NE(container->snapshot()->version, first_version);
    EXPECT_FALSE(container->has_uncommitted_changes());
    const auto written = "2600 rows: id=[" + ids + "] label=[" + labels + "]";
    EXPECT_EQ(rows_of(*view), written);
    auto fresh = await(morvenic::dataset::open_branch_container(
        await(morvenic::dataset::open_log(container->dataset_writer())), "main"));
    EXPECT_EQ(fresh->snapshot()->version, container->snapshot()->version);
    EXPECT_EQ(history_of(*fresh->snapshot()), history_of(*container->snapshot()));
    EXPECT_EQ(rows_of(*fresh), written);
    EXPECT_NE(history_of(*fresh->snapshot()).find(" more rows "), std::string::npos);
}

// A one-row result encodes its datafiles on the thread that commits them,
// without a hand-over to a pool thread. Failing the datafile
// write or the commit-log write of such a result fails its commit, leaves
// the store with the dataset's creation only and the container's lock
// free, and the same container's next commit, with the write let through,
// stores the row.
TEST_F(result_dataset, a_one_row_result_whose_commit_fails_midway_commits_on_the_next_try)
{
    auto one = con.Query("SELECT 12345::BIGINT AS id, 0.5::FLOAT AS x");
    ASSERT_FALSE(one->HasError()) << one->GetError();
    const auto m = query_engine::materialize_result(*one);
    for (const auto refused : {refusing_writer::target::datafiles, refusing_writer::target::commit_log}) {
        SCOPED_TRACE(refused == refusing_writer::target::datafiles ? "datafiles" : "commit log");
        auto writer = refusing_memory_writer(refused);
        auto ds = await(morvenic::dataset::create(writer));
        auto container = await(morvenic::dataset::open_branch_container(ds, "main"));
        writer->refuse = true;
        EXPECT_THROW(await(query_engine::fill_result_dataset(
                         async::make_fulfilled_promise(query_engine::result_target{ds, container}), m)),
                     std::exception);
        EXPECT_GT(writer->refused.load(), 0);
        // The lock is free: these take it.
        EXPECT_TRUE(container->has_uncommitted_changes());
        EXPECT_EQ(container->size(), 1);
        auto left = await(morvenic::dataset::open_branch_container(await(morvenic::dataset::open_log(writer)), "main"));
        EXPECT_EQ(rows_of(*left), "0 rows:");

        writer->refuse = false;
        await(container->create_transaction());
        EXPECT_FALSE(container->has_uncommitted_changes());
        EXPECT_EQ(rows_of(*container), "1 rows: id=[12345] x=[0.5]");
        auto fresh = await(morvenic::dataset::open_branch_container(
            await(morvenic::dataset::open_log(container->dataset_writer())), "main"));
        EXPECT_EQ(fresh->snapshot()->version, container->snapshot()->version);
        EXPECT_EQ(rows_of(*fresh), "1 rows: id=[12345] x=[0.5]");
    }
}

// A grouped result of several columns (one record per column, a commit file
// large enough to be stored compressed) whose commit fails at the datafile
// writes, at the commit log or at its commit file fails as a whole: the
// failed store holds the dataset's creation alone, as a fresh open reads it,
// and the next result of the same query, made as every query's is, holds
// every group.
TEST_F(result_dataset, a_grouped_result_whose_commit_fails_midway_leaves_nothing_and_the_next_one_answers)
{
    auto grouped = con.Query("SELECT i % 3 AS g, sum(i)::BIGINT AS s, min(i)::DOUBLE AS lo, max(i)::FLOAT AS hi, "
                             "count(*) AS n, 'k' || (i % 3) AS key FROM range(9) t(i) GROUP BY g ORDER BY g");
    ASSERT_FALSE(grouped->HasError()) << grouped->GetError();
    const auto m = query_engine::materialize_result(*grouped);
    const std::string groups = "3 rows: g=[0,1,2] s=[9,12,15] lo=[0.0,1.0,2.0] hi=[6.0,7.0,8.0] n=[3,3,3] "
                               "key=[\"k0\",\"k1\",\"k2\"]";
    for (const auto refused : {refusing_writer::target::datafiles, refusing_writer::target::commit_log,
                               refusing_writer::target::commit_file}) {
        SCOPED_TRACE(static_cast<int>(refused));
        auto writer = refusing_memory_writer(refused);
        auto ds = await(morvenic::dataset::create(writer));
        auto container = await(morvenic::dataset::open_branch_container(ds, "main"));
        const auto created = history_of(*container->snapshot());
        writer->refuse = true;
        EXPECT_THROW(await(query_engine::fill_result_dataset(
                         async::make_fulfilled_promise(query_engine::result_target{ds, container}), m)),
                     std::exception);
        EXPECT_GT(writer->refused.load(), 0);
        writer->refuse = false;
        EXPECT_EQ(history_of(*container->snapshot()), created);
        auto left = await(morvenic::dataset::open_branch_container(await(morvenic::dataset::open_log(writer)), "main"));
        EXPECT_EQ(history_of(*left->snapshot()), created);
        EXPECT_EQ(left->columns_count(), 0);
        EXPECT_EQ(rows_of(*left), "0 rows:");
        // The failed commit gave its rows back to the container.
        EXPECT_TRUE(container->has_uncommitted_changes());
        EXPECT_EQ(container->size(), 3);

        auto next = await(query_engine::make_result_dataset(m));
        EXPECT_EQ(rows_of(*next), groups);
        await(container->create_transaction());
        auto fresh =
            await(morvenic::dataset::open_branch_container(await(morvenic::dataset::open_log(writer)), "main"));
        EXPECT_EQ(rows_of(*fresh), groups);
    }
}

// Lets the first `allowed` datafile puts of a memory store read at once
// through and fails the next one, by a failed promise or by throwing from
// `put` itself; every later put goes through.
class nth_put_refusing_writer final : public test_support::forwarding_writer {
public:
    nth_put_refusing_writer(int allowed, bool throws)
        : forwarding_writer(std::make_shared<storage::memory_writer>(
              std::make_shared<storage::memory_store>(), "", storage::settings_map{}, storage::memory_reads::at_once))
        , allowed_(allowed)
        , throws_(throws)
    {
    }

    std::atomic<bool> armed{false};
    std::atomic<int> refused{0};

    async::promise<storage::resource_meta> put(const std::string& path, base::read_buffer data) override
    {
        if (armed && puts_++ == allowed_) {
            armed = false;
            ++refused;
            if (throws_) {
                throw std::runtime_error("put refused by the test");
            }
            return async::make_error_promise<storage::resource_meta>(
                std::make_exception_ptr(std::runtime_error("put refused by the test")));
        }
        return inner()->put(path, std::move(data));
    }

private:
    int allowed_;
    bool throws_;
    std::atomic<int> puts_{0};
};

// The datafiles of a small result are encoded and stored while its commit
// runs, one column after another. A put that fails after the columns before
// it were stored, by a failed answer or by throwing, fails the whole
// commit: the query reports the store's error, a fresh open of the store
// reads the dataset's creation alone, the container's lock is free, and the
// same container's next commit, like the next result of the query, holds
// every group.
TEST_F(result_dataset, a_result_whose_nth_datafile_put_fails_commits_nothing_and_the_next_one_answers)
{
    auto grouped = con.Query("SELECT i % 4 AS g, avg(i)::DOUBLE AS a, sum(i)::BIGINT AS s, min(i)::FLOAT AS lo, "
                             "max(i)::INTEGER AS hi, count(*) AS n, min(repeat('é', (i % 4)::INTEGER) || 'g' || i % 4) "
                             "AS t FROM range(12) t(i) GROUP BY g ORDER BY g");
    ASSERT_FALSE(grouped->HasError()) << grouped->GetError();
    const auto m = query_engine::materialize_result(*grouped);
    const std::string groups = "4 rows: g=[0,1,2,3] a=[4.0,5.0,6.0,7.0] s=[12,15,18,21] lo=[0.0,1.0,2.0,3.0] "
                               "hi=[8,9,10,11] n=[3,3,3,3] t=[\"g0\",\"ég1\",\"éég2\",\"ééég3\"]";
    ASSERT_EQ(rows_of(*await(query_engine::make_result_dataset(m))), groups);
    for (const bool throws : {false, true}) {
        for (int allowed = 0; allowed < 7; ++allowed) {
            SCOPED_TRACE(std::to_string(allowed) + (throws ? " puts, then a throw" : " puts, then a failure"));
            auto writer = std::make_shared<nth_put_refusing_writer>(allowed, throws);
            auto ds = await(morvenic::dataset::create(writer));
            auto container = await(morvenic::dataset::open_branch_container(ds, "main"));
            const auto created = history_of(*container->snapshot());
            writer->armed = true;
            try {
                await(query_engine::fill_result_dataset(
                    async::make_fulfilled_promise(query_engine::result_target{ds, container}), m));
                ADD_FAILURE() << "the commit did not fail";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find("put refused by the test"), std::string::npos) << e.what();
            }
            EXPECT_EQ(writer->refused.load(), 1);
            EXPECT_EQ(history_of(*container->snapshot()), created);
            auto left =
                await(morvenic::dataset::open_branch_container(await(morvenic::dataset::open_log(writer)), "main"));
            EXPECT_EQ(history_of(*left->snapshot()), created);
            EXPECT_EQ(left->columns_count(), 0);
            EXPECT_TRUE(container->has_uncommitted_changes());
            EXPECT_EQ(container->size(), 4);

            EXPECT_EQ(rows_of(*await(query_engine::make_result_dataset(m))), groups);
            await(container->create_transaction());
            EXPECT_EQ(rows_of(*container), groups);
            auto fresh =
                await(morvenic::dataset::open_branch_container(await(morvenic::dataset::open_log(writer)), "main"));
            EXPECT_EQ(rows_of(*fresh), groups);
        }
    }
}

// A commit that knows no other writer reaches the log takes the state its
// commit installed on the branch. Each case leaves the state a fresh open of
// the store reads, with the rows written: a plain first commit, a commit on
// top of earlier ones (enough small ones that folds of the trailing small
// commits run after some of them), and a commit while a compaction marker
// lies in the branch's folder (the state installed then holds the marker,
// so the commit reads the log as any other does).
TEST_F(result_dataset, a_sole_writer_commit_leaves_the_state_a_fresh_open_reads)
{
    auto one = con.Query("SELECT 12345::BIGINT AS id, 0.5::FLOAT AS x");
    ASSERT_FALSE(one->HasError()) << one->GetError();
    const auto m = query_engine::materialize_result(*one);
    struct row {
        const char* what;
        int commits_before;
        bool marker;
    };
    const row rows[] = {
        {"first commit", 0, false},
        {"second commit", 1, false},
        {"after 69 small commits", 69, false},
        {"marker in the folder", 0, true},
    };
    for (const auto& [what, commits_before, marker] : rows) {
        SCOPED_TRACE(what);
        auto writer = std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "",
                                                               storage::settings_map{}, storage::memory_reads::at_once);
        auto ds = await(morvenic::dataset::create(writer));
        if (marker) {
            const auto first = await(morvenic::dataset::open_branch_container(ds, "main"));
            await(morvlog::impl::write_commit_file(
                "", morvlog::branch_directory(first->branch()->id()) + "/0000000001o00000000.jsonl", writer));
        }
        auto container = await(morvenic::dataset::open_branch_container(ds, "main"));
        container->create_column("id", m->types[0]);
        container->create_column("x", m->types[1]);
        std::string ids, xs;
        for (int n = 0; n <= commits_before; ++n) {
            const auto previous = container->snapshot()->version;
            await(container->append_rows(m->columns));
            await(container->create_sole_writer_transaction());
            ids += (n == 0 ? "" : ",") + std::string("12345");
            xs += (n == 0 ? "" : ",") + std::string("0.5");
            const auto written = std::to_string(n + 1) + " rows: id=[" + ids + "] x=[" + xs + "]";
            SCOPED_TRACE("commit " + std::to_string(n + 1));
            EXPECT_NE(container->snapshot()->version, previous);
            EXPECT_FALSE(container->has_uncommitted_changes());
            EXPECT_EQ(rows_of(*container), written);
            auto fresh =
                await(morvenic::dataset::open_branch_container(await(morvenic::dataset::open_log(writer)), "main"));
            ASSERT_EQ(fresh->snapshot()->version, container->snapshot()->version);
            EXPECT_EQ(history_of(*fresh->snapshot()), history_of(*container->snapshot()));
            EXPECT_EQ(rows_of(*fresh), written);
        }
        const bool marker_held = !container->snapshot()->raw->compactions_in_flight.empty();
        EXPECT_EQ(marker_held, marker);
    }
}

// Another writer's commit after a sole writer's is seen by the sole writer's
// next refresh and by its next commit, which takes the log's state again.
TEST_F(result_dataset, a_commit_of_another_writer_after_a_sole_writer_commit_is_seen_next)
{
    auto one = con.Query("SELECT 7::BIGINT AS id, 0.25::FLOAT AS x");
    ASSERT_FALSE(one->HasError()) << one->GetError();
    const auto m = query_engine::materialize_result(*one);
    for (const bool by_commit : {false, true}) {
        SCOPED_TRACE(by_commit ? "next commit" : "next refresh");
        auto target = await(query_engine::prepare_result_dataset());
        auto container = target.second;
        container->create_column("id", m->types[0]);
        container->create_column("x", m->types[1]);
        await(container->append_rows(m->columns));
        await(container->create_sole_writer_transaction());
        // The other writer's dataset is kept for as long as its container
        // commits.
        auto other_ds = await(morvenic::dataset::open_log(container->dataset_writer()));
        auto other = await(morvenic::dataset::open_branch_container(other_ds, "main"));
        await(other->append_rows(m->columns));
        await(other->create_transaction("other"));
        if (by_commit) {
            await(container->append_rows(m->columns));
            await(container->create_transaction("own"));
        } else {
            EXPECT_TRUE(await(container->refresh()));
        }
        EXPECT_EQ(rows_of(*container),
                  by_commit ? "3 rows: id=[7,7,7] x=[0.25,0.25,0.25]" : "2 rows: id=[7,7] x=[0.25,0.25]");
        auto fresh = await(morvenic::dataset::open_branch_container(
            await(morvenic::dataset::open_log(container->dataset_writer())), "main"));
        EXPECT_EQ(fresh->snapshot()->version, container->snapshot()->version);
        EXPECT_EQ(history_of(*fresh->snapshot()), history_of(*container->snapshot()));
        EXPECT_EQ(rows_of(*fresh), rows_of(*container));
    }
}

// A sole writer's commit whose commit-log or datafile write is refused fails,
// leaves the store with the dataset's creation only and the container's lock
// free; its next sole-writer commit stores the row and takes the state a
// fresh open reads.
TEST_F(result_dataset, a_sole_writer_commit_that_fails_midway_commits_on_the_next_try)
{
    auto one = con.Query("SELECT 12345::BIGINT AS id, 0.5::FLOAT AS x");
    ASSERT_FALSE(one->HasError()) << one->GetError();
    const auto m = query_engine::materialize_result(*one);
    for (const auto refused : {refusing_writer::target::datafiles, refusing_writer::target::commit_log}) {
        SCOPED_TRACE(refused == refusing_writer::target::datafiles ? "datafiles" : "commit log");
        auto writer = refusing_memory_writer(refused);
        auto ds = await(morvenic::dataset::create(writer));
        auto container = await(morvenic::dataset::open_branch_container(ds, "main"));
        container->create_column("id", m->types[0]);
        container->create_column("x", m->types[1]);
        await(container->append_rows(m->columns));
        const auto before = container->snapshot()->version;
        writer->refuse = true;
        EXPECT_THROW(await(container->create_sole_writer_transaction()), std::exception);
        EXPECT_GT(writer->refused.load(), 0);
        EXPECT_EQ(container->snapshot()->version, before);
        EXPECT_TRUE(container->has_uncommitted_changes());
        auto left = await(morvenic::dataset::open_branch_container(await(morvenic::dataset::open_log(writer)), "main"));
        EXPECT_EQ(rows_of(*left), "0 rows:");

        writer->refuse = false;
        await(container->create_sole_writer_transaction());
        EXPECT_FALSE(container->has_uncommitted_changes());
        EXPECT_EQ(rows_of(*container), "1 rows: id=[12345] x=[0.5]");
        auto fresh =
            await(morvenic::dataset::open_branch_container(await(morvenic::dataset::open_log(writer)), "main"));
        EXPECT_EQ(fresh->snapshot()->version, container->snapshot()->version);
        EXPECT_EQ(history_of(*fresh->snapshot()), history_of(*container->snapshot()));
        EXPECT_EQ(rows_of(*fresh), "1 rows: id=[12345] x=[0.5]");
    }
}

// A result's commit whose claim of an id is refused, or whose commit file is
// refused after the claim made the branch's counter, fails and leaves the
// store with the dataset's creation only and the container's lock free; the
// same container's next commit as the result's own claims the next free id
// (1 when nothing was claimed, else past the claimed one) and takes the
// state a fresh open of the store reads, with the row written.
TEST_F(result_dataset, a_result_commit_whose_claim_or_commit_file_fails_commits_on_the_next_try)
{
    auto one = con.Query("SELECT 12345::BIGINT AS id, 0.5::FLOAT AS x");
    ASSERT_FALSE(one->HasError()) << one->GetError();
    const auto m = query_engine::materialize_result(*one);
    struct row {
        const char* what;
        refusing_writer::target refused;
        bool counter_left;
        const char* next_id; // the commit id in the stored commit's name
    };
    const row rows[] = {
        {"claim refused", refusing_writer::target::commit_log, false, "0000000001"},
        {"commit file refused", refusing_writer::target::commit_file, true, "0000000002"},
    };
    for (const auto& [what, refused, counter_left, next_id] : rows) {
        SCOPED_TRACE(what);
        auto writer = refusing_memory_writer(refused);
        auto ds = await(morvenic::dataset::create(writer));
        auto container = await(morvenic::dataset::open_branch_container(ds, "main"));
        const auto counter = morvlog::next_base_path(container->branch()->id());
        const auto before = container->snapshot()->version;
        writer->refuse = true;
        EXPECT_THROW(await(query_engine::fill_result_dataset(
                         async::make_fulfilled_promise(query_engine::result_target{ds, container}), m)),
                     std::exception);
        EXPECT_GT(writer->refused.load(), 0);
        writer->refuse = false;
        EXPECT_EQ(container->compaction_mode(), morvenic::compaction_mode::automatic);
        EXPECT_EQ(await(writer->get_reader()->exists(counter)), counter_left);
        EXPECT_EQ(container->snapshot()->version, before);
        EXPECT_TRUE(container->has_uncommitted_changes());
        auto left = await(morvenic::dataset::open_branch_container(await(morvenic::dataset::open_log(writer)), "main"));
        EXPECT_EQ(rows_of(*left), "0 rows:");

        await(container->create_sole_writer_transaction(std::nullopt, true));
        EXPECT_FALSE(container->has_uncommitted_changes());
        EXPECT_EQ(rows_of(*container), "1 rows: id=[12345] x=[0.5]");
        EXPECT_EQ(container->snapshot()->version.substr(0, 10), next_id);
        auto fresh =
            await(morvenic::dataset::open_branch_container(await(morvenic::dataset::open_log(writer)), "main"));
        EXPECT_EQ(fresh->snapshot()->version, container->snapshot()->version);
        EXPECT_EQ(history_of(*fresh->snapshot()), history_of(*container->snapshot()));
        EXPECT_EQ(rows_of(*fresh), "1 rows: id=[12345] x=[0.5]");
    }
}

// Counts the listings under one folder of the store it forwards to and,
// while `refuse` is set, fails them.
class listing_reader final : public storage::forwarding_reader {
public:
    using storage::forwarding_reader::forwarding_reader;

    std::atomic<int> lists{0};
    std::atomic<bool> refuse{false};

    void watch(std::string folder)
    {
        std::lock_guard lock(mutex_);
        folder_ = std::move(folder);
    }

    async::promise<storage::meta_list> list(const std::string& path) override
    {
        return watched(path) ? refusal<storage::meta_list>() : forwarding_reader::list(path);
    }
    async::promise<storage::meta_list> list_filtered(const std::string& path, const std::string& start_key) override
    {
        return watched(path) ? refusal<storage::meta_list>() : forwarding_reader::list_filtered(path, start_key);
    }
    async::promise<void> list_iter(const std::string& path, storage::list_callback callback) override
    {
        return watched(path) ? refusal<void>() : forwarding_reader::list_iter(path, std::move(callback));
    }
    async::promise<storage::dir_list> list_dirs(const std::string& path) override
    {
        return watched(path) ? refusal<storage::dir_list>() : forwarding_reader::list_dirs(path);
    }

private:
    // Counts a listing of the watched folder; true when it is refused.
    bool watched(const std::string& path)
    {
        {
            std::lock_guard lock(mutex_);
            if (folder_.empty() || path.compare(0, folder_.size(), folder_) != 0) {
                return false;
            }
        }
        ++lists;
        return refuse.load();
    }
    template <typename T>
    async::promise<T> refusal()
    {
        return async::make_error_promise<T>(std::make_exception_ptr(std::runtime_error("listing refused by the test")));
    }

    std::mutex mutex_;
    std::string folder_;
};

// A memory store read at once, read through a `Reader` made over its own
// reader (`reads()` is that reader).
template <typename Reader>
class memory_writer_read_through final : public test_support::forwarding_writer {
public:
    memory_writer_read_through()
        : forwarding_writer(std::make_shared<storage::memory_writer>(
              std::make_shared<storage::memory_store>(), "", storage::settings_map{}, storage::memory_reads::at_once))
        , reader_(std::make_shared<Reader>(inner()->get_reader()))
    {
    }

    Reader& reads() { return *reader_; }

    std::shared_ptr<storage::reader> get_reader() override { return reader_; }

private:
    std::shared_ptr<Reader> reader_;
};

using listing_writer = memory_writer_read_through<listing_reader>;

// The first commit of a new branch by its only writer reads no listing of
// the branch: with its listings refused it commits all the same, and takes
// the state a fresh open of the store reads. A sole writer that does not
// know its branch is new lists it, and takes the same state.
TEST_F(result_dataset, a_new_branch_s_first_commit_lists_nothing_of_its_branch)
{
    auto one = con.Query("SELECT 12345::BIGINT AS id, 0.5::FLOAT AS x");
    ASSERT_FALSE(one->HasError()) << one->GetError();
    const auto m = query_engine::materialize_result(*one);
    struct row {
        const char* what;
        bool new_branch;
        bool refused;
    };
    const row rows[] = {
        {"new branch", true, false},
        {"new branch, listings refused", true, true},
        {"branch not known new", false, false},
    };
    for (const auto& [what, new_branch, refused] : rows) {
        SCOPED_TRACE(what);
        auto writer = std::make_shared<listing_writer>();
        auto ds = await(morvenic::dataset::create(writer));
        auto container = await(morvenic::dataset::open_branch_container(ds, "main"));
        container->create_column("id", m->types[0]);
        container->create_column("x", m->types[1]);
        await(container->append_rows(m->columns));
        const auto before = container->snapshot()->version;
        writer->reads().watch(morvlog::branch_directory(container->branch()->id()));
        writer->reads().refuse = refused;
        await(container->create_sole_writer_transaction(std::nullopt, new_branch));
        EXPECT_EQ(writer->reads().lists.load() == 0, new_branch);
        writer->reads().refuse = false;
        EXPECT_NE(container->snapshot()->version, before);
        EXPECT_FALSE(container->has_uncommitted_changes());
        EXPECT_EQ(rows_of(*container), "1 rows: id=[12345] x=[0.5]");
        EXPECT_EQ(container->snapshot()->version.substr(0, 10), "0000000001");
        auto fresh =
            await(morvenic::dataset::open_branch_container(await(morvenic::dataset::open_log(writer)), "main"));
        EXPECT_EQ(fresh->snapshot()->version, container->snapshot()->version);
        EXPECT_EQ(history_of(*fresh->snapshot()), history_of(*container->snapshot()));
        EXPECT_EQ(rows_of(*fresh), "1 rows: id=[12345] x=[0.5]");
    }
}

// Results made at once from several threads each claim the first id of
// their own store's branch: every one holds its own row under commit id 1,
// with the version and history a fresh open of its store reads.
TEST_F(result_dataset, results_made_from_several_threads_each_take_their_first_id)
{
    std::vector<std::shared_ptr<const query_engine::materialized_columns>> results;
    for (int k = 0; k < 4; ++k) {
        auto r =
            con.Query("SELECT " + std::to_string(1000 + k) + "::BIGINT AS id, " + std::to_string(k) + ".5::FLOAT AS x");
        ASSERT_FALSE(r->HasError()) << r->GetError();
        results.push_back(query_engine::materialize_result(*r));
    }
    constexpr int rounds = 25;
    std::vector<std::vector<std::string>> problems(results.size());
    std::vector<std::thread> makers;
    for (std::size_t k = 0; k < results.size(); ++k) {
        makers.emplace_back([&, k] {
            const auto written = "1 rows: id=[" + std::to_string(1000 + k) + "] x=[" + std::to_string(k) + ".5]";
            for (int round = 0; round < rounds; ++round) {
                auto view = await(query_engine::make_result_dataset(results[k]));
                auto* container = dynamic_cast<morvenic::data_container*>(view.get());
                auto fresh = await(morvenic::dataset::open_branch_container(
                    await(morvenic::dataset::open_log(container->dataset_writer())), "main"));
                if (rows_of(*view) != written || rows_of(*fresh) != written ||
                    container->snapshot()->version.substr(0, 10) != "0000000001" ||
                    fresh->snapshot()->version != container->snapshot()->version ||
                    history_of(*fresh->snapshot()) != history_of(*container->snapshot())) {
                    problems[k].push_back(std::to_string(round) + ": " + rows_of(*view) + " at " +
                                          container->snapshot()->version);
                }
            }
        });
    }
    for (auto& maker : makers) {
        maker.join();
    }
    for (std::size_t k = 0; k < problems.size(); ++k) {
        EXPECT_EQ(problems[k], std::vector<std::string>()) << k;
    }
}

// A commit's stored file, times, header and operations as the stored lines
// give them.
std::string commit_text(const morvlog::commit& c)
{
    std::string out = c.stem + " " + c.version_id + " ts=" + std::to_string(c.timestamp) +
                      " client=" + std::to_string(c.client_timestamp) + " " + c.message.value_or("-") + " " +
                      c.release + "\n";
    if (c.file) {
        out += c.file->path + " size=" + std::to_string(c.file->size.value_or(0)) +
               " modified=" + std::to_string(c.file->last_modified.value_or(0)) + "\n";
    }
    for (const auto& op : c.operations) {
        morvlog::append_operation_line(out, *op);
    }
    return out;
}

// A snapshot's commits, their history and the listing facts its state keeps;
// the counter a listing read only with `counter`.
std::string snapshot_text(const morvlog::snapshot& s, bool counter = true)
{
    std::string out = "version=" + s.version + (counter ? " counter=" + std::to_string(s.raw->counter) : "") +
                      " above=" + std::to_string(s.raw->above_counter.size()) +
                      " commits=" + std::to_string(s.raw->commits.size()) +
                      " visible=" + std::to_string(s.raw->visible_commits.size()) +
                      " chain=" + std::to_string(s.raw->chain.size()) + "\n" + history_of(s);
    for (const auto& c : s.commits) {
        out += commit_text(*c);
    }
    return out;
}

// The values a dataset replayed from its records, its branches and the
// snapshot of the records it replayed.
std::string dataset_text(const morvenic::dataset& ds)
{
    const auto f = ds.fields();
    std::string out = "id=" + f->id + " name=" + f->name + " created=" + std::to_string(f->created_time) +
                      " versions=" + std::to_string(f->min_reader_version) + "/" +
                      std::to_string(f->min_writer_version) + " meta=" + f->meta_version + "\n";
    for (const auto& [id, b] : ds.branches()->live) {
        out += "branch " + id + " " + b->name() + "\n";
    }
    return out + (f->meta_snapshot ? snapshot_text(*f->meta_snapshot) : "no snapshot\n");
}

// Expects the dataset made in `writer`'s store, and its "main" branch as the
// making left it, to be what a fresh open of the store reads.
void expect_what_a_fresh_open_reads(const std::shared_ptr<storage::writer>& writer, const morvenic::dataset& made,
                                    const morvenic::data_container& branch)
{
    auto reopened = await(morvenic::dataset::open_log(writer));
    EXPECT_EQ(dataset_text(made), dataset_text(*reopened));
    EXPECT_EQ(snapshot_text(*branch.snapshot()),
              snapshot_text(*await(morvenic::dataset::open_branch_container(reopened, "main"))->snapshot()));
}

// A result's store is made and its branch opened from what the making
// wrote, not read back: the dataset's values, branches and records, and the
// branch's empty state, are what a fresh open of the store reads; once the
// result is in, so are its version, history, schema and rows (zero, one, a
// few rows, NULLs among them).
TEST_F(result_dataset, a_result_store_s_records_and_branch_are_what_a_fresh_open_reads)
{
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT 1::BIGINT AS id, 'y' AS label WHERE false", "0 rows: id=[] label=[]"},
        {"SELECT 12345::BIGINT AS id, 0.5::FLOAT AS x", "1 rows: id=[12345] x=[0.5]"},
        {"SELECT * FROM (VALUES (1, 'a', 1.5), (NULL, NULL, NULL), (3, '', 0.0)) t(n, s, d)",
         "3 rows: n=[1,null,3] s=[\"a\",null,\"\"] d=[1.5,null,0.0]"},
    };
    for (const auto& [sql, written] : cases) {
        SCOPED_TRACE(sql);
        auto result = con.Query(sql);
        ASSERT_FALSE(result->HasError()) << result->GetError();
        const auto m = query_engine::materialize_result(*result);
        const auto target = await(query_engine::prepare_result_dataset());
        const auto& [ds, container] = target;
        const auto text = dataset_text(*ds);
        // The written records, checked apart from the reopened ones.
        EXPECT_EQ(ds->fields()->id.size(), 32);
        EXPECT_NE(text.find(" versions=4/4 "), std::string::npos) << text;
        EXPECT_NE(text.find(" Created dataset "), std::string::npos) << text;
        EXPECT_NE(text.find(" main\n"), std::string::npos) << text;
        EXPECT_NE(text.find(" counter=2 above=0 commits=2 visible=1 chain=1\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\n{\"setMinReader\":{\"minReader\":4}}\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\n{\"setId\":{\"id\":\"" + ds->fields()->id + "\"}}\n"), std::string::npos) << text;

        auto reopened = await(morvenic::dataset::open_log(container->dataset_writer()));
        EXPECT_EQ(text, dataset_text(*reopened));
        auto fresh_empty = await(morvenic::dataset::open_branch_container(reopened, "main"));
        ASSERT_NE(container->snapshot(), nullptr);
        EXPECT_EQ(snapshot_text(*container->snapshot()), snapshot_text(*fresh_empty->snapshot()));
        EXPECT_EQ(rows_of(*container), "0 rows:");

        auto view = await(query_engine::fill_result_dataset(async::make_fulfilled_promise(target), m));
        auto fresh = await(morvenic::dataset::open_branch_container(
            await(morvenic::dataset::open_log(container->dataset_writer())), "main"));
        // The state the commit installed keeps no counter, which only a
        // listing reads.
        EXPECT_EQ(snapshot_text(*container->snapshot(), false), snapshot_text(*fresh->snapshot(), false));
        EXPECT_EQ(rows_of(*view), written);
        EXPECT_EQ(rows_of(*fresh), written);
        ASSERT_EQ(view->columns_count(), fresh->columns_count());
        for (std::int32_t i = 0; i < view->columns_count(); ++i) {
            EXPECT_EQ(view->get_column_view(i)->name(), m->names[i]);
            EXPECT_EQ(view->get_column_view(i)->type().to_string(), m->types[i].to_string());
            EXPECT_EQ(fresh->get_column_view(i)->type().to_string(), m->types[i].to_string());
        }
        EXPECT_EQ(dataset_text(*ds), text);
    }
}

// Expects the operations of a commit a state installed from what it wrote
// to be those a fresh read of the commit's file gives, field by field: the
// values kept in memory only (times, deferred statistics, sequence records,
// the format of every datafile of a list) as well as the stored ones.
void expect_same_operations(const morvlog::commit& installed, const morvlog::commit& read)
{
    EXPECT_EQ(installed.stem, read.stem);
    EXPECT_EQ(installed.version_id, read.version_id);
    EXPECT_EQ(installed.timestamp, read.timestamp);
    EXPECT_EQ(installed.client_timestamp, read.client_timestamp);
    EXPECT_EQ(installed.message, read.message);
    EXPECT_EQ(installed.release, read.release);
    EXPECT_EQ(installed.refused_marker, read.refused_marker);
    ASSERT_EQ(installed.operations.size(), read.operations.size());
    for (std::size_t i = 0; i < read.operations.size(); ++i) {
        const auto& a = *installed.operations[i];
        const auto& b = *read.operations[i];
        SCOPED_TRACE(b.to_json());
        ASSERT_EQ(typeid(a), typeid(b));
        EXPECT_EQ(a.to_json(), b.to_json());
        EXPECT_EQ(a.size_in_bytes(), b.size_in_bytes());
        EXPECT_EQ(a.describe(), b.describe());
        if (const auto* block = dynamic_cast<const morvenic::impl::add_block_op*>(&b)) {
            const auto& mine = dynamic_cast<const morvenic::impl::add_block_op&>(a);
            EXPECT_EQ(mine.columnId, block->columnId);
            EXPECT_EQ(mine.blockId, block->blockId);
            EXPECT_EQ(mine.row_count, block->row_count);
            ASSERT_EQ(mine.datafiles.size(), block->datafiles.size());
            for (std::size_t f = 0; f < block->datafiles.size(); ++f) {
                const auto& x = *mine.datafiles[f];
                const auto& y = *block->datafiles[f];
                SCOPED_TRACE(y.path);
                EXPECT_EQ(x.path, y.path);
                EXPECT_EQ(x.bytes, y.bytes);
                EXPECT_EQ(x.last_modified, y.last_modified);
                EXPECT_EQ(x.checksum, y.checksum);
                EXPECT_EQ(x.shape, y.shape);
                EXPECT_EQ(x.header_size, y.header_size);
                EXPECT_EQ(x.is_static, y.is_static);
                EXPECT_EQ(x.has_schema, y.has_schema);
                EXPECT_EQ(x.sequence != nullptr, y.sequence != nullptr);
                EXPECT_TRUE(x.format == y.format);
                EXPECT_EQ(x.size, y.size);
                EXPECT_TRUE(x.statistics == y.statistics);
                EXPECT_EQ(x.deferred != nullptr, y.deferred != nullptr);
                EXPECT_EQ(x.file_offset, y.file_offset);
                EXPECT_EQ(x.file_length, y.file_length);
            }
        } else if (const auto* column = dynamic_cast<const morvenic::impl::create_column_op*>(&b)) {
            const auto& mine = dynamic_cast<const morvenic::impl::create_column_op&>(a);
            EXPECT_TRUE(mine.type == column->type);
            EXPECT_EQ(mine.type.kind(), column->type.kind());
            EXPECT_EQ(mine.type.to_string(), column->type.to_string());
            EXPECT_TRUE(mine.type.storage() == column->type.storage());
            EXPECT_EQ(mine.id, column->id);
            EXPECT_EQ(mine.name, column->name);
            EXPECT_EQ(mine.default_value.has_value(), column->default_value.has_value());
        } else if (const auto* created = dynamic_cast<const morvenic::impl::set_created_time_op*>(&b)) {
            EXPECT_EQ(dynamic_cast<const morvenic::impl::set_created_time_op&>(a).createdTime, created->createdTime);
        } else if (const auto* id = dynamic_cast<const morvenic::impl::set_id_op*>(&b)) {
            EXPECT_EQ(dynamic_cast<const morvenic::impl::set_id_op&>(a).id, id->id);
        } else if (const auto* branch = dynamic_cast<const morvenic::impl::create_branch_op*>(&b)) {
            const auto& mine = dynamic_cast<const morvenic::impl::create_branch_op&>(a);
            EXPECT_EQ(mine.id, branch->id);
            EXPECT_EQ(mine.name, branch->name);
            EXPECT_EQ(mine.parent, branch->parent);
        } else if (const auto* reader = dynamic_cast<const morvenic::impl::set_min_reader_op*>(&b)) {
            EXPECT_EQ(dynamic_cast<const morvenic::impl::set_min_reader_op&>(a).minReader, reader->minReader);
        } else if (const auto* writer = dynamic_cast<const morvenic::impl::set_min_writer_op*>(&b)) {
            EXPECT_EQ(dynamic_cast<const morvenic::impl::set_min_writer_op&>(a).minWriter, writer->minWriter);
        }
    }
}

void expect_same_commits(const morvlog::snapshot& installed, const morvlog::snapshot& read)
{
    EXPECT_EQ(installed.version, read.version);
    ASSERT_EQ(installed.commits.size(), read.commits.size());
    for (std::size_t i = 0; i < read.commits.size(); ++i) {
        SCOPED_TRACE(read.commits[i]->stem);
        expect_same_operations(*installed.commits[i], *read.commits[i]);
    }
}

// The records and the result's commit that a result's making installs
// without reading them back are those a fresh open of its store reads,
// field by field: over results of every column kind, NULLs among them, a
// result of no rows and one whose column spans several datafiles.
TEST_F(result_dataset, the_installed_records_are_those_a_fresh_open_reads_field_by_field)
{
    const char* cases[] = {
        "SELECT i AS id, 'r' || i AS label, [i, i + 1] AS pair, i / 4 AS quarter FROM range(3000) t(i) ORDER BY i",
        "SELECT * FROM (VALUES (1, true, 1.5, [1], 'a', '{\"k\": 1}'::JSON, 'x'::BLOB, [[1, 2], [3]], [true]), "
        "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), (0, false, 0.0, [], '', '[]'::JSON, ''::BLOB, [], "
        "[false, NULL])) t(n, b, d, l, s, j, o, ll, bl)",
        "SELECT 1::BIGINT AS id, 'y' AS label WHERE false",
        "SELECT 12345::BIGINT AS id, 0.5::FLOAT AS x",
        "SELECT DATE '2000-01-01' + (i % 40)::INTEGER AS d, TIMESTAMP '1970-01-01 00:00:01' AS ts, "
        "i::UTINYINT AS u8, i::HUGEINT AS h FROM range(200) t(i)",
        "SELECT i AS id, i::DOUBLE AS x FROM range(1500000) t(i)",
    };
    for (const char* sql : cases) {
        SCOPED_TRACE(sql);
        auto view = dataset_of(sql);
        auto* container = dynamic_cast<morvenic::data_container*>(view.get());
        ASSERT_NE(container, nullptr);
        ASSERT_NE(container->snapshot(), nullptr);
        auto reopened = await(morvenic::dataset::open_log(container->dataset_writer()));
        auto fresh = await(morvenic::dataset::open_branch_container(reopened, "main"));
        expect_same_commits(*container->snapshot(), *fresh->snapshot());
    }
    // The dataset's own records, made in a store of their own.
    const auto target = await(query_engine::prepare_result_dataset());
    const auto& made = target.first->fields()->meta_snapshot;
    const auto read = await(morvenic::dataset::open_log(target.second->dataset_writer()))->fields()->meta_snapshot;
    ASSERT_NE(made, nullptr);
    ASSERT_NE(read, nullptr);
    expect_same_commits(*made, *read);
}

// Results made from several threads at once, each installing its commit
// from what it wrote while the others install theirs, install the state a
// fresh open of its own store reads.
TEST_F(result_dataset, results_made_from_threads_at_once_install_what_a_fresh_open_reads)
{
    std::vector<std::shared_ptr<const query_engine::materialized_columns>> results;
    for (const char* sql : {"SELECT i AS id, 'r' || i AS label FROM range(500) t(i)",
                            "SELECT i::INTEGER AS n, [i, NULL] AS l, i % 2 = 0 AS b FROM range(300) t(i)",
                            "SELECT '{\"k\": 1}'::JSON AS j, NULL::VARCHAR AS s, 2.5::FLOAT AS f"}) {
        auto result = con.Query(sql);
        ASSERT_FALSE(result->HasError()) << result->GetError();
        results.push_back(query_engine::materialize_result(*result));
    }
    std::vector<std::vector<std::shared_ptr<heimdall::dataset_view>>> made(6);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < made.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 8; ++k) {
                made[t].push_back(await(query_engine::make_result_dataset(results[(t + k) % results.size()])));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& views : made) {
        ASSERT_EQ(views.size(), 8);
        for (const auto& view : views) {
            auto* container = dynamic_cast<morvenic::data_container*>(view.get());
            ASSERT_NE(container, nullptr);
            auto fresh = await(morvenic::dataset::open_branch_container(
                await(morvenic::dataset::open_log(container->dataset_writer())), "main"));
            expect_same_commits(*container->snapshot(), *fresh->snapshot());
            EXPECT_EQ(rows_of(*view), rows_of(*fresh));
        }
    }
}

// The later commits of a result's branch (appends, updates and deletes), with
// statistics computed at the commit or on their first read, install states
// that are those a fresh open reads.
TEST_F(result_dataset, later_commits_install_the_state_a_fresh_open_reads_field_by_field)
{
    auto materialized = [&](const char* sql) {
        auto result = con.Query(sql);
        if (result->HasError()) {
            throw std::runtime_error(result->GetError());
        }
        return query_engine::materialize_result(*result);
    };
    const auto first = materialized("SELECT i AS id, 'r' || i AS label, [i, i + 1] AS pair, "
                                    "CASE WHEN i % 3 = 0 THEN NULL ELSE i END AS n FROM range(3000) t(i)");
    const auto more = materialized("SELECT i AS id, 't' || i AS label, [i] AS pair, NULL::BIGINT AS n "
                                   "FROM range(3000, 3500) t(i)");
    const auto changed = materialized("SELECT -i AS id, 'u' || i AS label, []::BIGINT[] AS pair, 7::BIGINT AS n "
                                      "FROM range(5) t(i)");
    for (const bool deferred : {true, false}) {
        SCOPED_TRACE(deferred ? "statistics on first read" : "statistics at the commit");
        auto target = await(query_engine::prepare_result_dataset());
        auto view = await(query_engine::fill_result_dataset(async::make_fulfilled_promise(target), first));
        auto container = target.second;
        container->set_statistics_on_first_read(deferred);
        await(container->append_rows(more->columns));
        await(container->create_transaction());
        await(container->update_rows(0, 5, changed->columns));
        container->delete_rows(10, 20);
        await(container->create_transaction());
        auto fresh = await(morvenic::dataset::open_branch_container(
            await(morvenic::dataset::open_log(container->dataset_writer())), "main"));
        ASSERT_EQ(fresh->snapshot()->commits.size(), 3);
        expect_same_commits(*container->snapshot(), *fresh->snapshot());
        EXPECT_EQ(rows_of(*container), rows_of(*fresh));
        EXPECT_EQ(fresh->size(), 3490);
    }
}

// A result's own commit runs no compaction, which a lone commit never
// needs: its store holds one commit file and no range file. The container
// compacts the commits made on it afterwards as any branch's: the run of
// 64 small commits, its first one the result's own, is folded into one
// range file, and a fresh open reads every row written, in order.
TEST_F(result_dataset, the_small_commits_after_a_result_s_own_commit_are_folded)
{
    auto materialized = [&](const std::string& sql) {
        auto result = con.Query(sql);
        if (result->HasError()) {
            throw std::runtime_error(result->GetError());
        }
        return query_engine::materialize_result(*result);
    };
    auto target = await(query_engine::prepare_result_dataset());
    await(query_engine::fill_result_dataset(async::make_fulfilled_promise(target),
                                            materialized("SELECT 0::BIGINT AS id")));
    const auto& container = target.second;
    const auto reader = container->dataset_writer()->get_reader();
    const auto branch = container->branch()->id();
    const auto kinds = [&] {
        std::string out;
        for (const auto& f : await(morvlog::list_commit_files(reader, branch))) {
            out += morvlog::compaction_level(f.kind()) >= 0 ? 'o' : 'c';
        }
        return out;
    };
    EXPECT_EQ(container->compaction_mode(), morvenic::compaction_mode::automatic);
    EXPECT_EQ(kinds(), "c");
    std::string ids = "0";
    for (int n = 1; n < 64; ++n) {
        await(container->append_rows(materialized("SELECT " + std::to_string(n) + "::BIGINT AS id")->columns));
        await(container->create_transaction());
        ids += "," + std::to_string(n);
    }
    const auto stored = kinds();
    EXPECT_EQ(std::count(stored.begin(), stored.end(), 'o'), 1) << stored;
    auto fresh = await(morvenic::dataset::open_branch_container(
        await(morvenic::dataset::open_log(container->dataset_writer())), "main"));
    EXPECT_EQ(rows_of(*fresh), "64 rows: id=[" + ids + "]");
    EXPECT_EQ(rows_of(*container), rows_of(*fresh));
}

// Refuses, while `refuse` is set, the reads (sizes) and the writes of one
// path of a memory store read at once, and passes everything else on.
class path_refusing_writer final : public storage::writer {
public:
    class reader final : public storage::forwarding_reader {
    public:
        reader(std::shared_ptr<storage::reader> inner, path_refusing_writer& owner)
            : forwarding_reader(std::move(inner))
            , owner_(owner)
        {
        }
        async::promise<std::int64_t> length(const std::string& path) override
        {
            return owner_.refuses(path) ? owner_.refusal<std::int64_t>() : forwarding_reader::length(path);
        }
        async::promise<base::read_buffer> get(const std::string& path, storage::byte_range range,
                                              storage::fetch_options options) override
        {
            return owner_.refuses(path) ? owner_.refusal<base::read_buffer>()
                                        : forwarding_reader::get(path, range, options);
        }

    private:
        path_refusing_writer& owner_;
    };

    explicit path_refusing_writer(std::string path)
        : path_(std::move(path))
        , inner_(std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "",
                                                          storage::settings_map{}, storage::memory_reads::at_once))
        , reader_(std::make_shared<reader>(inner_->get_reader(), *this))
    {
    }

    std::atomic<bool> refuse{false};
    std::atomic<int> refused{0};

    std::shared_ptr<storage::reader> get_reader() override { return reader_; }
    async::promise<storage::resource_meta> put(const std::string& path, base::read_buffer data) override
    {
        return refuses(path) ? refusal<storage::resource_meta>() : inner_->put(path, std::move(data));
    }
    std::shared_ptr<storage::writer> subpath(const std::string& path) override { return inner_->subpath(path); }
    async::promise<bool> remove(const std::string& path) override { return inner_->remove(path); }
    async::promise<bool> remove_prefix(const std::string& path) override { return inner_->remove_prefix(path); }
    async::promise<storage::resource_meta> write_exclusive(const std::string& path, base::read_buffer data) override
    {
        return refuses(path) ? refusal<storage::resource_meta>() : inner_->write_exclusive(path, std::move(data));
    }
    async::promise<storage::resource_meta> write_if_match(const std::string& path, base::read_buffer data,
                                                          const std::string& etag) override
    {
        return refuses(path) ? refusal<storage::resource_meta>() : inner_->write_if_match(path, std::move(data), etag);
    }
    storage::settings_map options() const override { return inner_->options(); }
    std::string url() const override { return inner_->url(); }
    async::promise<void> ensure_fresh_credentials() override { return inner_->ensure_fresh_credentials(); }

private:
    bool refuses(const std::string& path)
    {
        if (!refuse || path != path_) {
            return false;
        }
        ++refused;
        return true;
    }
    template <typename T>
    async::promise<T> refusal()
    {
        return async::make_error_promise<T>(
            std::make_exception_ptr(std::runtime_error("store access refused by the test")));
    }

    const std::string path_;
    std::shared_ptr<storage::writer> inner_;
    std::shared_ptr<reader> reader_;
};

// The error text of a failed promise.
template <typename T>
std::string failure_of(async::promise<T> p)
{
    try {
        await(std::move(p));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

// A result store's making fails at each of its store accesses (the write
// of the first commit, the write of its counter) with the store's error: no
// dataset or branch is handed out, and the next result is made in full.
// When the first commit's write was refused nothing was written: with the
// access let through, the same store is made and matches a fresh open.
TEST_F(result_dataset, a_result_store_whose_making_fails_at_a_step_hands_nothing_out)
{
    auto one = con.Query("SELECT 12345::BIGINT AS id, 0.5::FLOAT AS x");
    ASSERT_FALSE(one->HasError()) << one->GetError();
    const auto m = query_engine::materialize_result(*one);
    const auto first = morvlog::meta_first_commit_path();
    const std::pair<const char*, std::string> steps[] = {
        {"first commit written", first},
        {"counter written", morvlog::next_base_path(morvlog::meta_branch_id)},
    };
    for (const auto& [what, path] : steps) {
        SCOPED_TRACE(what);
        auto writer = std::make_shared<path_refusing_writer>(path);
        writer->refuse = true;
        bool handed_out = false;
        auto made = morvenic::dataset::create_in_new_store(writer).then(
            [&handed_out](std::shared_ptr<morvenic::dataset> ds) {
                handed_out = true;
                return morvenic::dataset::open_new_branch_container(ds, "main");
            },
            async::continuation_target::any_thread());
        EXPECT_EQ(failure_of(std::move(made)), "store access refused by the test");
        EXPECT_GT(writer->refused.load(), 0);
        EXPECT_FALSE(handed_out);

        auto next = await(query_engine::make_result_dataset(m));
        EXPECT_EQ(rows_of(*next), "1 rows: id=[12345] x=[0.5]");

        if (std::string_view(what).starts_with("first commit")) {
            // Nothing was written: the same store is made once let through.
            writer->refuse = false;
            auto ds = await(morvenic::dataset::create_in_new_store(writer));
            auto container = await(morvenic::dataset::open_new_branch_container(ds, "main"));
            expect_what_a_fresh_open_reads(writer, *ds, *container);
        }
    }
}

// A reader whose reads of sizes and bytes are counted and, while `refuse`
// is set, fail, at every path.
class read_refusing_reader final : public storage::forwarding_reader {
public:
    explicit read_refusing_reader(std::shared_ptr<storage::reader> inner) : forwarding_reader(std::move(inner)) {}

    std::atomic<bool> refuse{false};
    std::atomic<int> reads{0};

    async::promise<std::int64_t> length(const std::string& path) override
    {
        return counted() ? refusal<std::int64_t>() : forwarding_reader::length(path);
    }
    async::promise<std::optional<storage::resource_meta>> meta(const std::string& path) override
    {
        return counted() ? refusal<std::optional<storage::resource_meta>>() : forwarding_reader::meta(path);
    }
    async::promise<base::read_buffer> get(const std::string& path, storage::byte_range range,
                                          storage::fetch_options options) override
    {
        return counted() ? refusal<base::read_buffer>() : forwarding_reader::get(path, range, options);
    }
    async::promise<storage::download_result> get_with_etag(const std::string& path, storage::byte_range range,
                                                           storage::fetch_options options) override
    {
        return counted() ? refusal<storage::download_result>() : forwarding_reader::get_with_etag(path, range, options);
    }

private:
    // Counts a read; true when it is refused.
    bool counted()
    {
        ++reads;
        return refuse;
    }
    template <typename T>
    static async::promise<T> refusal()
    {
        return async::make_error_promise<T>(
            std::make_exception_ptr(std::runtime_error("store read refused by the test")));
    }
};

// Making a result's store and opening its branch read nothing of the store:
// with every read of a size or of bytes refused both succeed, and give the
// dataset and branch state a fresh open of the store reads. Made again over
// a store that already holds a dataset, the making fails at the exclusive
// write of the first commit: the dataset there is left as it was, and the
// next result is made.
TEST_F(result_dataset, a_result_store_s_making_reads_nothing_of_the_store)
{
    auto writer = std::make_shared<memory_writer_read_through<read_refusing_reader>>();
    writer->reads().refuse = true;
    auto ds = await(morvenic::dataset::create_in_new_store(writer));
    auto container = await(morvenic::dataset::open_new_branch_container(ds, "main"));
    EXPECT_EQ(writer->reads().reads.load(), 0);
    EXPECT_EQ(rows_of(*container), "0 rows:");
    writer->reads().refuse = false;
    expect_what_a_fresh_open_reads(writer, *ds, *container);
    const auto made = dataset_text(*ds);
    EXPECT_GT(writer->reads().reads.load(), 0);

    auto again = morvenic::dataset::create_in_new_store(writer);
    EXPECT_NE(failure_of(std::move(again)), "no failure");
    EXPECT_EQ(dataset_text(*await(morvenic::dataset::open_log(writer))), made);

    auto one = con.Query("SELECT 12345::BIGINT AS id, 0.5::FLOAT AS x");
    ASSERT_FALSE(one->HasError()) << one->GetError();
    auto next = await(query_engine::make_result_dataset(query_engine::materialize_result(*one)));
    EXPECT_EQ(rows_of(*next), "1 rows: id=[12345] x=[0.5]");
}

// Making a result's store and opening its branch list neither the records'
// folder nor the branch's: with those listings refused both succeed. An
// ordinary open of the same branch lists it.
TEST_F(result_dataset, a_result_store_s_making_lists_nothing)
{
    for (const bool meta : {true, false}) {
        SCOPED_TRACE(meta ? "records' folder" : "branch folder");
        auto writer = std::make_shared<listing_writer>();
        writer->reads().watch(meta ? morvlog::branch_directory(morvlog::meta_branch_id)
                                   : std::string(morvlog::log_directory) + "/");
        writer->reads().refuse = true;
        auto ds = await(morvenic::dataset::create_in_new_store(writer));
        auto container = await(morvenic::dataset::open_new_branch_container(ds, "main"));
        EXPECT_EQ(writer->reads().lists.load(), 0);
        EXPECT_EQ(rows_of(*container), "0 rows:");
        writer->reads().refuse = false;
        expect_what_a_fresh_open_reads(writer, *ds, *container);
        EXPECT_GT(writer->reads().lists.load(), 0);
    }
}

// Every field of a column's statistics, as text.
std::string describe(const morvenic_core::aggregated_column_statistics& s)
{
    auto optional = [](const std::optional<double>& v) { return v ? std::to_string(*v) : std::string("-"); };
    std::string out = "null_frac=" + std::to_string(s.null_frac) + " avg_width=" + std::to_string(s.avg_width) +
                      " n_distinct=" + std::to_string(s.n_distinct) + " min=" + optional(s.min_value) +
                      " max=" + optional(s.max_value) + " rows=" + std::to_string(s.total_rows) +
                      " has=" + std::to_string(s.has_statistics) + " mcv=";
    for (std::size_t i = 0; i < s.most_common_vals.size(); ++i) {
        std::visit(
            [&](const auto& v) {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
                    out += v;
                } else {
                    out += std::to_string(v);
                }
            },
            s.most_common_vals[i]);
        out += ":" + std::to_string(s.most_common_freqs[i]) + ",";
    }
    return out;
}

// The result's columns committed to a container of its own, with the
// statistics computed at the commit or deferred to their first read.
std::shared_ptr<morvenic::data_container> committed(const query_engine::materialized_columns& m, bool deferred)
{
    auto target = await(query_engine::prepare_result_dataset());
    auto container = target.second;
    container->set_statistics_on_first_read(deferred);
    for (std::size_t i = 0; i < m.names.size(); ++i) {
        container->create_column(m.names[i], m.types[i]);
    }
    await(container->append_rows(m.columns));
    await(container->create_transaction());
    return container;
}

TEST_F(result_dataset, statistics_read_first_are_those_computed_at_the_commit)
{
    // Every kind of column over several engine vectors, with and without
    // NULLs, NaN, empty texts and repeated values.
    auto result = con.Query(
        "SELECT (i % 100)::TINYINT AS i8, (i * 7 - 17000)::SMALLINT AS i16, (i % 50)::INTEGER AS i32, i * 1000003 AS "
        "i64, "
        "(i % 200)::UTINYINT AS u8, (i % 9)::UBIGINT AS u64, CASE WHEN i % 97 = 0 THEN 'nan'::FLOAT "
        "ELSE (i % 13)::FLOAT / 7 END AS f32, i / 3.0 AS f64, i % 3 = 0 AS b, DATE '2000-01-01' + (i % 40)::INTEGER "
        "AS d, CASE WHEN i % 5 = 0 THEN '' ELSE 'w' || (i % 23)::VARCHAR END AS t, CASE WHEN i % 7 = 0 THEN NULL "
        "ELSE 'n' || (i % 4)::VARCHAR END AS tn, CASE WHEN i % 11 = 0 THEN NULL ELSE i END AS nn, "
        "json_object('k', i % 3) AS j, [i, i + 1] AS l FROM range(5000) t(i)");
    ASSERT_FALSE(result->HasError()) << result->GetError();
    const auto m = query_engine::materialize_result(*result);
    const auto at_commit = committed(*m, false);
    const auto deferred = committed(*m, true);
    for (const auto& name : m->names) {
        SCOPED_TRACE(name);
        const auto expected = at_commit->aggregate_column_statistics(name);
        EXPECT_TRUE(expected.has_statistics);
        // The record read at the commit went through its stored text, where
        // an unsigned common value reads back as a signed one: compared by
        // value.
        EXPECT_EQ(describe(deferred->aggregate_column_statistics(name)), describe(expected));
        // Read again once computed.
        EXPECT_EQ(describe(deferred->aggregate_column_statistics(name)), describe(expected));
    }
    // The counts of a plain model of the values; the NULLs of a nullable
    // column count as missing rows, its values as the column's values.
    const auto tn = deferred->aggregate_column_statistics("tn");
    EXPECT_DOUBLE_EQ(tn.null_frac, 715.0 / 5000.0);
    EXPECT_GT(tn.n_distinct, 3.5);
    EXPECT_LT(tn.n_distinct, 4.5);
    const auto i32 = deferred->aggregate_column_statistics("i32");
    EXPECT_EQ(i32.total_rows, 5000u);
    EXPECT_EQ(i32.min_value, 0.0);
    EXPECT_EQ(i32.max_value, 49.0);
    ASSERT_FALSE(i32.most_common_freqs.empty());
    EXPECT_DOUBLE_EQ(i32.most_common_freqs[0], 100.0 / 5000.0);
}

TEST_F(result_dataset, first_reads_of_statistics_from_several_threads_agree)
{
    auto result = con.Query("SELECT i % 77 AS g, 'w' || (i % 19)::VARCHAR AS t FROM range(20000) t(i)");
    ASSERT_FALSE(result->HasError()) << result->GetError();
    const auto m = query_engine::materialize_result(*result);
    const auto expected_g = committed(*m, false)->aggregate_column_statistics("g");
    const auto expected_t = committed(*m, false)->aggregate_column_statistics("t");
    for (int round = 0; round < 5; ++round) {
        const auto deferred = committed(*m, true);
        std::vector<morvenic_core::aggregated_column_statistics> seen(8);
        std::vector<std::thread> readers;
        for (std::size_t k = 0; k < seen.size(); ++k) {
            readers.emplace_back([&, k] { seen[k] = deferred->aggregate_column_statistics(k % 2 == 0 ? "g" : "t"); });
        }
        for (auto& reader : readers) {
            reader.join();
        }
        for (std::size_t k = 0; k < seen.size(); ++k) {
            EXPECT_EQ(seen[k], k % 2 == 0 ? expected_g : expected_t) << k;
        }
    }
}

} // namespace

// A dropped result of few number cells waits for its thread's next query to
// be torn down; one with a text, a list or too many cells is torn down where
// it is dropped, so that the memory of a large cell is given back at once.
TEST_F(result_dataset, only_a_dropped_result_of_few_number_cells_waits_for_its_teardown)
{
    // This thread runs queries from now on: its small drops wait.
    query_engine::destroy_results_dropped_here();
    const std::tuple<const char*, std::size_t> cases[] = {
        {"SELECT 12345::BIGINT AS id", 1},
        {"SELECT 12345::BIGINT AS id, 0.5::FLOAT AS x, true AS b", 1},
        {"SELECT 1::BIGINT AS id, repeat('a', 100000) AS t", 0},
        {"SELECT 1::BIGINT AS id, [1, 2, 3] AS l", 0},
        {"SELECT 1::BIGINT AS id, '\\x00\\x01'::BLOB AS b", 0},
        {"SELECT i AS id FROM range(5000) t(i)", 0},
    };
    for (const auto& [sql, waits] : cases) {
        SCOPED_TRACE(sql);
        query_engine::destroy_results_dropped_here();
        auto view = dataset_of(sql);
        ASSERT_GT(view->size(), 0);
        view.reset();
        EXPECT_EQ(query_engine::results_dropped_here(), waits);
    }
    query_engine::destroy_results_dropped_here();
    EXPECT_EQ(query_engine::results_dropped_here(), 0U);
}
