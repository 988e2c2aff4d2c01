/*
 * Checks that copying a batch carries over its offset and column order while the column values
 * stay in one shared buffer, and that the copy's list of columns can then change without touching
 * the original.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "icm/vector.hpp"
#include "morvenic_core/batch.hpp"
#include "nd/kinds/vector_array.hpp"

namespace {

// Consecutive values from first: (100, 8) gives 100 to 107 and (0, 8) gives 0 to 7. The two
// columns have no value in common, so swapped columns would show.
nd::array int_column(std::int64_t first, std::int64_t count)
{
    icm::vector<std::int64_t> values;
    for (std::int64_t i = 0; i < count; ++i) {
        values.push_back(first + i);
    }
    return nd::impl::make_vector_array(std::move(values));
}

TEST(batch, copy_shares_column_values_and_keeps_order)
{
    morvenic_core::batch original;
    original.offset = 40;
    original.columns.push_back({"labels", int_column(100, 8)});
    original.columns.push_back({"ids", int_column(0, 8)});

    const morvenic_core::batch copy = original;

    ASSERT_EQ(copy.columns.size(), 2u);
    EXPECT_EQ(copy.offset, 40);
    EXPECT_EQ(copy.columns[0].name, "labels");
    EXPECT_EQ(copy.columns[1].name, "ids");
    for (std::size_t c = 0; c < copy.columns.size(); ++c) {
        const nd::array& copied = copy.columns[c].data;
        const nd::array& source = original.columns[c].data;
        // The values themselves are not duplicated.
        EXPECT_EQ(copied.data().data(), source.data().data());
        ASSERT_EQ(copied.size(), source.size());
        for (std::uint64_t i = 0; i < copied.size(); ++i) {
            EXPECT_EQ(copied.value<std::int64_t>(i), source.value<std::int64_t>(i));
        }
    }

    // Changing the copy's list of columns leaves the original's alone.
    morvenic_core::batch changed = copy;
    // Removes "ids", which leaves "labels" at index 0 to be renamed.
    changed.columns.pop_back();
    changed.columns[0].name = "renamed";
    EXPECT_EQ(original.columns.size(), 2u);
    EXPECT_EQ(original.columns[0].name, "labels");
}

} // namespace
