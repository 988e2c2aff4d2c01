// A table commit started beside the rebuild of the dataset's view claims
// its place in the log only once the rebuild has settled: a branch another
// handle deleted meanwhile fails the commit before it stores anything, and
// so does a failed rebuild. Once a commit is stored, a refresh after it that
// finds the branch deleted does not report the commit failed, and one that
// fails otherwise leaves the handle holding the state the commit installed.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "async/promise.hpp"
#include "async/result.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/branch_changes.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/dataset/dataset_records.hpp"
#include "morvenic/dataset_support.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/versions/branch.hpp"
#include "morvenic_api/versions/history.hpp"
#include "morvlog/forwarding_storage.hpp"
#include "morvlog/log/exceptions.hpp"
#include "nd/values/json_conversion.hpp"
#include "support/await_promise.hpp"
#include "support/eventually.hpp"

namespace api_test {
namespace {

using test_support::failure_text;

class commit_beside_rebuild_test : public ::testing::Test {
protected:
    // Also called again by a test for each of its cases: a new store.
    void SetUp() override
    {
        inner_ = morvenic_test::writer_at(fresh_memory_location("beside"));
        storage_ = std::make_shared<morvlog_test::forwarding_writer>(inner_);
        ds_ = await(morvenic::dataset::create(storage_));
        main_ = facade_on("main");
        main_->add_column("n", int_column());
        await(main_->append_rows({{"n", ints({7})}}));
        await(main_->commit("one row"));
        await(main_->create_branch("dev"));
        dev_ = facade_on("dev");
        dev_id_ = dev_->container()->branch()->id();
        await(dev_->append_rows({{"n", ints({1, 2, 3})}}));
    }

    std::shared_ptr<morvenic_api::dataset> facade_on(const std::string& branch)
    {
        auto c = await(morvenic::dataset::open_branch_container(ds_, branch));
        return morvenic_api::dataset::make(ds_, std::move(c), plain_delete());
    }

    // The listings of the dataset's records this handle has made.
    std::size_t records_listings() const
    {
        std::size_t count = 0;
        for (const auto& p : storage_->reader()->listed_paths()) {
            count += p.find("_meta") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    std::size_t stored_commits_of_dev() const
    {
        std::size_t count = 0;
        for (const auto& m : await(inner_->get_reader()->list("_morvenic_log/" + dev_id_ + "/"))) {
            count += m.path.find(".jsonl") != std::string::npos && m.path.find(".tmp.") == std::string::npos ? 1 : 0;
        }
        return count;
    }

    // Another handle of the same store deletes "dev".
    void delete_dev_elsewhere() const
    {
        auto other = await(morvenic::dataset::open_log(inner_));
        await(morvenic::impl::delete_branch(other, morvenic::branches(other).find_branch("dev")));
    }

    // `branch` as a new writer of the store reads it.
    std::shared_ptr<morvenic_api::dataset> stored_facade(const std::string& branch) const
    {
        auto fresh = await(morvenic::dataset::open_log(inner_));
        auto c = await(morvenic::dataset::open_branch_container(fresh, branch));
        return morvenic_api::dataset::make(fresh, std::move(c), plain_delete());
    }

    static std::string rows_of(morvenic_api::dataset& f)
    {
        return nd::to_json(await(f.get_column(0)->request_range(0, f.size(), {}, nullptr))).dump();
    }

    // The rows of `branch` as a new writer of the store reads them.
    std::string stored_rows(const std::string& branch) const { return rows_of(*stored_facade(branch)); }

    // From the moment a commit file of `branch_id` is stored, the next three
    // object reads of this handle fail.
    void fail_reads_once_stored(const std::string& branch_id)
    {
        reads_when_stored_ = 0;
        const auto prefix = "_morvenic_log/" + branch_id + "/";
        storage_->on_write_exclusive = [this, prefix](const std::string& path, base::read_buffer data) {
            auto written = storage_->inner().write_exclusive(path, std::move(data));
            if (path.rfind(prefix, 0) == 0 && path.find(".jsonl") != std::string::npos) {
                written = std::move(written).then(
                    [this](storage::resource_meta meta) {
                        reads_when_stored_ = storage_->reader()->read_paths().size();
                        storage_->reader()->fail_next_reads(
                            3, std::make_exception_ptr(std::runtime_error("injected read failure")));
                        return meta;
                    },
                    async::continuation_target::any_thread());
            }
            return written;
        };
    }

    // The reads made since the commit file was stored, at most the three
    // that failed.
    std::size_t failed_reads() const
    {
        const auto since = storage_->reader()->read_paths().size() - reads_when_stored_.load();
        return reads_when_stored_.load() == 0 ? 0 : std::min<std::size_t>(since, 3);
    }

    void stop_failing_reads()
    {
        storage_->on_write_exclusive = nullptr;
        storage_->reader()->fail_next_reads(0, nullptr);
    }

    // Starts dev's table commit beside a rebuild the test runs itself, once
    // the commit's own check of the branch has listed the records.
    async::promise<void> start_dev_commit(async::handle_base<void>& rebuilt)
    {
        const auto listed = records_listings();
        auto [handle, read] = async::make_promise_handle<void>();
        rebuilt = handle;
        auto committing = dev_->container()->create_transaction_beside(std::move(read), "three rows");
        EXPECT_TRUE(test_support::eventually([&] { return records_listings() > listed; }));
        return committing;
    }

    std::shared_ptr<storage::writer> inner_;
    std::shared_ptr<morvlog_test::forwarding_writer> storage_;
    std::shared_ptr<morvenic::dataset> ds_;
    std::shared_ptr<morvenic_api::dataset> main_;
    std::shared_ptr<morvenic_api::dataset> dev_;
    std::string dev_id_;
    std::atomic<std::size_t> reads_when_stored_{0};
};

TEST_F(commit_beside_rebuild_test, a_branch_deleted_after_the_early_check_fails_the_commit_before_it_stores_anything)
{
    const auto stored_before = stored_commits_of_dev();
    async::handle_base<void> rebuilt;
    auto committing = start_dev_commit(rebuilt);
    // The early check has read the branch live; the rebuild reads its
    // deletion and keeps its name.
    delete_dev_elsewhere();
    await(ds_->from_snapshot());
    ASSERT_TRUE(dev_->container()->branch()->is_deleted());
    ASSERT_EQ(dev_->container()->branch()->name(), "dev");
    rebuilt.set_value();

    EXPECT_EQ(failure_text<morvlog::branch_deleted_exception>(std::move(committing)), "Branch 'dev' has been deleted");
    EXPECT_EQ(stored_commits_of_dev(), stored_before);
    EXPECT_TRUE(dev_->container()->has_uncommitted_changes());

    // The other branch's next commit stores its rows.
    await(main_->append_rows({{"n", ints({8, 9})}}));
    await(main_->commit("two rows"));
    EXPECT_EQ(stored_rows("main"), "[7,8,9]");
}

TEST_F(commit_beside_rebuild_test, a_failed_rebuild_fails_the_commit_which_stores_nothing_and_keeps_its_rows)
{
    const auto stored_before = stored_commits_of_dev();
    async::handle_base<void> rebuilt;
    auto committing = start_dev_commit(rebuilt);
    // As a rebuild that met an operation this client does not know fails
    // (the records as a newer client wrote them).
    rebuilt.set_exception(std::make_exception_ptr(std::runtime_error("Unknown operation 'bogusOp'")));

    EXPECT_EQ(failure_text<std::runtime_error>(std::move(committing)), "Unknown operation 'bogusOp'");
    EXPECT_EQ(stored_commits_of_dev(), stored_before);
    EXPECT_EQ(stored_rows("dev"), "[7]");

    // The rows stayed pending: the next commit stores them.
    await(dev_->commit("three rows again"));
    EXPECT_EQ(stored_rows("dev"), "[7,1,2,3]");
}

TEST_F(commit_beside_rebuild_test, a_stored_commit_whose_refresh_fails_is_reported_stored)
{
    // The commit file is held until another handle has deleted the branch
    // and this handle's view has read the deletion: the claim found the
    // branch live, the refresh after the write finds it deleted.
    std::mutex mutex;
    std::vector<std::pair<async::handle_base<storage::resource_meta>, std::function<void()>>> held;
    const auto prefix = "_morvenic_log/" + dev_id_ + "/";
    auto hold = [&](const std::string& path, std::function<async::promise<storage::resource_meta>()> write) {
        if (path.rfind(prefix, 0) != 0 || path.find(".jsonl") == std::string::npos) {
            return write();
        }
        auto [handle, result] = async::make_promise_handle<storage::resource_meta>();
        std::lock_guard lock(mutex);
        held.emplace_back(handle, [handle, write = std::move(write)]() mutable {
            write().then(
                [handle](async::result<storage::resource_meta>&& done) mutable {
                    async::settle_with(handle, std::move(done));
                },
                async::continuation_target::any_thread());
        });
        return std::move(result);
    };
    storage_->on_put = [&](const std::string& path, base::read_buffer data) {
        return hold(path, [this, path, data]() mutable { return storage_->inner().put(path, std::move(data)); });
    };
    storage_->on_write_exclusive = [&](const std::string& path, base::read_buffer data) {
        return hold(path,
                    [this, path, data]() mutable { return storage_->inner().write_exclusive(path, std::move(data)); });
    };
    const auto stored_before = stored_commits_of_dev();
    auto committing = dev_->commit("three rows");
    ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard lock(mutex);
        return !held.empty();
    }));
    delete_dev_elsewhere();
    // This handle's view learns of the deletion before the refresh runs.
    await(ds_->from_snapshot());
    ASSERT_TRUE(dev_->container()->branch()->is_deleted());
    std::vector<std::pair<async::handle_base<storage::resource_meta>, std::function<void()>>> taken;
    {
        std::lock_guard lock(mutex);
        taken.swap(held);
        storage_->on_put = nullptr;
        storage_->on_write_exclusive = nullptr;
    }
    for (auto& [handle, run] : taken) {
        run();
    }

    await(std::move(committing));
    EXPECT_EQ(stored_commits_of_dev(), stored_before + 1);
    EXPECT_FALSE(dev_->container()->has_uncommitted_changes());
    // The handle meets the deletion on its next use.
    EXPECT_EQ(failure_text<morvlog::branch_deleted_exception>(dev_->refresh()), "Branch 'dev' has been deleted");
    await(main_->append_rows({{"n", ints({8})}}));
    await(main_->commit("one more row"));
    EXPECT_EQ(stored_rows("main"), "[7,8]");
}

TEST_F(commit_beside_rebuild_test, a_refresh_failing_after_a_stored_commit_takes_in_the_commit_and_returns)
{
    await(main_->append_rows({{"n", ints({8, 9})}}));
    fail_reads_once_stored(main_->container()->branch()->id());
    await(main_->commit("two rows"));
    const auto reads_failed = failed_reads();
    stop_failing_reads();
    ASSERT_GT(reads_failed, 0U);

    // The handle holds the commit at once, as a new reader of the store
    // reads it.
    const auto stored = stored_facade("main");
    EXPECT_EQ(main_->version(), stored->version());
    EXPECT_EQ(main_->history()->versions.size(), stored->history()->versions.size());
    EXPECT_EQ(rows_of(*main_), "[7,8,9]");
    EXPECT_EQ(stored_rows("main"), "[7,8,9]");
    EXPECT_FALSE(main_->container()->has_uncommitted_changes());

    // The next refresh takes in what another writer committed after it, and
    // the next commit stores its rows after those.
    await(stored->append_rows({{"n", ints({10})}}));
    await(stored->commit("another writer's row"));
    await(main_->refresh());
    EXPECT_EQ(rows_of(*main_), "[7,8,9,10]");
    EXPECT_EQ(main_->version(), stored->version());
    await(main_->append_rows({{"n", ints({11})}}));
    await(main_->commit("one more row"));
    EXPECT_EQ(rows_of(*main_), "[7,8,9,10,11]");
    EXPECT_EQ(stored_rows("main"), "[7,8,9,10,11]");
}

TEST_F(commit_beside_rebuild_test, a_commit_with_nothing_to_store_passes_its_refresh_failure_on)
{
    // Nothing is stored, so nothing is "stored but not taken in".
    const auto version = main_->version();
    storage_->reader()->fail_next_reads(3, std::make_exception_ptr(std::runtime_error("injected read failure")));
    EXPECT_EQ(failure_text<std::runtime_error>(main_->container()->create_transaction(std::nullopt)),
              "injected read failure");
    storage_->reader()->fail_next_reads(0, nullptr);
    EXPECT_EQ(main_->version(), version);
    await(main_->append_rows({{"n", ints({8})}}));
    await(main_->commit("one row"));
    EXPECT_EQ(stored_rows("main"), "[7,8]");
}

TEST_F(commit_beside_rebuild_test, a_stored_commit_the_handle_cannot_take_in_after_a_failed_refresh_says_it_is_stored)
{
    // A branch made from another reads its base's commits: the state its
    // commit installed is not at hand without reading storage.
    const auto stored_before = stored_commits_of_dev();
    fail_reads_once_stored(dev_id_);
    const auto text = failure_text<morvenic::commit_not_taken_in_exception>(dev_->commit("three rows"));
    stop_failing_reads();
    EXPECT_TRUE(text.starts_with("The commit ")) << text;
    EXPECT_TRUE(text.ends_with(" is stored, but the dataset could not take it in (injected read failure); "
                               "refresh to read it"))
        << text;
    EXPECT_EQ(stored_commits_of_dev(), stored_before + 1);
    EXPECT_EQ(stored_rows("dev"), "[7,1,2,3]");
    EXPECT_FALSE(dev_->container()->has_uncommitted_changes());
    await(dev_->refresh());
    EXPECT_EQ(rows_of(*dev_), "[7,1,2,3]");
    EXPECT_EQ(dev_->version(), stored_facade("dev")->version());
    await(dev_->append_rows({{"n", ints({4})}}));
    await(dev_->commit("one more row"));
    EXPECT_EQ(stored_rows("dev"), "[7,1,2,3,4]");
}

TEST_F(commit_beside_rebuild_test, commits_with_failing_reads_beside_another_writer_store_every_row_once)
{
    // One thread commits on "main" while now and then the next read of its
    // store fails (before the commit stores anything, or in the refresh
    // after it); another handle commits on "main" meanwhile. Every row is
    // stored once, whichever way each commit ends.
    const auto sorted_rows = [](const std::string& text) {
        std::vector<std::int64_t> values;
        std::size_t at = 1;
        while (at < text.size() - 1) {
            const auto comma = std::min(text.find(',', at), text.size() - 1);
            values.push_back(std::stoll(text.substr(at, comma - at)));
            at = comma + 1;
        }
        std::sort(values.begin(), values.end());
        return values;
    };
    constexpr std::int64_t rounds = 30;
    std::thread other([&] {
        auto o = stored_facade("main");
        for (std::int64_t i = 0; i < rounds; ++i) {
            await(o->append_rows({{"n", ints({1000 + i})}}));
            try {
                await(o->commit("another writer's row"));
            } catch (const std::exception&) {
                // The rows stay pending for the next commit.
            }
        }
        while (o->container()->has_uncommitted_changes()) {
            await(o->commit("another writer's rest"));
        }
    });
    int taken_in = 0;
    for (std::int64_t round = 0; round < rounds; ++round) {
        await(main_->append_rows({{"n", ints({round})}}));
        if (round % 3 == 0) {
            storage_->reader()->fail_next_reads(1,
                                                std::make_exception_ptr(std::runtime_error("injected read failure")));
        } else if (round % 3 == 1) {
            // The reads fail once the commit file is stored: the refresh
            // after it fails and the commit is taken in alone, or, with the
            // other writer's commit unread before it, reported not taken in.
            fail_reads_once_stored(main_->container()->branch()->id());
        }
        bool returned = false;
        try {
            await(main_->commit("one row"));
            returned = true;
        } catch (const std::exception&) {
            // Not stored: the rows stay pending; stored: a refresh reads it.
        }
        const bool failing_after_store = round % 3 == 1 && failed_reads() > 0;
        stop_failing_reads();
        if (returned) {
            // A commit that returns is in the handle's rows at once.
            const auto held = sorted_rows(rows_of(*main_));
            EXPECT_TRUE(std::binary_search(held.begin(), held.end(), round)) << "round " << round;
            taken_in += failing_after_store ? 1 : 0;
        }
    }
    // Some commits met a failing refresh after they were stored and
    // returned by taking themselves in.
    EXPECT_GT(taken_in, 0);
    other.join();
    storage_->reader()->fail_next_reads(0, nullptr);
    if (main_->container()->has_uncommitted_changes()) {
        await(main_->commit("the rest"));
    }
    await(main_->refresh());
    std::vector<std::int64_t> expected{7};
    for (std::int64_t i = 0; i < rounds; ++i) {
        expected.push_back(i);
        expected.push_back(1000 + i);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_rows(stored_rows("main")), expected);
    EXPECT_EQ(sorted_rows(rows_of(*main_)), expected);
    EXPECT_EQ(main_->version(), stored_facade("main")->version());
}

TEST_F(commit_beside_rebuild_test, commits_beside_rebuilds_while_another_handle_renames_the_branch_store_every_row)
{
    // One thread commits on the branch, each commit beside the rebuild of
    // the view; another handle renames the branch back and forth meanwhile.
    // A commit may fail (its rows then stay pending) but none is lost,
    // none stored twice, and the rows keep their order.
    std::atomic<bool> done{false};
    std::atomic<int> renames{0};
    std::thread renamer([&] {
        auto other = await(morvenic::dataset::open_log(inner_));
        bool renamed = false;
        while (!done.load()) {
            auto b = morvenic::branches(other).find_branch(renamed ? "feature" : "dev");
            await(morvenic::impl::rename_branch(other, b->id(), renamed ? "dev" : "feature"));
            renamed = !renamed;
            ++renames;
        }
    });
    ASSERT_TRUE(test_support::eventually([&] { return renames.load() > 0; }));
    const int renames_before = renames.load();
    // The rows SetUp left pending come first.
    std::string expected = "[7,1,2,3";
    int failed = 0;
    for (std::int64_t round = 0; round < 40; ++round) {
        await(dev_->append_rows({{"n", ints({round})}}));
        expected += "," + std::to_string(round);
        try {
            await(dev_->commit("one row"));
        } catch (const std::exception&) {
            ++failed;
        }
    }
    const int renames_beside = renames.load() - renames_before;
    done = true;
    renamer.join();
    EXPECT_GT(renames_beside, 0);
    await(dev_->commit("the rest"));
    EXPECT_FALSE(dev_->container()->has_uncommitted_changes());
    expected += "]";
    const auto name = morvenic::branches(await(morvenic::dataset::open_log(inner_))).find_branch(dev_id_)->name();
    EXPECT_EQ(stored_rows(name), expected) << failed << " commits failed beside " << renames_beside << " renames";
}

} // namespace
} // namespace api_test
