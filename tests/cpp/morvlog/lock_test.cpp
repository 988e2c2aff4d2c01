#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "forwarding_storage.hpp"
#include "morvlog/lock.hpp"
#include "storage/exceptions.hpp"
#include "storage/filesystem_writer.hpp"
#include "storage/memory_provider.hpp"
#include "support.hpp"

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

INSTANTIATE_TEST_SUITE_P(providers, lock_files, ::testing::Values(provider::memory, provider::local),
                         [](const auto& info) { return info.param == provider::memory ? "memory" : "local"; });

TEST(lock_paths, separators_become_forward_slashes)
{
    EXPECT_EQ(morvlog::lock::path_of("b\\1", "a\\b"), "_morvenic_log/b/1/a/b.lock");
    EXPECT_EQ(morvlog::lock::path_of("main", "meta_ops"), "_morvenic_log/main/meta_ops.lock");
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
