/*
 * Checks when a dataset facade refuses heavy_compact or compact, and what a refusal leaves behind.
 * Each test commits a few rows to a fresh memory location, puts the dataset into a state that
 * blocks the request, and compares the exact error text. The heavy requests also depend on the
 * branch's vacuum lock, so those tests go on to show that a later run can take it.
 */
#include <string>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "morvlog/locks/lock.hpp"
#include "support/eventually.hpp"

namespace {

using api_test::await;
using api_test::failure_text;
using api_test::ints;

// Each commit holds one row, so the row count equals commits: 3 gives the rows 0, 1 and 2.
std::shared_ptr<morvenic_api::dataset> with_commits(int commits)
{
    auto facade = api_test::make_facade(api_test::fresh_memory_location("compaction"));
    facade->add_column("a", api_test::int_column());
    for (int i = 0; i < commits; ++i) {
        await(facade->append_rows({{"a", ints({i})}}));
        await(facade->commit());
    }
    return facade;
}

TEST(heavy_compaction_request, a_second_run_while_the_vacuum_lock_is_held_is_refused)
{
    auto facade = with_commits(3);
    const auto c = facade->container();
    // The lock is keyed by the branch id, whereas the request and its messages use the branch
    // name.
    auto held = await(morvlog::lock::acquire(c->log()->manager()->writer, c->branch()->id(), "vacuum", 1800));
    ASSERT_TRUE(held.held());
    EXPECT_EQ(failure_text<std::runtime_error>(facade->heavy_compact("main")),
              "Failed to acquire vacuum lock on branch 'main': another vacuum is in progress");

    await(morvlog::lock::release(std::move(held)));
    const auto text = await(facade->heavy_compact("main"));
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test and the rest of the text may vary.
    EXPECT_EQ(text.rfind("Heavy-compacted branch 'main' (was ", 0), 0u) << text;
    // The run let its lock go: another run takes it and finds nothing new.
    const auto again = await(facade->heavy_compact("main"));
    EXPECT_EQ(again.rfind("Heavy-compacted branch 'main'", 0), 0u) << again;
    EXPECT_EQ(facade->size(), 3);
}

TEST(heavy_compaction_request, uncommitted_rows_are_refused_after_the_lock_and_stay_pending)
{
    auto facade = with_commits(2);
    await(facade->append_rows({{"a", ints({7})}}));
    EXPECT_EQ(failure_text<std::runtime_error>(facade->heavy_compact("main")),
              "Cannot compact with uncommitted changes");
    EXPECT_TRUE(facade->has_pending_changes());
    await(facade->commit());
    // The refused run's lock is released in the background; a later run
    // takes it again.
    EXPECT_TRUE(test_support::eventually([&] {
        try {
            await(facade->heavy_compact("main"));
            return true;
        } catch (const std::runtime_error& e) {
            // Only a refusal over the lock is an acceptable reason to retry; any other text fails
            // the test, although polling goes on.
            EXPECT_EQ(std::string(e.what()).rfind("Failed to acquire vacuum lock", 0), 0u) << e.what();
            return false;
        }
    })) << "the refused run's lock was never released";
    EXPECT_EQ(facade->size(), 3);
}

TEST(compaction_request, is_refused_with_uncommitted_changes)
{
    auto facade = with_commits(2);
    await(facade->append_rows({{"a", ints({7})}}));
    EXPECT_EQ(failure_text<std::runtime_error>(facade->compact()), "Cannot compact with uncommitted changes");
    EXPECT_TRUE(facade->has_pending_changes());
    // The pending row is counted too: 2 committed and 1 uncommitted.
    EXPECT_EQ(facade->size(), 3);
}

} // namespace
