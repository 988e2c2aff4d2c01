// A query's result dataset, made in a store of its own and opened unshared,
// is filled and committed without a step on the main queue: with the main
// queue held busy the result is committed all the same, and holds its rows
// as a fresh open of its store reads them; a commit whose store refuses a
// write fails with the store's error, leaves the store with the dataset's
// creation alone, and the next result answers; so does one in a store kept
// private, and the container's next commit stores the rows. The view hands
// the container out shared. Only the first container of a dataset made in a
// new store is opened unshared. Only an unshared container has its rows encoded by the
// thread that commits them: once shared, and when opened shared, a commit
// hands the encoding to the general pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/main_queue.hpp"
#include "async/queue.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "engine_fixture.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/values/eval.hpp"
#include "query_engine/results/result_dataset.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"
#include "support/forwarding_writer.hpp"

namespace {

using query_engine_test::await;
using query_engine_test::column_json;

// A main queue of the test's own whose one thread is held by a task until
// `release`: a step posted there waits until then.
class busy_main_queue {
public:
    busy_main_queue() : previous_(async::current_main_queue())
    {
        async::set_current_main_queue(queue_);
        queue_.submit([gate = gate_] { gate->wait(); }, 0, nullptr);
    }
    ~busy_main_queue()
    {
        release();
        async::set_current_main_queue(std::move(previous_));
    }
    busy_main_queue(const busy_main_queue&) = delete;
    busy_main_queue& operator=(const busy_main_queue&) = delete;

    void release()
    {
        if (!released_) {
            released_ = true;
            opened_.set_value();
        }
    }

private:
    std::promise<void> opened_;
    std::shared_ptr<std::shared_future<void>> gate_ =
        std::make_shared<std::shared_future<void>>(opened_.get_future().share());
    bool released_ = false;
    async::queue previous_;
    async::main_queue queue_;
};

// A general pool of the test's own whose one worker is held by a task until
// `release`: an encoding handed to the pool waits until then.
class held_pool {
public:
    held_pool() : previous_(async::general_bg_queue())
    {
        async::set_general_bg_queue(pool_);
        // Shared with the task: it may still be inside `set_value` when the
        // wait below returns.
        auto started = std::make_shared<std::promise<void>>();
        auto running = started->get_future();
        async::detach(async::run_on_bg_queue(pool_, [started, gate = gate_] {
            started->set_value();
            gate->wait();
        }));
        running.wait();
    }
    ~held_pool()
    {
        release();
        async::set_general_bg_queue(std::move(previous_));
    }
    held_pool(const held_pool&) = delete;
    held_pool& operator=(const held_pool&) = delete;

    void release()
    {
        if (!released_) {
            released_ = true;
            opened_.set_value();
        }
    }

private:
    std::promise<void> opened_;
    std::shared_ptr<std::shared_future<void>> gate_ =
        std::make_shared<std::shared_future<void>>(opened_.get_future().share());
    bool released_ = false;
    async::queue previous_;
    async::bg_queue pool_{1};
};

// Refuses, while `refuse` is set, the writes of one kind of file of a
// memory store read at once: datafiles (puts), or commit files of the
// dataset's branches (exclusive writes outside the records).
class refusing_store final : public test_support::forwarding_writer {
public:
    enum class target { datafiles, commit_files };

    explicit refusing_store(target refused)
        : forwarding_writer(std::make_shared<storage::memory_writer>(
              std::make_shared<storage::memory_store>(), "", storage::settings_map{}, storage::memory_reads::at_once))
        , target_(refused)
    {
    }

    std::atomic<bool> refuse{false};
    std::atomic<int> refused{0};

    async::promise<storage::resource_meta> put(const std::string& path, base::read_buffer data) override
    {
        if (refuse && target_ == target::datafiles) {
            return refusal();
        }
        return inner()->put(path, std::move(data));
    }
    async::promise<storage::resource_meta> write_exclusive(const std::string& path, base::read_buffer data) override
    {
        const auto meta = morvlog::branch_directory(morvlog::meta_branch_id);
        if (refuse && target_ == target::commit_files && path.compare(0, meta.size(), meta) != 0 &&
            !path.ends_with("/next_base")) {
            return refusal();
        }
        return inner()->write_exclusive(path, std::move(data));
    }

private:
    async::promise<storage::resource_meta> refusal()
    {
        ++refused;
        return async::make_error_promise<storage::resource_meta>(
            std::make_exception_ptr(std::runtime_error("write refused by the test")));
    }

    target target_;
};

// Every column of the view as "name=json" texts, with its row count.
std::string rows_of(const heimdall::dataset_view& view)
{
    std::string out = std::to_string(view.size()) + " rows:";
    for (std::int32_t i = 0; i < view.columns_count(); ++i) {
        out += " " + view.get_column_view(i)->name() + "=" + column_json(view, i);
    }
    return out;
}

// The dataset made in `writer`'s new store, its main branch opened unshared.
query_engine::result_target unshared_target(const std::shared_ptr<storage::writer>& writer)
{
    auto ds = await(morvenic::dataset::create_in_new_store(writer));
    auto container = await(morvenic::dataset::open_unshared_branch_container(ds, "main"));
    return {ds, container};
}

class unshared_result_commit : public ::testing::Test {
protected:
    static void SetUpTestSuite() { query_engine_test::install_dataset_services(); }

    std::shared_ptr<const query_engine::materialized_columns> result_of(const std::string& sql)
    {
        auto result = con.Query(sql);
        if (result->HasError()) {
            throw std::runtime_error(result->GetError());
        }
        return query_engine::materialize_result(*result);
    }

    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};
};

struct written_case {
    const char* sql;
    const char* rows;
};

TEST_F(unshared_result_commit, a_result_is_committed_while_the_main_queue_is_busy)
{
    const written_case cases[] = {
        {"SELECT 12345::BIGINT AS id, 0.5::FLOAT AS x", "1 rows: id=[12345] x=[0.5]"},
        {"SELECT 1::BIGINT AS id WHERE false", "0 rows: id=[]"},
        {"SELECT i % 3 AS g, sum(i)::BIGINT AS s, 'k' || (i % 3) AS key FROM range(9) t(i) GROUP BY g ORDER BY g",
         "3 rows: g=[0,1,2] s=[9,12,15] key=[\"k0\",\"k1\",\"k2\"]"},
        {"SELECT * FROM (VALUES (1, 'a'), (NULL, NULL), (3, '')) t(n, s)", "3 rows: n=[1,null,3] s=[\"a\",null,\"\"]"},
    };
    for (const auto& [sql, written] : cases) {
        SCOPED_TRACE(sql);
        const auto m = result_of(sql);
        auto writer = std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "",
                                                               storage::settings_map{}, storage::memory_reads::at_once);
        auto target = unshared_target(writer);
        auto container = target.second;
        EXPECT_TRUE(container->is_unshared());
        std::shared_ptr<heimdall::dataset_view> view;
        {
            busy_main_queue busy;
            // Bounded: a step waiting for the main queue fails the test here.
            view = await(query_engine::fill_result_dataset(async::make_fulfilled_promise(target), m),
                         std::chrono::seconds(10));
        }
        EXPECT_EQ(rows_of(*view), written);
        // Handed out with the view: later steps run on the main queue.
        EXPECT_FALSE(container->is_unshared());
        EXPECT_FALSE(container->has_uncommitted_changes());
        auto fresh =
            await(morvenic::dataset::open_branch_container(await(morvenic::dataset::open_log(writer)), "main"));
        EXPECT_EQ(fresh->snapshot()->version, container->snapshot()->version);
        EXPECT_EQ(rows_of(*fresh), written);
    }
}

TEST_F(unshared_result_commit, a_failed_commit_fails_with_the_store_s_error_and_leaves_nothing)
{
    const auto m = result_of("SELECT i AS id, 'r' || i AS label FROM range(5) t(i) ORDER BY i");
    const std::string written = "5 rows: id=[0,1,2,3,4] label=[\"r0\",\"r1\",\"r2\",\"r3\",\"r4\"]";
    for (const auto refused : {refusing_store::target::datafiles, refusing_store::target::commit_files}) {
        SCOPED_TRACE(refused == refusing_store::target::datafiles ? "datafiles" : "commit files");
        auto writer = std::make_shared<refusing_store>(refused);
        auto target = unshared_target(writer);
        auto container = target.second;
        writer->refuse = true;
        {
            busy_main_queue busy;
            EXPECT_EQ(test_support::failure_text<std::runtime_error>(
                          query_engine::fill_result_dataset(async::make_fulfilled_promise(target), m)),
                      "write refused by the test");
        }
        EXPECT_GT(writer->refused.load(), 0);
        writer->refuse = false;
        // Nothing of the result is in the store; the container's lock is
        // free and it holds the rows given back.
        auto left = await(morvenic::dataset::open_branch_container(await(morvenic::dataset::open_log(writer)), "main"));
        EXPECT_EQ(left->columns_count(), 0);
        EXPECT_EQ(rows_of(*left), "0 rows:");
        EXPECT_TRUE(container->has_uncommitted_changes());
        EXPECT_EQ(container->size(), 5);

        // The next result answers, filled with the main queue busy as well
        // (its dataset is made on the main queue, as a query's is).
        auto next_target = unshared_target(std::make_shared<storage::memory_writer>(
            std::make_shared<storage::memory_store>(), "", storage::settings_map{}, storage::memory_reads::at_once));
        busy_main_queue busy;
        auto next = await(query_engine::fill_result_dataset(async::make_fulfilled_promise(next_target), m),
                          std::chrono::seconds(10));
        EXPECT_EQ(rows_of(*next), written);
    }
}

// The same in a store kept private, whose result commit claims its id and
// writes its file directly: a refused write of a datafile or of the commit
// file fails the result with the store's error and stores no version of it;
// the container holds the rows given back and its next commit stores them.
TEST_F(unshared_result_commit, a_failed_write_in_a_private_store_fails_the_result_and_the_next_commit_works)
{
    const auto m = result_of("SELECT i AS id, 'r' || i AS label FROM range(5) t(i) ORDER BY i");
    const std::string written = "5 rows: id=[0,1,2,3,4] label=[\"r0\",\"r1\",\"r2\",\"r3\",\"r4\"]";
    struct refused_write {
        const char* what;
        // A part of the refused write's path: any write (the first is a
        // datafile's), or the branch's commit file.
        const char* part;
    };
    for (const auto& [what, part] : {refused_write{"datafile", ""}, refused_write{"commit file", ".jsonl"}}) {
        SCOPED_TRACE(what);
        auto writer = std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "",
                                                               storage::settings_map{}, storage::memory_reads::at_once);
        auto target = unshared_target(writer);
        auto container = target.second;
        writer->fail_next_write(part, std::make_exception_ptr(std::runtime_error("write refused by the test")));
        {
            busy_main_queue busy;
            EXPECT_EQ(test_support::failure_text<std::runtime_error>(
                          query_engine::fill_result_dataset(async::make_fulfilled_promise(target), m)),
                      "write refused by the test");
        }
        auto left = await(morvenic::dataset::open_branch_container(await(morvenic::dataset::open_log(writer)), "main"));
        EXPECT_EQ(left->columns_count(), 0);
        EXPECT_EQ(rows_of(*left), "0 rows:");
        EXPECT_TRUE(container->has_uncommitted_changes());
        EXPECT_EQ(container->size(), 5);

        await(container->create_sole_writer_transaction(std::nullopt, true), std::chrono::seconds(30));
        EXPECT_FALSE(container->has_uncommitted_changes());
        EXPECT_EQ(rows_of(*container), written);
        auto fresh =
            await(morvenic::dataset::open_branch_container(await(morvenic::dataset::open_log(writer)), "main"));
        EXPECT_EQ(fresh->snapshot()->version, container->snapshot()->version);
        EXPECT_EQ(rows_of(*fresh), written);
    }
}

TEST_F(unshared_result_commit, only_the_first_container_of_a_dataset_made_in_a_new_store_is_unshared)
{
    auto writer = std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "",
                                                           storage::settings_map{}, storage::memory_reads::at_once);
    auto ds = await(morvenic::dataset::create_in_new_store(writer));
    auto first = await(morvenic::dataset::open_unshared_branch_container(ds, "main"));
    EXPECT_TRUE(first->is_unshared());
    const std::string refusal = "Only the first container of a dataset made in a new store is held unshared";
    EXPECT_EQ(test_support::thrown_text<morvenic::exception>(
                  [&] { (void)morvenic::dataset::open_unshared_branch_container(ds, "main"); }),
              refusal);
    // Every other opening is shared, as is a dataset made otherwise.
    EXPECT_FALSE(await(morvenic::dataset::open_branch_container(ds, "main"))->is_unshared());
    auto other = std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "",
                                                          storage::settings_map{}, storage::memory_reads::at_once);
    auto made = await(morvenic::dataset::create(other));
    EXPECT_EQ(test_support::thrown_text<morvenic::exception>(
                  [&] { (void)morvenic::dataset::open_unshared_branch_container(made, "main"); }),
              refusal);
}

// Rows of int64 values first, first + 1, ...: far more bytes than the few
// numbers any writer encodes where it is asked.
nd::array ids_from(std::int64_t first, std::int64_t count)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count) * sizeof(std::int64_t));
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t v = first + i;
        std::memcpy(bytes.data() + i * 8, &v, 8);
    }
    return nd::make_buffer_array(base::read_buffer::adopt(std::move(bytes)), nd::dtype::int64);
}

TEST_F(unshared_result_commit, only_an_unshared_container_encodes_its_rows_where_it_commits)
{
    constexpr std::int64_t rows = 200'000;
    const auto m = result_of("SELECT i::BIGINT AS id FROM range(200000) t(i) ORDER BY i");
    auto writer = std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "",
                                                           storage::settings_map{}, storage::memory_reads::at_once);
    auto target = unshared_target(writer);
    auto container = target.second;
    // A main queue of the test's own, held while the result is filled: as
    // for a query, the filling thread is not the main queue's.
    busy_main_queue main;
    std::shared_ptr<heimdall::dataset_view> view;
    {
        // Unshared: committed with the pool held, its rows encoded by the
        // thread that filled them.
        held_pool held;
        view = await(query_engine::fill_result_dataset(async::make_fulfilled_promise(target), m),
                     std::chrono::seconds(10));
    }
    main.release();
    EXPECT_FALSE(container->is_unshared());
    ASSERT_EQ(view->size(), rows);

    // Shared: the result's container once the view handed it out (committed
    // without the check of the branch's records, as the result's own commit
    // is), and a container of a dataset made the usual way.
    auto made = await(morvenic::dataset::create(std::make_shared<storage::memory_writer>(
        std::make_shared<storage::memory_store>(), "", storage::settings_map{}, storage::memory_reads::at_once)));
    auto opened = await(morvenic::dataset::open_branch_container(made, "main"));
    opened->create_column("id", container->column_by_id(container->column_id_by_name("id"))->type());
    container->confirm_branch_identity(nullptr);
    const std::tuple<const char*, std::shared_ptr<morvenic::data_container>, std::int64_t> shared[] = {
        {"handed out with the view", container, rows}, {"opened shared", opened, 0}};
    for (const auto& [name, c, before] : shared) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(c->is_unshared());
        await(c->append_rows({{"id", ids_from(before, rows)}}));
        held_pool held;
        auto committed = c->create_transaction();
        // The encoding waits for the pool: the commit cannot end before the
        // pool's worker is let go.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(committed.is_ready());
        held.release();
        await(std::move(committed), std::chrono::seconds(10));
        // Every row committed reads back as written.
        const auto n = before + rows;
        ASSERT_EQ(c->size(), static_cast<std::size_t>(n));
        const auto read =
            nd::eval(await(c->column_by_id(c->column_id_by_name("id"))->request_range(0, n, {}, nullptr)));
        const auto bytes = read.data();
        ASSERT_EQ(bytes.size(), static_cast<std::size_t>(n) * sizeof(std::int64_t));
        for (std::int64_t i = 0; i < n; ++i) {
            std::int64_t v = 0;
            std::memcpy(&v, bytes.data() + i * 8, 8);
            ASSERT_EQ(v, i) << "row " << i;
        }
    }
}

} // namespace
