// Statistics computed on a datafile's first read instead of at its write:
// the record equals the one computed at the write, the values written give
// the counts a plain model gives, and first reads from several threads at
// once all see one record (run under ThreadSanitizer).
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "icm/vector.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "morvenic_core/statistics_computation.hpp"
#include "nd/kinds/text_block_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/type.hpp"

namespace {

using morvenic_core::column_statistics;
using morvenic_core::deferred_statistics;

nd::type scalar(nd::dtype d)
{
    return nd::type(nd::scalar_type(d));
}

// One column to run through both ways of computing statistics; the name only labels failures
// through SCOPED_TRACE.
struct statistics_case {
    const char* name;
    nd::array values;
    nd::type element_type;
};

// Builds the shared inputs afresh on each call. The generated columns have 5000 rows derived from
// the row index alone, so each run sees the same data.
std::vector<statistics_case> cases()
{
    icm::vector<std::int64_t> ints;
    icm::vector<float> floats;
    icm::vector<bool> flags;
    nd::text_block_builder texts;
    for (int i = 0; i < 5000; ++i) {
        // Values cycle through -10 to 26, so each of the 37 distinct values occurs 135 or 136
        // times.
        ints.push_back(i % 37 - 10);
        // Rows 0, 101, 202 and so on up to 4949 hold NaN, 50 in all; the others take one of
        // thirteen values from 0 to 12/7.
        floats.push_back(i % 101 == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(i % 13) / 7);
        flags.push_back(i % 3 == 0);
        // Missing is tested before empty, so a row divisible by both 17 and 5, such as 0 or 85, is
        // missing rather than empty.
        if (i % 17 == 0) {
            texts.push_missing();
        } else if (i % 5 == 0) {
            texts.push("");
        } else {
            texts.push("t" + std::to_string(i % 23));
        }
    }
    nd::text_block_builder invalid;
    invalid.push("ok");
    // The bytes 0xff and 0xfe never occur in UTF-8; the valid rows on both sides give the column a
    // repeated value as well.
    invalid.push("\xff\xfe");
    invalid.push("ok");
    return {
        {"int64", nd::impl::make_vector_array(std::move(ints)), scalar(nd::dtype::int64)},
        {"float32 with NaN", nd::impl::make_vector_array(std::move(floats)), scalar(nd::dtype::float32)},
        {"bool", nd::impl::make_vector_array(std::move(flags)), scalar(nd::dtype::boolean)},
        {"text with missing and empty rows", texts.finish(nd::dtype::str), scalar(nd::dtype::str)},
        {"text not UTF-8", invalid.finish(nd::dtype::str), scalar(nd::dtype::str)},
    };
}

TEST(deferred_statistics, the_first_read_gives_the_record_the_write_computes)
{
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const column_statistics at_write = morvenic_core::compute_column_statistics(c.values, c.element_type);
        const deferred_statistics deferred(c.values, c.element_type);
        EXPECT_EQ(deferred.get(), at_write);
        // Later reads give the same record, the values being released.
        EXPECT_EQ(deferred.get(), at_write);
    }
}

TEST(deferred_statistics, counts_follow_the_values_written)
{
    icm::vector<std::int64_t> values{5, 7, 5, -2, 5, 7};
    const deferred_statistics deferred(nd::impl::make_vector_array(std::move(values)), scalar(nd::dtype::int64));
    // The reference points into deferred, which has to outlive it.
    const column_statistics& s = deferred.get();
    EXPECT_EQ(s.row_count, 6u);
    EXPECT_EQ(s.null_count, 0u);
    // Six values of 8 bytes each.
    EXPECT_EQ(s.total_bytes, 48u);
    EXPECT_EQ(s.min_value, -2.0);
    EXPECT_EQ(s.max_value, 7.0);
    EXPECT_EQ(s.sum_value, 27.0);
    ASSERT_EQ(s.most_common_vals.size(), 3u);
    // Entries come by falling count: 5 occurs three times, 7 twice and -2 once.
    EXPECT_EQ(s.most_common_vals[0], (morvenic_core::most_common_value{std::int64_t{5}, 3}));
    EXPECT_EQ(s.most_common_vals[1], (morvenic_core::most_common_value{std::int64_t{7}, 2}));
    EXPECT_EQ(s.most_common_vals[2], (morvenic_core::most_common_value{std::int64_t{-2}, 1}));

    nd::text_block_builder texts;
    for (const char* t : {"a", "", "a", "bc"}) {
        texts.push(t);
    }
    texts.push_missing();
    const deferred_statistics text_deferred(texts.finish(nd::dtype::str), scalar(nd::dtype::str));
    const column_statistics& t = text_deferred.get();
    // The missing row counts as a row too: four texts plus one missing.
    EXPECT_EQ(t.row_count, 5u);
    EXPECT_EQ(t.null_count, 1u);
    // 1 + 0 + 1 + 2 bytes; the empty and the missing row add nothing.
    EXPECT_EQ(t.total_bytes, 4u);
    ASSERT_FALSE(t.most_common_vals.empty());
    // Only the first entry is checked, as the empty text and "bc" tie at one occurrence each.
    EXPECT_EQ(t.most_common_vals[0], (morvenic_core::most_common_value{std::string("a"), 2}));
    ASSERT_EQ(t.hll_sketch.size(), 128u);
    // The empty text raises register 0 to its highest rank.
    EXPECT_EQ(static_cast<std::uint8_t>(t.hll_sketch[0]), 58);
}

TEST(deferred_statistics, concurrent_first_reads_compute_one_record)
{
    const auto all = cases();
    constexpr int threads = 8;
    // Forty rounds take each of the five cases eight times, with a new deferred_statistics per
    // round because only its first read can race.
    for (int round = 0; round < 40; ++round) {
        const auto& c = all[static_cast<std::size_t>(round) % all.size()];
        SCOPED_TRACE(c.name);
        const column_statistics expected = morvenic_core::compute_column_statistics(c.values, c.element_type);
        const auto file = std::make_shared<const deferred_statistics>(c.values, c.element_type);
        // Start gate: each thread counts itself in, then spins until the count reaches 0, so that
        // the calls to get() overlap as much as possible.
        std::atomic<int> waiting{threads};
        // Sized before the threads start; thread k writes only slot k, so the vectors need no
        // lock.
        std::vector<column_statistics> seen(threads);
        std::vector<const column_statistics*> where(threads);
        std::vector<std::thread> readers;
        for (int k = 0; k < threads; ++k) {
            // k is captured by value because the loop changes it while threads run; the rest may
            // be captured by reference since all threads are joined within the round.
            readers.emplace_back([&, k] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                }
                where[k] = &file->get();
                // Copying the whole record in the thread makes ThreadSanitizer check its contents
                // too, not just the pointer.
                seen[k] = *where[k];
            });
        }
        for (auto& reader : readers) {
            reader.join();
        }
        for (int k = 0; k < threads; ++k) {
            EXPECT_EQ(seen[k], expected) << k;
            // Equal addresses show that the threads share one record, which equal values alone
            // would not.
            EXPECT_EQ(where[k], where[0]) << k;
        }
    }
}

} // namespace
