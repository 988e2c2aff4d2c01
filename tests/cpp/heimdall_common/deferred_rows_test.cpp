/*
 * Checks row selections whose length is known up front but whose rows are listed by a function on
 * first need. Most tests count the calls to that function, to show that asking for a size lists
 * nothing, that columns sharing a selection share one listing, and that threads racing for the
 * first read cause a single call. Others cover selecting over a selection, retrying after a failed
 * listing, and refusing a list of the wrong length.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/deferred_rows.hpp"
#include "heimdall_common/exceptions.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "support/await_promise.hpp"
#include "test_column.hpp"

namespace {

using heimdall_common_test::hundreds;
using heimdall_common_test::row_values;
using heimdall_common_test::scalar_column;
using mapping = icm::index_mapping_t<long>;
using test_support::await;
using values = std::vector<std::optional<std::int64_t>>;

// Rows listed by a function that counts its calls.
std::shared_ptr<const heimdall_common::deferred_rows> counted(std::vector<long> rows, std::atomic<int>& calls)
{
    // The length is taken now and the rows are copied into the function, so the caller's vector
    // may go away. The counter is captured by reference and must outlive the selection.
    const std::size_t n = rows.size();
    return std::make_shared<const heimdall_common::deferred_rows>(n, [rows, &calls] {
        ++calls;
        return mapping::list(icm::vector<long>(rows.begin(), rows.end()));
    });
}

values read_all(heimdall::column_view& column)
{
    return row_values(await(column.request_range(0, column.size(), {}, nullptr)));
}

TEST(deferred_rows, a_view_counts_its_rows_without_listing_them_and_lists_them_once_for_reads)
{
    std::atomic<int> calls = 0;
    const auto rows = counted({1, 4, 5, 9}, calls);
    // Both columns are given the same selection object, which is what lets them share one listing.
    // The inner view has no source, only columns.
    const auto view = heimdall_common::make_chained_dataset(
        std::make_shared<heimdall_common::chained_dataset>(
            nullptr, heimdall_common::column_list{scalar_column("a", hundreds(10)), scalar_column("b", hundreds(10))}),
        rows);
    EXPECT_EQ(view->size(), 4);
    EXPECT_EQ(view->get_column_view(1)->size(), 4);
    EXPECT_EQ(calls, 0);
    // Row r of the column holds 100 + r, so rows 1, 4, 5 and 9 read as 101, 104, 105 and 109.
    EXPECT_EQ(read_all(*view->get_column_view(0)), (values{101, 104, 105, 109}));
    EXPECT_EQ(await(view->get_column_view(1)->request_sample(-1, {})).value<std::int64_t>(0), 109);
    EXPECT_EQ(read_all(*view->get_column_view(1)), (values{101, 104, 105, 109}));
    // Three reads over two columns have been made by now, and the first of them did the listing
    // for all.
    EXPECT_EQ(calls, 1);
}

TEST(deferred_rows, filtering_a_deferred_selection_again_chains_over_the_source)
{
    std::atomic<int> calls = 0;
    const auto c = scalar_column("c", hundreds(10));
    // Shows the values 102, 103 and 108. Taking positions 2 and 0 of that gives 108 and 102.
    const auto first = heimdall_common::make_filtered_column(c, counted({2, 3, 8}, calls));
    const auto second = heimdall_common::make_filtered_column(first, mapping::list(icm::vector<long>{2, 0}));
    const auto* filtered = dynamic_cast<heimdall_common::impl::filtered_column*>(second.get());
    ASSERT_NE(filtered, nullptr);
    // The second filter points straight at c and not at the first filter, so stacked selections
    // are merged into one and reads do not pass through a chain of columns.
    EXPECT_EQ(filtered->source(), c);
    EXPECT_EQ(read_all(*second), (values{108, 102}));
    // A deferred selection over a filtered column is listed at once.
    const auto over_filtered = heimdall_common::make_filtered_column(first, counted({1}, calls));
    // One call listed the first selection and one the new selection, before anything was read from
    // the new column. Position 1 of the first selection is row 3, hence 103.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(read_all(*over_filtered), (values{103}));
}

TEST(deferred_rows, a_failed_listing_is_tried_again_and_a_wrong_count_is_refused)
{
    int attempts = 0;
    // The first call throws and the second succeeds. The failure must not be remembered, or the
    // selection would stay unusable after a passing error.
    const heimdall_common::deferred_rows flaky(2, [&attempts] {
        if (++attempts == 1) {
            throw std::runtime_error("not yet");
        }
        return mapping::list(icm::vector<long>{3, 4});
    });
    EXPECT_THROW((void)flaky.get(), std::runtime_error);
    EXPECT_EQ(flaky.get().materialize(), (icm::vector<long>{3, 4}));
    EXPECT_EQ(attempts, 2);

    // Construction accepts the wrong count, because the list does not exist yet; the mismatch is
    // found when get() receives 2 rows for the promised 3.
    const heimdall_common::deferred_rows short_list(3, [] { return mapping::list(icm::vector<long>{1, 2}); });
    try {
        (void)short_list.get();
        FAIL() << "a list of 2 rows for 3 was accepted";
    } catch (const heimdall_common::exception& e) {
        EXPECT_STREQ(e.what(), "The selection lists 2 rows for 3.");
    }
}

// Readers on several threads meet an unlisted selection at once: it is
// listed by exactly one of them and every one reads the same rows.
TEST(deferred_rows, concurrent_first_reads_list_the_rows_once)
{
    constexpr int threads = 8;
    constexpr int rounds = 20;
    const auto c = scalar_column("c", hundreds(1000));
    // Each round makes a new unlisted selection, since the race can happen only once for each.
    // Round 3 picks rows 3, 10, 17 and so on, and expects 103, 110, 117.
    for (int round = 0; round < rounds; ++round) {
        std::atomic<int> calls = 0;
        std::vector<long> picked;
        values expected;
        for (long r = round; r < 1000; r += 7) {
            picked.push_back(r);
            expected.push_back(100 + r);
        }
        const auto column = heimdall_common::make_filtered_column(c, counted(picked, calls));
        std::atomic<int> ready = 0;
        std::vector<int> mismatches(threads, 0);
        std::vector<std::thread> readers;
        for (int t = 0; t < threads; ++t) {
            readers.emplace_back([&, t] {
                ++ready;
                // Holds the readers until all eight are running. Without this, an early thread
                // could finish the listing before the others start, and no race would be tested.
                while (ready < threads) {
                    std::this_thread::yield();
                }
                if (read_all(*column) != expected) {
                    // Each thread writes only its own element, so no lock is needed, and the
                    // results are checked after the joins.
                    ++mismatches[static_cast<std::size_t>(t)];
                }
            });
        }
        for (auto& r : readers) {
            r.join();
        }
        EXPECT_EQ(mismatches, std::vector<int>(threads, 0));
        EXPECT_EQ(calls, 1);
    }
}

} // namespace
