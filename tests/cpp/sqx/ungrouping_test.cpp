/*
 * Checks sqx::impl::apply_ungrouping, which applies a statement's ungroup argument to the datasets
 * of a table. A split turns each element of a group into its own row and appends a frame_number
 * column, while a count or a list of lengths keeps only the group columns and cuts their groups
 * into smaller ones. The inputs are group columns made from a flat source column and a list of
 * group lengths. Split results are checked by reading values row by row, recut results by
 * comparing the new lengths and the size of the source.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "heimdall_common/exceptions.hpp"
#include "heimdall_common/group_column.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/flow/ungrouping.hpp"
#include "sqx/memory_column.hpp"

namespace {

using lengths_t = std::vector<std::int64_t>;

// A column whose row r holds `first` + r.
std::shared_ptr<heimdall::column_view> counting_column(const std::string& name, std::int64_t rows, std::int64_t first)
{
    std::vector<std::int64_t> values;
    for (std::int64_t r = 0; r < rows; ++r) {
        values.push_back(first + r);
    }
    return std::make_shared<test_columns::memory_column>(
        name, nd::impl::make_vector_array(std::move(values)),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})));
}

std::int64_t total(const lengths_t& lengths)
{
    std::int64_t sum = 0;
    for (auto l : lengths) {
        sum += l;
    }
    return sum;
}

// A grouped view: a sequence column and a spatial column over the same
// groups, and a plain column of one value per group.
sqx::table grouped(const lengths_t& lengths)
{
    // The sequence and spatial columns need one source row per element, the label column one row
    // per group. For {2, 3} that is seq 0 to 4, img 1000 to 1004 and label 100, 101; the separate
    // starting values show which column a value came from.
    const auto rows = total(lengths);
    sqx::table t;
    t.datasets["g"] =
        std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{
            heimdall_common::make_sequence_column(counting_column("seq", rows, 0), lengths),
            counting_column("label", static_cast<std::int64_t>(lengths.size()), 100),
            heimdall_common::make_spatial_column(counting_column("img", rows, 1000), lengths)});
    return t;
}

query_core::statement ungrouped_by(query_core::ungroup_spec ungroup)
{
    query_core::statement s;
    s.ungroup = std::move(ungroup);
    return s;
}

// Waits for each row before requesting the next, so the values come back in row order. Only
// element 0 is taken, so this suits columns with one integer per row; a column of size 0 gives an
// empty list.
std::vector<std::int64_t> read_all(const heimdall::column_view& column)
{
    std::vector<std::int64_t> values;
    for (std::int64_t r = 0; r < column.size(); ++r) {
        values.push_back(async::to_std_future(const_cast<heimdall::column_view&>(column).request_sample(r, {}))
                             .get()
                             .value<std::int64_t>(0));
    }
    return values;
}

// The local pointer is released on return, so the reference is valid only while the view itself
// keeps the column alive. A column of another kind makes the cast throw std::bad_cast.
const heimdall_common::impl::group_column& group_at(const heimdall::dataset_view& view, std::int32_t c)
{
    const auto column = view.get_column_view(c);
    return dynamic_cast<const heimdall_common::impl::group_column&>(*column);
}

TEST(apply_ungrouping, split_expands_groups_with_frame_numbers)
{
    const auto out = sqx::impl::apply_ungrouping(ungrouped_by(query_core::ungroup_split{}), grouped({2, 3}));
    const auto& view = *out.datasets.at("g");
    ASSERT_EQ(view.columns_count(), 4);
    EXPECT_EQ(read_all(*view.get_column_view(0)), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    // The plain column repeats its value for every element of the group: 100 twice, then 101 three
    // times.
    EXPECT_EQ(read_all(*view.get_column_view(1)), (std::vector<std::int64_t>{100, 100, 101, 101, 101}));
    EXPECT_EQ(read_all(*view.get_column_view(2)), (std::vector<std::int64_t>{1000, 1001, 1002, 1003, 1004}));
    EXPECT_EQ(view.get_column_view(3)->name(), "frame_number");
    // Numbering restarts at 0 with each group.
    EXPECT_EQ(read_all(*view.get_column_view(3)), (std::vector<std::int64_t>{0, 1, 0, 1, 2}));
}

TEST(apply_ungrouping, split_of_a_view_without_groups_has_no_rows)
{
    sqx::table t;
    t.datasets["p"] = std::make_shared<test_columns::memory_dataset>(
        std::vector<std::shared_ptr<heimdall::column_view>>{counting_column("x", 3, 0)});
    const auto out = sqx::impl::apply_ungrouping(ungrouped_by(query_core::ungroup_split{}), t);
    const auto& view = *out.datasets.at("p");
    // The column x and one added column are still there although no row is left, so the result
    // keeps its columns even when there is no group to expand.
    ASSERT_EQ(view.columns_count(), 2);
    EXPECT_EQ(view.get_column_view(0)->size(), 0);
    EXPECT_EQ(view.get_column_view(1)->size(), 0);
}

TEST(apply_ungrouping, recuts_groups_by_count_or_lengths)
{
    struct case_type {
        const char* name;
        query_core::ungroup_spec ungroup;
        lengths_t groups;
        lengths_t pieces;
    };
    // A count n gives each piece the group's length divided by n, rounded down, and the last piece
    // takes the remainder: 10 by 3 is 3, 3, 4, and 2 by 3 is 0, 0, 2. Lengths are used in order
    // and shortened to what is left, so {2, 3} over 4 gives 2, 2; rows beyond the list form one
    // more piece, which is absent on an exact fit. The list starts afresh for each group: {3} over
    // groups of 2 and 5 gives 2, then 3, 2.
    const std::vector<case_type> cases = {
        {"three pieces of ten", std::int64_t{3}, {10}, {3, 3, 4}},
        {"three pieces of two", std::int64_t{3}, {2}, {0, 0, 2}},
        {"pieces of every group", std::int64_t{2}, {5, 4}, {2, 3, 2, 2}},
        {"lengths shorter than the group", lengths_t{2, 3}, {4}, {2, 2}},
        {"lengths that fit exactly", lengths_t{2, 2}, {4}, {2, 2}},
        {"the rest in the last piece", lengths_t{1}, {4}, {1, 3}},
        {"zero lengths", lengths_t{0, 2}, {3}, {0, 2, 1}},
        {"lengths per group", lengths_t{3}, {2, 5}, {2, 3, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = sqx::impl::apply_ungrouping(ungrouped_by(c.ungroup), grouped(c.groups));
        const auto& view = *out.datasets.at("g");
        // Only the group columns are kept, each of its own kind.
        ASSERT_EQ(view.columns_count(), 2);
        EXPECT_TRUE(view.get_column_view(0)->is_sequence());
        EXPECT_FALSE(view.get_column_view(1)->is_sequence());
        EXPECT_EQ(group_at(view, 0).lengths(), c.pieces);
        EXPECT_EQ(group_at(view, 1).lengths(), c.pieces);
        // Recutting changes the lengths and leaves the flat source at its full size.
        EXPECT_EQ(group_at(view, 0).source()->size(), total(c.groups));
    }
}

TEST(apply_ungrouping, a_count_of_one_or_a_view_without_columns_comes_back_unchanged)
{
    const auto source = grouped({3});
    const auto same = sqx::impl::apply_ungrouping(ungrouped_by(std::int64_t{1}), source);
    // Pointers are compared, so the very same dataset object must come back, not an equal copy.
    EXPECT_EQ(same.datasets.at("g"), source.datasets.at("g"));
    sqx::table empty;
    empty.datasets["e"] =
        std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{});
    // A view with no columns passes through for both forms, unlike a view that has columns but no
    // groups, which is refused.
    for (const query_core::ungroup_spec& ungroup :
         {query_core::ungroup_spec(std::int64_t{4}), query_core::ungroup_spec(lengths_t{2})}) {
        const auto out = sqx::impl::apply_ungrouping(ungrouped_by(ungroup), empty);
        EXPECT_EQ(out.datasets.at("e"), empty.datasets.at("e"));
    }
}

TEST(apply_ungrouping, refuses_bad_arguments_and_views_without_groups)
{
    sqx::table plain;
    plain.datasets["p"] = std::make_shared<test_columns::memory_dataset>(
        std::vector<std::shared_ptr<heimdall::column_view>>{counting_column("x", 3, 0)});
    struct case_type {
        const char* name;
        query_core::ungroup_spec ungroup;
        sqx::table source;
        std::string message;
    };
    // The argument errors use a properly grouped source and the last two cases use valid
    // arguments, so each case has a single reason to fail.
    const std::vector<case_type> cases = {
        {"a zero count", std::int64_t{0}, grouped({3}), "Split should be positive number."},
        {"a negative count", std::int64_t{-2}, grouped({3}), "Split should be positive number."},
        {"no lengths", lengths_t{}, grouped({3}), "Lengths array should not be empty."},
        {"a negative length", lengths_t{2, -1}, grouped({3}), "Lengths array should not contain negative numbers."},
        {"a count over a view without groups", std::int64_t{2}, plain, "The source dataset is not a group."},
        {"lengths over a view without groups", lengths_t{2}, plain, "The source dataset is not a group."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)sqx::impl::apply_ungrouping(ungrouped_by(c.ungroup), c.source);
            // Reached only if nothing was thrown; without it a call that wrongly succeeds would
            // pass.
            ADD_FAILURE() << "no error";
        } catch (const heimdall_common::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(apply_ungrouping, groups_beyond_32_bits_are_cut_exactly)
{
    // The lengths alone are read: a group of 2^32 + 5 rows over a column
    // that claims that many rows.
    const std::int64_t big = (std::int64_t{1} << 32) + 5;
    // Stores one value but reports rows_ as its size, so the source matches the group's length
    // without allocating 2^32 + 5 values.
    class long_column final : public test_columns::memory_column {
    public:
        explicit long_column(std::int64_t rows)
            : memory_column("big", nd::impl::make_vector_array(std::vector<std::int64_t>{0}),
                            morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})))
            , rows_(rows)
        {
        }
        std::int64_t size() const override { return rows_; }

    private:
        std::int64_t rows_;
    };
    sqx::table t;
    t.datasets["g"] =
        std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{
            heimdall_common::make_sequence_column(std::make_shared<long_column>(big), lengths_t{big})});
    // 2^31 is one more than a signed 32-bit integer holds, and the group's length cut to 32 bits
    // would be 5, so any narrowing shows in the result. The piece left over is 4294967301 -
    // 2147483648 - 3 = 2147483650.
    const auto by_lengths = sqx::impl::apply_ungrouping(ungrouped_by(lengths_t{std::int64_t{1} << 31, 3}), t);
    EXPECT_EQ(group_at(*by_lengths.datasets.at("g"), 0).lengths(),
              (lengths_t{std::int64_t{1} << 31, 3, big - (std::int64_t{1} << 31) - 3}));
    const auto by_count = sqx::impl::apply_ungrouping(ungrouped_by(std::int64_t{2}), t);
    // The length is odd, so the halves differ by one: 2147483650 and 2147483651.
    EXPECT_EQ(group_at(*by_count.datasets.at("g"), 0).lengths(), (lengths_t{big / 2, big - big / 2}));
}

} // namespace
