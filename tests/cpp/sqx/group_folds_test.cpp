/*
 * Checks that folding a column per group, which yields minimum, maximum, sum, mean and length in
 * one result, gives the expected numbers. Groups are described by one flat list of rows plus a
 * length per group. fold_groups reads one block and is held against literal values. group_of_rows
 * turns the same list into a group number per row, which fold_mapped_groups uses over a column cut
 * into parts, with fold_groups as its reference; fold_constant_groups is held in turn against
 * fold_mapped_groups. An empty optional means the input was declined, while a sum past its dtype
 * is marked per group in a result that otherwise stands.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_core/expr.hpp"
#include "sqx/flow/group_folds.hpp"

namespace {

using sqx::impl::fold_groups;
using sqx::impl::group_fold;

// Builds an array of shape {n}, so each row is one number. An empty vector gives shape {0}, which
// the case of rows with their own shapes uses as its second row.
template <typename T>
nd::array block_of(std::vector<T> values)
{
    const auto n = static_cast<std::int64_t>(values.size());
    return nd::impl::make_vector_array_with_shape(icm::vector<T>(values.begin(), values.end()), icm::shape{n});
}

// Copies the elements out so that results compare as plain vectors. T is the caller's choice and
// is not checked here; the tests look at dtype() separately where the result's dtype matters.
template <typename T>
std::vector<T> values_of(const nd::array& a)
{
    const auto typed = a.typed_data<T>();
    return {typed.begin(), typed.end()};
}

// Equal as bits, so that NaN matches NaN and -0.0 does not match 0.0.
template <typename T>
void expect_same(const std::vector<T>& got, const std::vector<T>& want)
{
    // Keeps the loop from indexing past the shorter vector. A failed ASSERT returns from this
    // helper only, so the calling test still goes on to its next check.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        if constexpr (std::is_floating_point_v<T>) {
            // NaN is unequal to itself, so == needs the extra branch. Both sides must be NaN for
            // it to hold: a NaN against a number fails.
            EXPECT_TRUE((std::isnan(got[i]) && std::isnan(want[i])) || got[i] == want[i])
                << got[i] << " vs " << want[i];
            // 0.0 == -0.0 is true, so the check above can't tell them apart. The sign is compared
            // for NaNs as well; their payload bits are not.
            EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i]));
        } else {
            EXPECT_EQ(got[i], want[i]);
        }
    }
}

constexpr float nan32 = std::numeric_limits<float>::quiet_NaN();

// One block, the groups over it, and the expected folds with one entry per group.
struct float_case {
    std::string name;
    std::vector<float> values;
    // The row number of values[0]. Entries of rows count from the same origin, so row r reads
    // values[r - first].
    std::int64_t first;
    // The rows of group 0, then those of group 1, and so on, in the order each group folds them.
    std::vector<long> rows;
    // How many entries of rows belong to each group. They add up to rows.size(), and a 0 stands
    // for an empty group.
    std::vector<std::int64_t> lengths;
    std::vector<float> amin, amax, sum;
    // Held as double because the mean comes back as float64 even for a float32 column.
    std::vector<double> avg;
};

TEST(group_folds, fold_every_group_in_its_rows_order_as_the_reductions_do)
{
    // The mean is 1/3 even where the float32 sum is 0, since in float64 1e8 + 1 - 1e8 keeps the 1.
    // The extremes behave as if the first value were replaced only when a comparison holds:
    // comparisons with NaN are false, so a leading NaN stays and a later one is passed over, and
    // -0.0 is not less than 0.0. With the block starting at row 10, row 12 reads values[2] = 9 and
    // rows 10 and 11 give 7 + 8 = 15.
    const std::vector<float_case> cases = {
        // 1e8 + 1 rounds back to 1e8 in float32: the order of the sum shows.
        {"ascending rows, one walk in row order",
         {1e8f, 1.0f, -1e8f, 2.0f},
         0,
         {0, 1, 2, 3},
         {3, 1},
         {-1e8f, 2.0f},
         {1e8f, 2.0f},
         {0.0f, 2.0f},
         {1.0 / 3.0, 2.0}},
        {"a group in another order walks its own list",
         {1e8f, 1.0f, -1e8f, 2.0f},
         0,
         {0, 2, 1, 3},
         {3, 1},
         {-1e8f, 2.0f},
         {1e8f, 2.0f},
         {1.0f, 2.0f},
         {1.0 / 3.0, 2.0}},
        {"interleaved ascending groups",
         {1e8f, 5.0f, 1.0f, 6.0f, -1e8f},
         0,
         {0, 2, 4, 1, 3},
         {3, 2},
         {-1e8f, 5.0f},
         {1e8f, 6.0f},
         {0.0f, 11.0f},
         {1.0 / 3.0, 5.5}},
        {"a NaN first stays the minimum and the maximum",
         {nan32, 1.0f, 0.5f},
         0,
         {0, 1, 2},
         {3},
         {nan32},
         {nan32},
         {nan32},
         {nan32}},
        {"a later NaN is never taken",
         {1.0f, nan32, 0.5f, 3.0f},
         0,
         {0, 1, 2, 3},
         {4},
         {0.5f},
         {3.0f},
         {nan32},
         {nan32}},
        {"0.0 first keeps its sign against -0.0", {0.0f, -0.0f}, 0, {0, 1}, {2}, {0.0f}, {0.0f}, {0.0f}, {0.0}},
        {"rows counted from the block's first row",
         {7.0f, 8.0f, 9.0f},
         10,
         {12, 10, 11},
         {1, 2},
         {9.0f, 7.0f},
         {9.0f, 8.0f},
         {9.0f, 15.0f},
         {9.0, 7.5}},
        {"a row in two groups",
         {1.0f, 2.0f, 4.0f},
         0,
         {0, 1, 1, 2},
         {2, 2},
         {1.0f, 2.0f},
         {2.0f, 4.0f},
         {3.0f, 6.0f},
         {1.5, 3.0}},
        {"an empty group folds to zero",
         {1.0f, 2.0f},
         0,
         {0, 1},
         {2, 0},
         {1.0f, 0.0f},
         {2.0f, 0.0f},
         {3.0f, 0.0f},
         {1.5, 0.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folds = fold_groups(block_of(c.values), c.first, c.rows, c.lengths);
        // The lines below dereference the optional, which is undefined when it is empty, so the
        // test has to stop here.
        ASSERT_TRUE(folds.has_value());
        EXPECT_EQ(folds->sum.dtype(), nd::dtype::float32);
        EXPECT_EQ(folds->avg.dtype(), nd::dtype::float64);
        expect_same(values_of<float>(folds->amin), c.amin);
        expect_same(values_of<float>(folds->amax), c.amax);
        expect_same(values_of<float>(folds->sum), c.sum);
        expect_same(values_of<double>(folds->avg), c.avg);
        // of() looks a fold up by its enum value; it has to agree with the member read directly.
        // The lengths come back as int64, equal to those passed in, an empty group's 0 included.
        expect_same(values_of<float>(folds->of(group_fold::sum)), c.sum);
        expect_same(values_of<std::int64_t>(folds->of(group_fold::length)), c.lengths);
    }
}

TEST(group_folds, integer_sums_past_their_dtype_are_left_to_the_general_path)
{
    // Group 0 sums to 127, group 1 to 200, past int8: its row is left to the
    // general path, which refuses it; the other folds stand.
    const std::vector<long> rows = {0, 1, 2, 3};
    const std::vector<std::int64_t> lengths = {2, 2};
    // With rows 0 to 3 and lengths {2, 2}, group 0 is 100 + 27 and group 1 is 100 + 100.
    const auto narrow = fold_groups(block_of<std::int8_t>({100, 27, 100, 100}), 0, rows, lengths);
    ASSERT_TRUE(narrow.has_value());
    EXPECT_EQ(narrow->sum.dtype(), nd::dtype::int8);
    // Only group 0's sum is read. 200 has no int8 value, so the test leaves open what is stored
    // for group 1.
    EXPECT_EQ(values_of<std::int8_t>(narrow->sum).front(), 127);
    // The arguments are a half-open range of groups: (0, 1) is group 0 alone, (1, 2) is group 1
    // alone. One sum past the dtype is enough to make the whole range (0, 2) false.
    EXPECT_TRUE(narrow->sums_fit(0, 1));
    EXPECT_FALSE(narrow->sums_fit(1, 2));
    EXPECT_FALSE(narrow->sums_fit(0, 2));
    expect_same(values_of<std::int8_t>(narrow->amin), {static_cast<std::int8_t>(27), static_cast<std::int8_t>(100)});
    // Means don't depend on the sum fitting: group 1's 200 / 2 is 100, although 200 is past int8.
    expect_same(values_of<double>(narrow->avg), {127.0 / 2, 100.0});

    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    const auto wide = fold_groups(block_of<std::uint64_t>({top, 0, 2, top}), 0, rows, lengths);
    ASSERT_TRUE(wide.has_value());
    // top + 0 fits; 2 + top is 2^64 + 1, past uint64.
    EXPECT_EQ(values_of<std::uint64_t>(wide->sum).front(), top);
    EXPECT_TRUE(wide->sums_fit(0, 1));
    EXPECT_FALSE(wide->sums_fit(1, 2));
    expect_same(values_of<std::uint64_t>(wide->amax), {top, top});
    // top is 2^64 - 1, which rounds to 2^64 as a double. Adding 2 to that changes nothing at this
    // magnitude, so both expected means are 2^63.
    expect_same(values_of<double>(wide->avg), {static_cast<double>(top) / 2, (2.0 + static_cast<double>(top)) / 2});

    // Sums that come back inside the dtype are values, whatever the partial
    // sums passed.
    const auto back = fold_groups(block_of<std::int8_t>({100, 100, -90, 0}), 0, rows, std::vector<std::int64_t>{4});
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->sums_fit(0, 1));
    EXPECT_EQ(values_of<std::int8_t>(back->sum).front(), 110);
}

TEST(group_folds, blocks_that_are_not_one_number_per_row_are_left_to_the_general_path)
{
    // Both rows in one group is a valid request for a block of two numbers, so a refusal below
    // comes from the block and not from the groups.
    const std::vector<long> rows = {0, 1};
    const std::vector<std::int64_t> lengths = {2};
    struct refused {
        std::string name;
        nd::array block;
    };
    // Each block breaks the rule of one number per row in its own way: bool is no number here,
    // shape {2, 2} has two per row, the dynamic array has rows of lengths 1 and 0, and the last
    // holds no value at all.
    const std::vector<refused> cases = {
        {"bool", nd::impl::make_vector_array(icm::vector<bool>{true, false})},
        {"two numbers per row",
         nd::impl::make_vector_array_with_shape(icm::vector<float>{1, 2, 3, 4}, icm::shape{2, 2})},
        {"rows of their own shapes",
         nd::impl::make_dynamic_array(icm::vector<nd::array>{block_of<float>({1.0f}), block_of<float>({})})},
        {"no value", nd::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(fold_groups(c.block, 0, rows, lengths).has_value());
    }
}

// group_fold_of maps an expression to the fold that can answer it, or to nullopt. A match needs
// one of the known functions over exactly one bare column.
TEST(group_folds, only_the_four_reductions_of_a_column_are_folded)
{
    using query_core::column_expr;
    using query_core::expr;
    using query_core::expr_vector;
    const expr x = column_expr{"x", ""};
    struct named {
        expr item;
        std::optional<group_fold> fold;
    };
    // AVG(x + x) and AVG(x, x) are refused for their arguments, PROD for its function. SHAPE(x)[0]
    // is the number of rows in the group, hence the length; index 1 and SHAPE without an index ask
    // for something a length can't answer.
    const std::vector<named> cases = {
        {query_core::make_function("AMIN", expr_vector{x}), group_fold::amin},
        {query_core::make_function("AMAX", expr_vector{x}), group_fold::amax},
        {query_core::make_function("SUM", expr_vector{x}), group_fold::sum},
        {query_core::make_function("AVG", expr_vector{x}), group_fold::avg},
        {query_core::make_function("PROD", expr_vector{x}), std::nullopt},
        {query_core::make_function("AVG", expr_vector{query_core::make_binary(query_core::binary_op::add, x, x)}),
         std::nullopt},
        {query_core::make_function("AVG", expr_vector{x, x}), std::nullopt},
        {x, std::nullopt},
        {query_core::make_index(query_core::make_function("SHAPE", expr_vector{x}), expr_vector{expr(std::int64_t{0})}),
         group_fold::length},
        {query_core::make_index(query_core::make_function("SHAPE", expr_vector{x}), expr_vector{expr(std::int64_t{1})}),
         std::nullopt},
        {query_core::make_function("SHAPE", expr_vector{x}), std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sqx::impl::group_fold_of(cases[i].item), cases[i].fold);
    }
}

} // namespace

namespace {

using sqx::impl::fold_mapped_groups;
using sqx::impl::group_of_rows;

// Values cut into parts after the given rows, each part its own array.
struct parted {
    // In row order, and next to each other: a part begins at the row where the one before it ends.
    std::vector<nd::array> parts;
    // The row number of each part's first value, one entry per part.
    std::vector<std::int64_t> starts;
};

// The cuts are ascending offsets into values, not row numbers. Five values with first 10 and cuts
// {2, 3} become the offsets [0, 2), [2, 3) and [3, 5), with starts 10, 12 and 13.
template <typename T>
parted cut(const std::vector<T>& values, std::int64_t first, const std::vector<std::size_t>& cuts)
{
    parted out;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    // The end of the values closes the last part, so no cuts at all still give one part holding
    // everything.
    ends.push_back(values.size());
    for (const auto end : ends) {
        out.parts.push_back(block_of(std::vector<T>(values.begin() + static_cast<std::ptrdiff_t>(from),
                                                    values.begin() + static_cast<std::ptrdiff_t>(end))));
        out.starts.push_back(first + static_cast<std::int64_t>(from));
        from = end;
    }
    return out;
}

// The first row of each group of a list of rows, group after group.
std::vector<long> first_rows(const std::vector<long>& rows, const std::vector<std::int64_t>& lengths)
{
    std::vector<long> firsts;
    std::size_t at = 0;
    for (const auto n : lengths) {
        // An empty group has no first row. Reading rows[at] for it would take the next group's
        // row, or run past the end when the empty group is last, so 0 fills its place.
        firsts.push_back(n > 0 ? rows[at] : 0);
        at += static_cast<std::size_t>(n);
    }
    return firsts;
}

TEST(group_folds, parts_walked_in_row_order_fold_as_one_block_does)
{
    // The same groups as the one-block cases, with the values cut into
    // parts at every place that matters: each group's first row in a later
    // part, a part with no grouped row, rows before and after the groups.
    struct parted_case {
        std::string name;
        std::vector<float> values;
        std::int64_t first;
        std::vector<long> rows;
        std::vector<std::int64_t> lengths;
        std::vector<std::size_t> cuts;
    };
    // In the case starting at row 10, rows 10 and 12 are in no group, and the cuts {2, 3} leave
    // row 12 alone in the middle part. Its value 100 would show up as group 0's maximum, which
    // should be 8, if ungrouped rows were folded.
    const std::vector<parted_case> cases = {
        {"one part", {1e8f, 1.0f, -1e8f, 2.0f}, 0, {0, 1, 2, 3}, {3, 1}, {}},
        {"a part per row", {1e8f, 1.0f, -1e8f, 2.0f}, 0, {0, 1, 2, 3}, {3, 1}, {1, 2, 3}},
        {"interleaved groups over two parts", {1e8f, 5.0f, 1.0f, 6.0f, -1e8f}, 0, {0, 2, 4, 1, 3}, {3, 2}, {2}},
        {"a NaN first in a later part", {1.0f, nan32, 0.5f, 3.0f}, 0, {0, 2, 1, 3}, {2, 2}, {1}},
        {"rows in no group between the groups' rows",
         {9.0f, 7.0f, 100.0f, 8.0f, -3.0f},
         10,
         {11, 13, 14},
         {2, 1},
         {2, 3}},
        {"a group that starts in the last part", {4.0f, 5.0f, 6.0f, nan32}, 0, {0, 1, 3}, {2, 1}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto span = static_cast<std::int64_t>(c.values.size());
        const auto map = group_of_rows(c.first, span, c.rows, c.lengths);
        // Besides checking for one entry per row of the span, this catches a refused row list, for
        // which the map comes back empty.
        ASSERT_EQ(map.size(), c.values.size());
        const auto parts = cut(c.values, c.first, c.cuts);
        const auto folded =
            fold_mapped_groups(parts.parts, parts.starts, c.first, map, c.lengths, first_rows(c.rows, c.lengths));
        // The reference is the one-block fold over the same uncut values, which the first test
        // pins to literal numbers.
        const auto whole = fold_groups(block_of(c.values), c.first, c.rows, c.lengths);
        ASSERT_TRUE(folded.has_value());
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(folded->sum.dtype(), nd::dtype::float32);
        EXPECT_EQ(folded->avg.dtype(), nd::dtype::float64);
        expect_same(values_of<float>(folded->amin), values_of<float>(whole->amin));
        expect_same(values_of<float>(folded->amax), values_of<float>(whole->amax));
        expect_same(values_of<float>(folded->sum), values_of<float>(whole->sum));
        expect_same(values_of<double>(folded->avg), values_of<double>(whole->avg));
        expect_same(values_of<std::int64_t>(folded->length), c.lengths);
    }
}

TEST(group_folds, parts_fold_sums_of_every_integer_width_and_mark_those_past_their_dtype)
{
    const std::vector<long> rows = {0, 2, 1, 3};
    const std::vector<std::int64_t> lengths = {2, 2};
    // Group 0 holds rows 0 and 2, group 1 rows 1 and 3, so the map is {0, 1, 0, 1}. Both groups
    // have rows in more than one part in the two cuts below.
    const auto map = group_of_rows(0, 4, rows, lengths);
    // Group 0: 100 + 100, past int8; group 1: -128 + 127.
    const auto narrow = cut<std::int8_t>({100, -128, 100, 127}, 0, {1, 3});
    const auto folded = fold_mapped_groups(narrow.parts, narrow.starts, 0, map, lengths, std::vector<long>{0, 1});
    ASSERT_TRUE(folded.has_value());
    EXPECT_EQ(folded->sum.dtype(), nd::dtype::int8);
    EXPECT_FALSE(folded->sums_fit(0, 1));
    EXPECT_TRUE(folded->sums_fit(1, 2));
    // Group 0's slot is left unread, as 200 doesn't fit int8. Its mean is still expected as 100
    // further down.
    EXPECT_EQ(values_of<std::int8_t>(folded->sum)[1], -1);
    expect_same(values_of<std::int8_t>(folded->amin), {static_cast<std::int8_t>(100), static_cast<std::int8_t>(-128)});
    expect_same(values_of<double>(folded->avg), {100.0, -0.5});

    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    // Group 0: top + 2, past uint64; group 1: 0 + top.
    const auto wide = cut<std::uint64_t>({top, 0, 2, top}, 0, {2});
    const auto wide_folds = fold_mapped_groups(wide.parts, wide.starts, 0, map, lengths, std::vector<long>{0, 1});
    ASSERT_TRUE(wide_folds.has_value());
    EXPECT_FALSE(wide_folds->sums_fit(0, 1));
    EXPECT_TRUE(wide_folds->sums_fit(1, 2));
    EXPECT_EQ(values_of<std::uint64_t>(wide_folds->sum)[1], top);
    expect_same(values_of<std::uint64_t>(wide_folds->amax), {top, top});
}

TEST(group_folds, parts_that_are_not_numbers_of_one_dtype_are_left_to_the_general_path)
{
    const std::vector<long> rows = {0, 1};
    const std::vector<std::int64_t> lengths = {2};
    const auto map = group_of_rows(0, 2, rows, lengths);
    struct refused {
        std::string name;
        std::vector<nd::array> parts;
    };
    // The map and lengths are valid for two rows, so it is the parts that cause each refusal.
    // float and double next to each other are refused although each alone would be a numeric part.
    const std::vector<refused> cases = {
        {"two dtypes", {block_of<float>({1.0f}), block_of<double>({2.0})}},
        {"bool", {nd::impl::make_vector_array(icm::vector<bool>{true, false})}},
        {"two numbers per row",
         {nd::impl::make_vector_array_with_shape(icm::vector<float>{1, 2, 3, 4}, icm::shape{2, 2})}},
        {"no value", {nd::array()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // There has to be one start per part. The only case with two parts has one row in each, so
        // its second part starts at row 1.
        std::vector<std::int64_t> starts = {0};
        if (c.parts.size() == 2) {
            starts.push_back(1);
        }
        EXPECT_FALSE(fold_mapped_groups(c.parts, starts, 0, map, lengths, std::vector<long>{0}).has_value());
    }
}

// The map can hold one group per row and carries no order within a group, so it stands in for a
// row list only if each group's rows ascend and no row repeats. Any other list gives an empty map.
// In the last check rows 5 to 8 are mapped, with row 6 in group 0 and row 8 in group 1.
TEST(group_folds, the_row_map_refuses_groups_whose_rows_do_not_ascend)
{
    EXPECT_TRUE(group_of_rows(0, 3, std::vector<long>{0, 2, 1}, std::vector<std::int64_t>{2, 1}).size() == 3);
    EXPECT_EQ(group_of_rows(0, 3, std::vector<long>{0, 2, 1}, std::vector<std::int64_t>{2, 1}),
              (std::vector<std::int32_t>{0, 1, 0}));
    // A group listing its rows out of order, and a row in two groups.
    EXPECT_TRUE(group_of_rows(0, 3, std::vector<long>{2, 0, 1}, std::vector<std::int64_t>{2, 1}).empty());
    EXPECT_TRUE(group_of_rows(0, 3, std::vector<long>{0, 1, 1}, std::vector<std::int64_t>{2, 1}).empty());
    // Rows outside every group map to -1.
    EXPECT_EQ(group_of_rows(5, 4, std::vector<long>{6, 8}, std::vector<std::int64_t>{1, 1}),
              (std::vector<std::int32_t>{-1, 0, -1, 1}));
}

} // namespace

namespace {

// Groups of equal values folded without a walk give what the walk gives:
// the sums and which of them pass the dtype, means over float64 sums that
// are not exact past 2^53.
template <typename T>
void expect_constant_folds_as_walked(const std::vector<T>& values, const std::vector<long>& rows,
                                     const std::vector<std::int64_t>& lengths, const std::vector<std::size_t>& cuts)
{
    // The caller must pass groups whose rows all hold the same value. fold_constant_groups gets no
    // row map, only the lengths and first rows, so it has no way to notice a differing value.
    const auto span = static_cast<std::int64_t>(values.size());
    const auto map = sqx::impl::group_of_rows(0, span, rows, lengths);
    ASSERT_EQ(map.size(), values.size());
    const auto parts = cut(values, 0, cuts);
    const auto firsts = first_rows(rows, lengths);
    const auto constant = sqx::impl::fold_constant_groups(parts.parts, parts.starts, lengths, firsts);
    const auto walked = sqx::impl::fold_mapped_groups(parts.parts, parts.starts, 0, map, lengths, firsts);
    ASSERT_TRUE(constant.has_value());
    ASSERT_TRUE(walked.has_value());
    EXPECT_EQ(constant->sum.dtype(), walked->sum.dtype());
    expect_same(values_of<T>(constant->amin), values_of<T>(walked->amin));
    expect_same(values_of<T>(constant->amax), values_of<T>(walked->amax));
    // This covers the stored sums of groups past the dtype too, so both ways must leave the same
    // value there, not just the same mark.
    expect_same(values_of<T>(constant->sum), values_of<T>(walked->sum));
    EXPECT_EQ(constant->sum_past_dtype, walked->sum_past_dtype);
    expect_same(values_of<double>(constant->avg), values_of<double>(walked->avg));
    expect_same(values_of<std::int64_t>(constant->length), lengths);
}

TEST(group_folds, groups_of_one_key_fold_without_a_walk_as_the_walk_does)
{
    {
        SCOPED_TRACE("int8 sums past the dtype");
        // The sums are 300, -256 and 7: one past each end of int8 and one inside it.
        expect_constant_folds_as_walked<std::int8_t>({100, -128, 100, -128, 100, 7}, {0, 2, 4, 1, 3, 5}, {3, 2, 1},
                                                     {2});
    }
    {
        SCOPED_TRACE("uint16 near the top");
        // Three times 65535 is 196605, past uint16, while the group of row 2 sums to 1.
        expect_constant_folds_as_walked<std::uint16_t>({65535, 65535, 1, 65535}, {0, 1, 3, 2}, {3, 1}, {1, 3});
    }
    {
        // 2^62 + 1 is not a float64: the mean's sum rounds at every step.
        SCOPED_TRACE("int64 past 2^53");
        constexpr std::int64_t big = (std::int64_t{1} << 62) + 1;
        // Three times 2^62 + 1 is past int64 as well, so this case checks the mark and the
        // rounding of the mean together. The group of -3 sums to -6.
        expect_constant_folds_as_walked<std::int64_t>({big, -3, big, big, -3}, {0, 2, 3, 1, 4}, {3, 2}, {3});
    }
    {
        SCOPED_TRACE("uint64 extremes");
        constexpr auto top = std::numeric_limits<std::uint64_t>::max();
        expect_constant_folds_as_walked<std::uint64_t>({top, 0, top, top, 0}, {0, 2, 3, 1, 4}, {3, 2}, {});
    }
    // Floats are walked: equal keys may still differ in sign or NaN payload.
    EXPECT_FALSE(sqx::impl::fold_constant_groups(std::vector<nd::array>{block_of<float>({1.0f})},
                                                 std::vector<std::int64_t>{0}, std::vector<std::int64_t>{1},
                                                 std::vector<long>{0})
                     .has_value());
}

} // namespace
