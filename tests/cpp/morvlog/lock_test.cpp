/*
 * Checks the lock files by which one holder at a time claims a named job on a branch. Each fixture
 * test runs on a memory store and on a local folder, behind a forwarding writer that counts calls
 * and lets a test step in through hooks. Calls through inner() bypass both and play the part of
 * another process. A lock is taken by an exclusive create, kept alive by conditional rewrites and
 * removed by a conditional delete, all tied to the etag of the holder's latest object. The later
 * tests check the rules for lease texts and ages directly.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "forwarding_storage.hpp"
#include "morvlog/locks/lock.hpp"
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
    // Each test starts with an empty store of its own. The lock code is handed only the forwarding
    // writer, so the calls it makes through it can be counted and hooked.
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

    // Empty when nothing is stored at the path. It reads through the inner writer, so it does not
    // disturb the call counts.
    std::optional<storage::resource_meta> object(const std::string& path)
    {
        return await(writer_->inner().get_reader()->meta(path));
    }

    // Replaces the object as another process would that swept it and took
    // the lock anew.
    void retake(const std::string& path)
    {
        await(writer_->inner().remove(path));
        // The new object is as empty as the old one, so the pause at least keeps their
        // modification times apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        await(writer_->inner().write_exclusive(path, base::read_buffer{}));
    }

    // Reads the whole object past the counting reader, so failures queued by a test do not hit
    // this call.
    std::string text(const std::string& path)
    {
        return std::string(
            await(writer_->inner().get_reader()->get(path, storage::whole_object, storage::fetch_options{}))
                .as_string_view());
    }

    // Declared before writer_ and so destroyed after it, which keeps the folder in place while the
    // writer still exists.
    morvlog_test::temp_dir dir_;
    std::shared_ptr<forwarding_writer> writer_;
};

// The lease of the work locks as a process without a test setting has it.
constexpr morvlog::lock_lease standard_lease{120, 30000, 120};
// A process's own test setting: a short lease for what it holds.
constexpr morvlog::lock_lease short_own_lease{1, 100, 120};

TEST_P(lock_files, a_free_lock_is_taken_and_a_held_one_is_not)
{
    // Acquiring with a plain number of seconds writes an empty object, with no lease text in it.
    // The size of 0 below checks that.
    auto first = await(morvlog::lock::acquire(writer_, "b1", "meta_ops", 30));
    ASSERT_TRUE(first.held());
    EXPECT_EQ(first.path(), "_morvenic_log/b1/meta_ops.lock");
    const auto stored = object(first.path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size, 0u);
    EXPECT_EQ(stored->etag, first.etag());

    // Being refused is an ordinary result and not an exception. The contender must not have tried
    // any delete, conditional or not.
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
    // Staleness is a strict comparison, so with a time to live of 0 the lock must be at least
    // slightly older than the contender's clock reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A time to live of 0 makes any lock older than now stale.
    auto taken = await(morvlog::lock::acquire(writer_, "b1", "vacuum", 0));
    ASSERT_TRUE(taken.held());
    // The sweep deletes on the condition of the etag it has read. An unconditional delete could
    // remove a lock that another process had taken in the meantime.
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
    // Steps in exactly between the contender's look at the stale lock and its delete. The object
    // is replaced first, and the delete is then forwarded with the outdated etag, which must fail
    // to match.
    writer_->on_remove_if_match = [this](const std::string& p, const std::string& etag) {
        retake(p);
        return writer_->inner().remove_if_match(p, etag);
    };
    auto late = await(morvlog::lock::acquire(writer_, "b1", "index", 0));
    EXPECT_FALSE(late.held());
    const auto stored = object(path);
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->etag, old.etag());
    // The hook is cleared before old is dropped. Otherwise a conditional delete made by dropping
    // it would run the hook and replace the object once more.
    writer_->on_remove_if_match = nullptr;
    old = morvlog::lock();
}

TEST_P(lock_files, a_failed_create_fails_the_acquisition_without_reading)
{
    // Only an object already in the way leads to the staleness check. Any other failure of the
    // create is passed on to the caller, and the existing object is not looked at, as the count of
    // 0 shows.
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
    // The lease overload both writes the stale time into the object and keeps renewing it in the
    // background while the lock is held.
    auto held = await(morvlog::lock::acquire(writer_, "b1", "index", brief_lease));
    ASSERT_TRUE(held.held());
    const auto first = held.etag();
    // Two and a half stale windows: an object written only at creation
    // would have been swept twice over.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    // A contender tries about every 200 ms, so it meets the lock at many points between two
    // renewals.
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_FALSE(await(morvlog::lock::acquire(writer_, "b1", "index", brief_lease)).held());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(writer_->remove_if_match_calls.load(), 0);
    // At one renewal per 100 ms about 25 would fit into 2.5 s. Asking for 5 leaves room for a slow
    // machine.
    EXPECT_GE(held.renewals(), 5u);
    const auto path = held.path();
    EXPECT_EQ(text(path), "stale_after_seconds=1\n");
    // Each renewal writes a new object with a new etag. The release must use the latest one, since
    // a delete with the first would match nothing and leave the lock behind.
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
    // Tried straight away, the lock is still within the window and must be refused.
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
    // Atomic because the hook runs for background renewals while the test thread reads and changes
    // these values.
    std::atomic<int> writes{0};
    std::atomic<bool> failing{true};
    // The hook refers to local variables of this test, so it must be removed before they go out of
    // scope. That is done on the last line.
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
        // Attempts that failed do not count as renewals, even though at least three were made.
        EXPECT_EQ(held.renewals(), 0u);
        failing = false;
        EXPECT_TRUE(test_support::eventually([&] { return held.renewals() >= 2; }));
        // Another writer replaces the object: the next renewal is refused
        // and ends the renewals.
        const auto path = held.path();
        await(writer_->inner().put(path, base::read_buffer{}));
        const auto replaced = object(path);
        ASSERT_TRUE(replaced);
        // Four intervals are enough for the refused renewal to happen. The count taken afterwards
        // must then stay the same over four more intervals.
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
    // The count is taken after the release has completed, so a renewal still under way at the time
    // of the release is included and only later ones would change it.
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
        // With a renewal every millisecond and a release after 0 to 3.8 ms, in steps of 0.2 ms,
        // the rounds place the release at different points of a renewal. If the release used an
        // etag that a renewal had just replaced, the object would remain.
        auto held = await(morvlog::lock::acquire(writer_, "b1", "index", morvlog::lock_lease{1, 1}));
        ASSERT_TRUE(held.held());
        std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        const auto path = held.path();
        await(morvlog::lock::release(std::move(held)));
        EXPECT_FALSE(object(path));
    }
}

TEST_P(lock_files, a_contender_with_a_short_lease_of_its_own_never_takes_a_live_holders_lock)
{
    // The holder renews every 30 s: during the test its object is only
    // ever its first write, older than the contender's own window.
    auto held = await(morvlog::lock::acquire(writer_, "b1", "index", standard_lease));
    ASSERT_TRUE(held.held());
    EXPECT_EQ(text(held.path()), "stale_after_seconds=120\n");
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    // After 1 s the object is older than the contender's own lease of 1 s. It must still be
    // refused, because the text in the object names 120 s and that text decides.
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_FALSE(await(morvlog::lock::acquire(writer_, "b1", "index", short_own_lease)).held());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(writer_->remove_if_match_calls.load(), 0);
    const auto stored = object(held.path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->etag, held.etag());
    await(morvlog::lock::release(std::move(held)));
    EXPECT_TRUE(await(morvlog::lock::acquire(writer_, "b1", "index", short_own_lease)).held());
}

TEST_P(lock_files, a_dead_holders_short_lease_lets_any_contender_in_once_it_has_passed)
{
    // What a holder with a 1 s lease left when it was killed.
    const std::string path = "_morvenic_log/b1/vacuum.lock";
    // Written directly to the store, so there is no holder that could renew or release it.
    await(writer_->inner().write_exclusive(path,
                                           base::read_buffer::copy_of(std::string_view("stale_after_seconds=1\n"))));
    // Once the written lease has passed, whatever the contender's own: a
    // check before it would hold only if the machine ran it within 1 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    auto taken = await(morvlog::lock::acquire(writer_, "b1", "vacuum", standard_lease));
    ASSERT_TRUE(taken.held());
    EXPECT_EQ(writer_->remove_if_match_calls.load(), 1);
    // The new holder's own lease replaces the text of the dead one, so later contenders judge the
    // lock by 120 s.
    EXPECT_EQ(text(path), "stale_after_seconds=120\n");
}

TEST_P(lock_files, a_failed_read_of_the_text_in_the_way_takes_nothing_and_the_next_try_reads_it)
{
    const std::string path = "_morvenic_log/b1/index.lock";
    const std::string_view written = "stale_after_seconds=120\n";
    await(writer_->inner().write_exclusive(path, base::read_buffer::copy_of(written)));
    const auto before = object(path);
    ASSERT_TRUE(before);
    // Gone by the time its text is read: the create that follows finds it.
    writer_->reader()->fail_next_reads(1, std::make_exception_ptr(storage::storage_key_not_found(path)));
    EXPECT_FALSE(await(morvlog::lock::acquire(writer_, "b1", "index", short_own_lease)).held());
    // Any other read failure says nothing about the holder, so it reaches the caller instead of
    // being counted as stale or free.
    writer_->reader()->fail_next_reads(1, std::make_exception_ptr(storage::storage_other_error("disk on fire")));
    EXPECT_THROW(await(morvlog::lock::acquire(writer_, "b1", "index", short_own_lease)), storage::storage_other_error);
    // With reads working again the text names 120 s, so the fresh object is respected.
    EXPECT_FALSE(await(morvlog::lock::acquire(writer_, "b1", "index", short_own_lease)).held());
    EXPECT_EQ(writer_->remove_if_match_calls.load(), 0);
    // The same etag shows that none of the three attempts rewrote or replaced the object.
    EXPECT_EQ(object(path)->etag, before->etag);
    EXPECT_EQ(text(path), written);
}

// Names the two runs after their store, so a failure shows which one is affected.
INSTANTIATE_TEST_SUITE_P(providers, lock_files, ::testing::Values(provider::memory, provider::local),
                         [](const auto& info) { return info.param == provider::memory ? "memory" : "local"; });

TEST(lock_paths, separators_become_forward_slashes)
{
    // Backslashes are replaced both in the branch and in the lock's name, and the result then has
    // further folder levels.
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
    EXPECT_EQ(lease.longest_stale_seconds, 120);
}

// The current time and the modification time are in nanoseconds, the time to live in seconds.
TEST(lock_staleness, age_is_compared_strictly_against_the_time_to_live)
{
    constexpr std::int64_t s = 1000000000;
    struct row {
        std::int64_t now, modified, ttl;
        bool stale;
    };
    // A lock modified at 70 s and seen at 100 s is exactly 30 s old and not yet stale. The last
    // row's life of INT64_MAX seconds would overflow 64 bits if multiplied into nanoseconds, and
    // must simply mean never stale.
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

// Objects left in the way, aged through their files' modification times:
// what a contender with a short lease of its own makes of each. Anything
// that names no lease, or a longer one than the work locks allow, counts
// as 120 s.
TEST(lock_ages, objects_without_a_lease_or_with_a_longer_one_are_judged_by_120_s)
{
    // taken_at_100 says whether a contender gets the lock when the object is 100 s old. Only a
    // valid lease shorter than that allows it.
    struct row {
        std::string_view text;
        bool taken_at_100;
    };
    // 100000 is cut down to 120. The 12 without its newline is not a complete lease, so it counts
    // as 120 too; read as 12 it would let the contender in at 100 s.
    const row rows[] = {
        {"", false},        {"stale_after_seconds=100000\n", false}, {"stale_after_seconds=12", false},
        {"garbage", false}, {"stale_after_seconds=60\n", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.text));
        morvlog_test::temp_dir dir;
        auto writer = std::make_shared<storage::filesystem_writer>(dir.root());
        const auto file = dir.write("_morvenic_log/b1/index.lock", r.text);
        // Sets the file's modification time back, which stands in for waiting.
        const auto age = [&](int seconds) {
            std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() -
                                                       std::chrono::seconds(seconds));
        };
        // Ages well inside and past the 120 s bound, so that a busy machine's
        // delay before the contender looks cannot cross it.
        age(100);
        EXPECT_EQ(await(morvlog::lock::acquire(writer, "b1", "index", short_own_lease)).held(), r.taken_at_100);
        // Where the lock was taken at 100 s, the original object is gone and there is nothing left
        // to age.
        if (!r.taken_at_100) {
            age(140);
            EXPECT_TRUE(await(morvlog::lock::acquire(writer, "b1", "index", short_own_lease)).held());
        }
    }
}

TEST(lock_texts, a_holder_writes_its_stale_seconds)
{
    // Only the first value of the lease goes into the text. The renewal interval and the longest
    // time stay with the process.
    EXPECT_EQ(morvlog::impl::lease_text(morvlog::lock_lease{2, 500, 120}), "stale_after_seconds=2\n");
    EXPECT_EQ(morvlog::impl::lease_text(standard_lease), "stale_after_seconds=120\n");
}

TEST(lock_texts, only_a_whole_written_lease_names_a_time_and_nothing_else_crashes)
{
    const std::string whole = "stale_after_seconds=120\n";
    EXPECT_EQ(morvlog::impl::written_stale_seconds(whole), 120);
    // Every shorter beginning of the text must be refused, as a partly written object could hold
    // it. The newline is the mark of completeness: without it, "stale_after_seconds=12" would pass
    // for a lease of 12 s.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        EXPECT_EQ(morvlog::impl::written_stale_seconds(std::string_view(whole).substr(0, n)), std::nullopt) << n;
    }
    for (std::size_t at = 0; at < whole.size(); ++at) {
        // None of the replacement characters is a digit, so no change can produce another valid
        // lease. Positions that already hold the character are skipped, since the text would stay
        // whole.
        for (const char c : {'x', '\0', ' ', '\n', '-', '='}) {
            auto mutated = whole;
            if (mutated[at] == c) {
                continue;
            }
            mutated[at] = c;
            EXPECT_EQ(morvlog::impl::written_stale_seconds(mutated), std::nullopt) << at << " " << int(c);
        }
    }
    struct row {
        std::string_view text;
        std::optional<std::int64_t> seconds;
    };
    // Eighteen nines still fit into 64 bits, while nineteen exceed the limit of about 9.22 * 10^18
    // and are refused instead of wrapped. Zero, leading zeros, signs, spaces and extra line ends
    // are refused as well, so each time has one spelling only.
    const row rows[] = {
        {"stale_after_seconds=1\n", 1},
        {"stale_after_seconds=999999999999999999\n", 999999999999999999},
        {"stale_after_seconds=9999999999999999999\n", std::nullopt},
        {"stale_after_seconds=0\n", std::nullopt},
        {"stale_after_seconds=012\n", std::nullopt},
        {"stale_after_seconds=+12\n", std::nullopt},
        {"stale_after_seconds=\n", std::nullopt},
        {"stale_after_seconds=12\n\n", std::nullopt},
        {"stale_after_seconds=12\r\n", std::nullopt},
        {" stale_after_seconds=12\n", std::nullopt},
        {"STALE_AFTER_SECONDS=12\n", std::nullopt},
        {"\xff\xfe\n", std::nullopt},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(morvlog::impl::written_stale_seconds(r.text), r.seconds) << r.text;
    }
}

TEST(lock_texts, a_written_lease_counts_up_to_the_longest_and_nothing_written_counts_as_the_longest)
{
    // judged is the number of seconds after which the contender treats the lock as stale.
    struct row {
        std::optional<std::int64_t> written;
        morvlog::lock_lease lease;
        std::int64_t judged;
    };
    // The written time counts up to the longest that the contender's lease allows: 5 stays 5 and
    // 500 becomes 120. With nothing written, the longest applies, so a contender whose own lease
    // is 1 s still waits 120 s.
    const row rows[] = {
        {std::nullopt, short_own_lease, 120},
        {5, short_own_lease, 5},
        {120, short_own_lease, 120},
        {500, short_own_lease, 120},
        {std::nullopt, standard_lease, 120},
        // A lease that names no longest time allows its own.
        {std::nullopt, morvlog::lock_lease{30, 10000}, 30},
        {300, morvlog::lock_lease{30, 10000}, 30},
    };
    // In the failure message, -1 stands for an object that names no time.
    for (const auto& r : rows) {
        EXPECT_EQ(morvlog::impl::judged_stale_seconds(r.written, r.lease), r.judged)
            << (r.written ? *r.written : -1) << " " << r.lease.stale_after_seconds;
    }
}

} // namespace
