#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "forwarding_storage.hpp"
#include "morvlog/lock.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/memory_provider.hpp"
#include "support.hpp"
#include "support/eventually.hpp"

namespace {

using morvlog_test::await;
using morvlog_test::forwarding_writer;

enum class provider { memory, local };

class lock_files : public ::testing::TestWithParam<provider> {
protected:
    void SetUp() override
    {
        std::shared_ptr<storage::writer> inner;
        if (GetParam() == provider::memory) {
            inner = std::make_shared<storage::memory_writer>(std::make_shared<storage::memory_store>(), "ds/");
        } else {
            inner = std::make_shared<storage::filesystem_writer>(dir_.root());
        }
        writer_ = std::make_shared<forwarding_writer>(inner);
    }

    std::optional<storage::resource_meta> object(const std::string& path)
    {
        return await(writer_->inner().get_reader()->meta(path));
    }

    // Replaces the object as another process would that swept it and took
    // the lock anew.
    void retake(const std::string& path)
    {
        await(writer_->inner().remove(path));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        await(writer_->inner().write_exclusive(path, base::read_buffer{}));
    }

    morvlog_test::temp_dir dir_;
    std::shared_ptr<forwarding_writer> writer_;
};

TEST_P(lock_files, a_free_lock_is_taken_and_a_held_one_is_not)
{
    auto first = await(morvlog::lock::acquire(writer_, "b1", "meta_ops", 30));
    ASSERT_TRUE(first.held());
    EXPECT_EQ(first.path(), "_morvenic_log/b1/meta_ops.lock");
    const auto stored = object(first.path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size, 0u);
    EXPECT_EQ(stored->etag, first.etag());

    auto second = await(morvlog::lock::acquire(writer_, "b1", "meta_ops", 30));
    EXPECT_FALSE(second.held());
    EXPECT_EQ(writer_->remove_calls.load() + writer_->remove_if_match_calls.load(), 0);

    await(morvlog::lock::release(std::move(first)));
    EXPECT_FALSE(object("_morvenic_log/b1/meta_ops.lock"));
    EXPECT_TRUE(await(morvlog::lock::acquire(writer_, "b1", "meta_ops", 30)).held());
}

TEST_P(lock_files, a_stale_lock_is_swept_and_taken)
{
    auto old = await(morvlog::lock::acquire(writer_, "b1", "vacuum", 1800));
    ASSERT_TRUE(old.held());
    const auto old_etag = old.etag();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A time to live of 0 makes any lock older than now stale.
    auto taken = await(morvlog::lock::acquire(writer_, "b1", "vacuum", 0));
    ASSERT_TRUE(taken.held());
    EXPECT_EQ(writer_->remove_if_match_calls.load(), 1);
    EXPECT_EQ(writer_->remove_calls.load(), 0);
    // The former holder's release must not delete the new lock.
    await(morvlog::lock::release(std::move(old)));
    const auto stored = object(taken.path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->etag, taken.etag());
    EXPECT_NE(stored->etag, old_etag);
}

TEST_P(lock_files, a_lock_retaken_between_the_sweeps_read_and_delete_survives)
{
    auto old = await(morvlog::lock::acquire(writer_, "b1", "index", 1800));
    ASSERT_TRUE(old.held());
    const auto path = old.path();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writer_->on_remove_if_match = [this](const std::string& p, const std::string& etag) {
        retake(p);
        return writer_->inner().remove_if_match(p, etag);
    };
    auto late = await(morvlog::lock::acquire(writer_, "b1", "index", 0));
    EXPECT_FALSE(late.held());
    const auto stored = object(path);
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->etag, old.etag());
    writer_->on_remove_if_match = nullptr;
    old = morvlog::lock();
}

TEST_P(lock_files, a_failed_create_fails_the_acquisition_without_reading)
{
    writer_->on_write_exclusive = [](const std::string&, base::read_buffer) {
        return async::make_error_promise<storage::resource_meta>(
            std::make_exception_ptr(storage::storage_other_error("disk on fire")));
    };
    EXPECT_THROW(await(morvlog::lock::acquire(writer_, "b1", "meta_ops", 30)), storage::storage_other_error);
    EXPECT_EQ(writer_->reader()->meta_calls.load(), 0);
}

// A lease brief enough for a test: stale after 1 s, renewed every 100 ms.
constexpr morvlog::lock_lease brief_lease{1, 100};

TEST_P(lock_files, a_renewed_lock_outlives_its_stale_window_and_its_release_deletes_its_latest_object)
{
    auto held = await(morvlog::lock::acquire(writer_, "b1", "index", brief_lease));
    ASSERT_TRUE(held.held());
    const auto first = held.etag();
    // Two and a half stale windows: an object written only at creation
    // would have been swept twice over.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_FALSE(await(morvlog::lock::acquire(writer_, "b1", "index", brief_lease)).held());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(writer_->remove_if_match_calls.load(), 0);
    EXPECT_GE(held.renewals(), 5u);
    const auto path = held.path();
    const auto stored = object(path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size, 0u);
    EXPECT_NE(held.etag(), first);

    await(morvlog::lock::release(std::move(held)));
    EXPECT_FALSE(object(path));
    EXPECT_TRUE(await(morvlog::lock::acquire(writer_, "b1", "index", brief_lease)).held());
}

TEST_P(lock_files, a_lock_whose_holder_stopped_renewing_is_swept_once_the_window_has_passed)
{
    // A holder that died: its object is never written again.
    auto dead = await(morvlog::lock::acquire(writer_, "b1", "vacuum", 1800));
    ASSERT_TRUE(dead.held());
    const auto path = dead.path();
    EXPECT_FALSE(await(morvlog::lock::acquire(writer_, "b1", "vacuum", brief_lease)).held());
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    auto taken = await(morvlog::lock::acquire(writer_, "b1", "vacuum", brief_lease));
    ASSERT_TRUE(taken.held());
    EXPECT_NE(taken.etag(), dead.etag());
    // The dead holder's late release leaves the new holder's object.
    await(morvlog::lock::release(std::move(dead)));
    EXPECT_TRUE(object(path));
}

TEST_P(lock_files, failed_renewals_are_tried_again_and_a_taken_over_lock_stops_renewing)
{
    std::atomic<int> writes{0};
    std::atomic<bool> failing{true};
    writer_->on_write_if_match = [this, &writes, &failing](const std::string& p, base::read_buffer data,
                                                           const std::string& etag) {
        ++writes;
        if (failing.load()) {
            return async::make_error_promise<storage::resource_meta>(
                std::make_exception_ptr(storage::storage_network_connection("down")));
        }
        return writer_->inner().write_if_match(p, std::move(data), etag);
    };
    {
        auto held = await(morvlog::lock::acquire(writer_, "b1", "index", brief_lease));
        ASSERT_TRUE(held.held());
        // Failures are logged and retried at the next interval.
        EXPECT_TRUE(test_support::eventually([&] { return writes.load() >= 3; }));
        EXPECT_EQ(held.renewals(), 0u);
        failing = false;
        EXPECT_TRUE(test_support::eventually([&] { return held.renewals() >= 2; }));
        // Another writer replaces the object: the next renewal is refused
        // and ends the renewals.
        const auto path = held.path();
        await(writer_->inner().put(path, base::read_buffer{}));
        const auto replaced = object(path);
        ASSERT_TRUE(replaced);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const int after = writes.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(writes.load(), after);
        // Dropped, the lock deletes nothing of the other writer's.
        held = morvlog::lock();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto kept = object(path);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->etag, replaced->etag);
    }

    // A released lock is never written again.
    auto held = await(morvlog::lock::acquire(writer_, "b1", "vacuum", brief_lease));
    ASSERT_TRUE(held.held());
    EXPECT_TRUE(test_support::eventually([&] { return held.renewals() >= 1; }));
    await(morvlog::lock::release(std::move(held)));
    const int released_at = writes.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(writes.load(), released_at);
    EXPECT_FALSE(object("_morvenic_log/b1/vacuum.lock"));
    writer_->on_write_if_match = nullptr;
}

TEST_P(lock_files, a_release_racing_a_renewal_deletes_the_object_that_renewal_wrote)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto held = await(morvlog::lock::acquire(writer_, "b1", "index", morvlog::lock_lease{1, 1}));
        ASSERT_TRUE(held.held());
        std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        const auto path = held.path();
        await(morvlog::lock::release(std::move(held)));
        EXPECT_FALSE(object(path));
    }
}

INSTANTIATE_TEST_SUITE_P(providers, lock_files, ::testing::Values(provider::memory, provider::local),
                         [](const auto& info) { return info.param == provider::memory ? "memory" : "local"; });

TEST(lock_paths, separators_become_forward_slashes)
{
    EXPECT_EQ(morvlog::lock::path_of("b\\1", "a\\b"), "_morvenic_log/b/1/a/b.lock");
    EXPECT_EQ(morvlog::lock::path_of("main", "meta_ops"), "_morvenic_log/main/meta_ops.lock");
}

TEST(lock_leases, work_locks_are_renewed_every_30_s_and_stale_after_120_s)
{
    // The test binary runs without MORVENIC_TEST_WORK_LOCK_LEASE.
    ASSERT_EQ(std::getenv("MORVENIC_TEST_WORK_LOCK_LEASE"), nullptr);
    const auto lease = morvlog::work_lock_lease();
    EXPECT_EQ(lease.stale_after_seconds, 120);
    EXPECT_EQ(lease.renew_every_ms, 30000);
}

TEST(lock_staleness, age_is_compared_strictly_against_the_time_to_live)
{
    constexpr std::int64_t s = 1000000000;
    struct row {
        std::int64_t now, modified, ttl;
        bool stale;
    };
    const row rows[] = {
        {100 * s, 70 * s, 30, false},                                    // exactly the time to live
        {100 * s, 70 * s - 1, 30, true},                                 // one nanosecond more
        {100 * s, 200 * s, 0, false},                                    // modified in the future
        {100 * s, 100 * s - 1, 0, true}, {100 * s, 0, INT64_MAX, false}, // no overflow for huge lives
    };
    for (const auto& r : rows) {
        EXPECT_EQ(morvlog::impl::is_stale_lock(r.now, r.modified, r.ttl), r.stale)
            << r.now << " " << r.modified << " " << r.ttl;
    }
}

} // namespace
