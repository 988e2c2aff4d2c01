/*
 * Tests a two-step aggregation: merge_statistics folds column records one at a time into a
 * statistics_accumulator, and derive_statistics turns the accumulated state into fractions, an
 * average width, common values and a distinct estimate. The accumulator carries everything between
 * the calls, so the order of merging can show in the result, as when two values share a key and
 * the first one is kept. Expected numbers are worked out by hand from small records.
 */
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/container/statistics_aggregation.hpp"

namespace {

using morvenic::impl::derive_statistics;
using morvenic::impl::merge_statistics;
using morvenic::impl::statistics_accumulator;
using morvenic_core::column_statistics;
using morvenic_core::most_common_value;

// Leaves bounds, common values and sketch at their defaults, so each test sets just the parts it
// is about.
column_statistics counts(std::uint64_t nulls, std::uint64_t bytes, std::uint64_t rows)
{
    column_statistics record;
    record.null_count = nulls;
    record.total_bytes = bytes;
    record.row_count = rows;
    return record;
}

most_common_value entry(most_common_value::value_type value, std::uint64_t count)
{
    return {std::move(value), count};
}

// A sketch whose estimate is known: `zeros` registers at 0, the rest at 1.
std::string sketch_with_zeros(std::size_t zeros)
{
    // One byte per register. zeros must not exceed hll_registers, because the loop writes by index
    // without a check.
    std::string sketch(morvenic::impl::hll_registers, '\1');
    for (std::size_t j = 0; j < zeros; ++j) {
        sketch[j] = '\0';
    }
    return sketch;
}

TEST(statistics_aggregation, most_common_keys_by_alternative)
{
    struct row {
        most_common_value::value_type value;
        std::string key;
    };
    // The leading letter keeps values of different types apart even if their digits match. Doubles
    // carry six decimals, which decides when two of them count as the same value.
    const std::vector<row> rows = {
        {std::int64_t{-3}, "i-3"},    {std::uint64_t{7}, "u7"}, {1.5, "d1.500000"},
        {std::string("abc"), "sabc"}, {true, "btrue"},          {false, "bfalse"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(morvenic::impl::most_common_key(r.value), r.key);
    }
}

TEST(statistics_aggregation, counts_bounds_and_width_add_up)
{
    statistics_accumulator merged;
    // Each record leaves one bound unset: the minimum comes from the first alone and the maximum
    // from the second alone, so an absent bound must not erase a known one. The null fraction is 2
    // / 10.
    auto first = counts(2, 600, 6);
    first.min_value = 3.0;
    auto second = counts(0, 400, 4);
    second.max_value = 9.0;
    merge_statistics(merged, first);
    merge_statistics(merged, second);
    const auto result = derive_statistics(merged, "x");
    EXPECT_EQ(result.column_name, "x");
    EXPECT_EQ(result.total_rows, 10u);
    EXPECT_DOUBLE_EQ(result.null_frac, 0.2);
    // 1000 bytes over the 8 non-null rows.
    EXPECT_EQ(result.avg_width, 125);
    EXPECT_EQ(result.min_value, 3.0);
    EXPECT_EQ(result.max_value, 9.0);
    // Neither record has a sketch, which gives a distinct count of 0.
    EXPECT_EQ(result.n_distinct, 0.0);
}

TEST(statistics_aggregation, one_list_is_kept_whole_two_are_merged_and_cut)
{
    statistics_accumulator single;
    auto record = counts(0, 100, 100);
    // Value v occurs v + 1 times, so counts ascend. A list left in its own order starts with 0,
    // while one sorted by count would start with 24.
    for (std::int64_t v = 0; v < 25; ++v) {
        record.most_common_vals.push_back(entry(v, static_cast<std::uint64_t>(v + 1)));
    }
    merge_statistics(single, record);
    const auto kept = derive_statistics(single, "c");
    ASSERT_EQ(kept.most_common_vals.size(), 25u);
    EXPECT_EQ(kept.most_common_vals.front(), most_common_value::value_type(std::int64_t{0}));
    // Value 0 occurs once in 100 rows. The limit on merged lists does not apply here, so all 25
    // entries remain.
    EXPECT_DOUBLE_EQ(kept.most_common_freqs.front(), 0.01);

    statistics_accumulator pair;
    merge_statistics(pair, record);
    auto other = counts(0, 100, 100);
    other.most_common_vals.push_back(entry(std::int64_t{0}, 100));
    merge_statistics(pair, other);
    const auto merged = derive_statistics(pair, "c");
    ASSERT_EQ(merged.most_common_vals.size(), morvenic::impl::merged_most_common_limit);
    // 1 + 100 occurrences put value 0 first; the rest follow by count.
    EXPECT_EQ(merged.most_common_vals[0], most_common_value::value_type(std::int64_t{0}));
    EXPECT_DOUBLE_EQ(merged.most_common_freqs[0], 101.0 / 200.0);
    // Value 24 has the next highest count, 25, which shows that the merged list is sorted before
    // it is cut.
    EXPECT_EQ(merged.most_common_vals[1], most_common_value::value_type(std::int64_t{24}));
}

TEST(statistics_aggregation, doubles_printing_alike_merge_into_the_first)
{
    statistics_accumulator merged;
    auto a = counts(0, 8, 4);
    // Both doubles print as 1.000000 and so share a key. Their counts add to 2 + 3 = 5 over 8
    // rows, and the value merged first represents them.
    a.most_common_vals.push_back(entry(1.0000001, 2));
    auto b = counts(0, 8, 4);
    b.most_common_vals.push_back(entry(1.0000004, 3));
    merge_statistics(merged, a);
    merge_statistics(merged, b);
    const auto result = derive_statistics(merged, "f");
    ASSERT_EQ(result.most_common_vals.size(), 1u);
    EXPECT_EQ(result.most_common_vals[0], most_common_value::value_type(1.0000001));
    EXPECT_DOUBLE_EQ(result.most_common_freqs[0], 5.0 / 8.0);
}

TEST(statistics_aggregation, distinct_estimate_by_sketch_and_row_total)
{
    struct row {
        const char* name;
        std::string sketch;
        std::uint64_t rows;
        double expected;
    };
    // With all registers 1 the raw estimate is 2 * 11718.99 / 128 = 183.1;
    // with 64 registers at 0 the small-range form gives 128 ln 2 = 88.7.
    const double full = 2.0 * 11718.991761634348 / 128.0;
    const double small = 128.0 * std::log(2.0);
    // The first two rows differ only in row total: 183.1 / 1000 is about 0.18 and becomes a
    // negative fraction, while 183.1 / 10000 is about 0.018 and stays a count. In the third, 88.7
    // / 500 is also about 0.18, but the estimate is not over 100. A sketch of the wrong length
    // acts as 128 empty registers, giving 128 ln(128 / 128) = 0.
    const std::vector<row> rows = {
        {"high ratio becomes a negative fraction", sketch_with_zeros(0), 1000, -full / 1000.0},
        {"low ratio stays a count", sketch_with_zeros(0), 10000, full},
        {"estimate not over 100 stays a count", sketch_with_zeros(64), 500, small},
        {"no rows gives the raw estimate", sketch_with_zeros(0), 0, full},
        {"short sketch counts as empty registers", std::string(10, '\5'), 100, 0.0},
        {"long sketch counts as empty registers", std::string(200, '\5'), 100, 0.0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        statistics_accumulator merged;
        auto record = counts(0, r.rows, r.rows);
        record.hll_sketch = r.sketch;
        merge_statistics(merged, record);
        EXPECT_NEAR(derive_statistics(merged, "d").n_distinct, r.expected, 1e-9);
    }
}

TEST(statistics_aggregation, sketches_merge_by_register_maximum)
{
    statistics_accumulator merged;
    auto a = counts(0, 1, 1);
    // Starting from all zeros, register 0 is set in both sketches with the larger value first, so
    // neither the last value nor the sum 4 would pass. Register 5 is set only in the second and
    // register 6 in neither.
    a.hll_sketch = sketch_with_zeros(128);
    a.hll_sketch[0] = '\3';
    auto b = counts(0, 1, 1);
    b.hll_sketch = sketch_with_zeros(128);
    b.hll_sketch[0] = '\1';
    b.hll_sketch[5] = '\2';
    merge_statistics(merged, a);
    merge_statistics(merged, b);
    ASSERT_EQ(merged.hll_sketch.size(), 128u);
    EXPECT_EQ(merged.hll_sketch[0], '\3');
    EXPECT_EQ(merged.hll_sketch[5], '\2');
    EXPECT_EQ(merged.hll_sketch[6], '\0');
}

} // namespace
