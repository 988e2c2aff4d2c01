/*
 * Checks the process-wide list of open dataset handles and the weak list type, which both hand out
 * what is still alive without keeping it alive. The dataset tests follow one handle from creation
 * through uncommitted rows to its release, and then look at the list from forked children. The
 * weak list tests count what survives, first on one thread with a bound on the references held,
 * then with several threads adding while another lists. Survivors are those objects to which a
 * test itself still holds a shared pointer.
 */
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "morvenic_api/dataset/live_datasets.hpp"
#include "morvenic_api/dataset/weak_list.hpp"
#include "support/fork_beside.hpp"

namespace {

using namespace api_test;

// Looks for this very handle by pointer identity. The listing holds strong references, so the
// handles in it stay alive until this function returns.
bool listed(const std::shared_ptr<morvenic_api::dataset>& handle)
{
    const auto all = morvenic_api::live_datasets::alive();
    return std::find(all.begin(), all.end(), handle) != all.end();
}

TEST(live_datasets, every_handle_is_listed_while_it_lives_and_counts_its_uncommitted_rows)
{
    auto facade = make_facade(fresh_memory_location("live"));
    ASSERT_TRUE(listed(facade));
    facade->add_column("a", int_column());
    EXPECT_EQ(facade->container()->uncommitted_row_count(), 0U);
    await(facade->append_rows({{"a", ints({1, 2, 3})}}));
    EXPECT_EQ(facade->container()->uncommitted_row_count(), 3U);
    facade->delete_row(1);
    // Deleting a row that was itself uncommitted lowers the count: 3 appended minus 1 deleted is
    // 2.
    EXPECT_EQ(facade->container()->uncommitted_row_count(), 2U);
    await(facade->commit());
    EXPECT_EQ(facade->container()->uncommitted_row_count(), 0U);
    await(facade->append_rows({{"a", ints({4})}}));
    EXPECT_EQ(facade->container()->uncommitted_row_count(), 1U);

    std::weak_ptr<morvenic_api::dataset> gone = facade;
    facade.reset();
    // The test held the only lasting reference, so an expired pointer here shows that the list did
    // not own the dataset.
    EXPECT_TRUE(gone.expired());
    for (const auto& handle : morvenic_api::live_datasets::alive()) {
        EXPECT_NE(handle.get(), nullptr);
    }
}

TEST(weak_list, never_keeps_an_object_alive_and_sweeps_what_expired)
{
    morvenic_api::weak_list<int> list;
    auto kept = std::make_shared<int>(7);
    list.add(kept);
    for (int i = 0; i < 1000; ++i) {
        // Dies at the end of each pass, so the list is given 1001 references of which one stays
        // alive.
        auto passing = std::make_shared<int>(i);
        list.add(passing);
    }
    const auto alive = list.alive();
    ASSERT_EQ(alive.size(), 1U);
    EXPECT_EQ(*alive.front(), 7);
    // Sweeps bound the list by twice what lives, plus the sweep floor.
    EXPECT_LE(list.held_references(), 130U);
}

TEST(weak_list, threads_adding_releasing_and_listing_at_once)
{
    morvenic_api::weak_list<int> list;
    constexpr int writers = 4;
    constexpr int per_writer = 5000;
    std::atomic<bool> start{false};
    std::atomic<int> finished{0};
    // Sized before the threads start, and each writer touches only the inner vector at its own
    // index, so no lock is needed.
    std::vector<std::vector<std::shared_ptr<int>>> kept(writers);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            while (!start.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < per_writer; ++i) {
                auto item = std::make_shared<int>(w * per_writer + i);
                list.add(item);
                // Every tenth item outlives the loop, 500 per writer; the others expire while the
                // lister is reading.
                if (i % 10 == 0) {
                    kept[w].push_back(std::move(item));
                }
            }
            // Raised after the writer's last add, which lets the lister stop once all four are
            // through.
            finished.fetch_add(1);
        });
    }
    std::size_t listings = 0;
    threads.emplace_back([&] {
        while (!start.load()) {
            std::this_thread::yield();
        }
        // At least one listing, even when the writers are done before this
        // thread first runs on a busy machine.
        do {
            for (const auto& item : list.alive()) {
                // A fatal assertion leaves only this lambda, so the other threads still end and
                // are joined.
                ASSERT_NE(item, nullptr);
            }
            ++listings;
        } while (finished.load() < writers);
    });
    start.store(true);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_GT(listings, 0U);
    // 4 * 5000 / 10 = 2000 items are still held by kept, and the list must return exactly those.
    EXPECT_EQ(list.alive().size(), static_cast<std::size_t>(writers * per_writer / 10));
}

// A child inherits the parent's handles but none of the threads that work
// for them: its list starts empty, while the parent's threads go on finding
// the parent's handle listed.
TEST(live_datasets, children_forked_beside_listings_start_with_no_handles_of_the_parent)
{
    auto facade = make_facade(fresh_memory_location("live-fork"));
    ASSERT_TRUE(listed(facade));
    std::atomic<int> missing{0};
    const auto outcome = test_support::fork_beside(
        [&] {
            if (!listed(facade)) {
                missing.fetch_add(1, std::memory_order_relaxed);
            }
        },
        [] { return morvenic_api::live_datasets::alive().empty(); });
    // Shows that the children really ran; without it, zero failures could also mean that nothing
    // was tried.
    EXPECT_EQ(outcome.children, 60);
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_EQ(missing.load(), 0);
    // The children's empty lists must not have changed the parent's own.
    EXPECT_TRUE(listed(facade));
}

} // namespace
