// The string block accessor over the block forms that need no loaded chunk:
// a list of arrays read in place, stacks and ranges of other arrays read from
// elements copied out once, and the refusals of string_at. Blocks over loaded
// chunks are read end to end by the Python text tests.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/stacked_list_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/values/exceptions.hpp"
#include "query_engine/scan/string_block_accessor.hpp"

namespace {

// The span need not end in a NUL, so the length is passed along; the copy then owns its bytes and
// compares with a literal in EXPECT_EQ.
std::string text(std::span<const std::uint8_t> bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Builds one array that holds all the values itself, unlike a dynamic array, whose rows are arrays
// of their own.
nd::array strings(std::initializer_list<const char*> values)
{
    nd::string_list list;
    for (const char* v : values) {
        list.push_back(v);
    }
    return nd::make_string_vector_array(std::move(list));
}

// Only nd::invalid_operation counts as a refusal; any other exception leaves the helper and fails
// the test. The message is compared by its end, so a general prefix before it does not matter.
void expect_refusal(const query_engine::string_block_accessor& accessor, std::uint64_t row, const char* message)
{
    try {
        static_cast<void>(accessor.string_at(row));
        // Reached only when string_at returned a value. The failure is not fatal, so the caller's
        // later checks still run.
        ADD_FAILURE() << "row " << row << " was not refused";
    } catch (const nd::invalid_operation& e) {
        EXPECT_TRUE(std::string_view(e.what()).ends_with(message)) << e.what();
    }
}

TEST(string_block_accessor, a_list_of_arrays_gives_each_element_exactly_and_refuses_nulls)
{
    // Rows 0 and 2 hold a short and a long text, row 1 a none value typed as str, row 3 a
    // default-constructed array. The last two are different objects but must be refused with the
    // same message.
    icm::vector<nd::array> rows;
    rows.push_back(nd::make_string_array("ab"));
    rows.push_back(nd::impl::make_none_array(0, nd::dtype::str));
    rows.push_back(nd::make_string_array("a text longer than any inline one"));
    rows.push_back(nd::array());
    const query_engine::string_block_accessor accessor(nd::impl::make_dynamic_array(std::move(rows)));
    ASSERT_TRUE(accessor.fast_path());
    EXPECT_FALSE(accessor.has_parts());
    EXPECT_EQ(text(accessor.string_at(0)), "ab");
    EXPECT_EQ(text(accessor.string_at(2)), "a text longer than any inline one");
    // The null value and a null element alike: a null row is never ''.
    expect_refusal(accessor, 1, "Null array");
    expect_refusal(accessor, 3, "Null array");
    expect_refusal(accessor, 4, "String array index is out of range.");
}

TEST(string_block_accessor, stacks_and_ranges_of_plain_arrays_are_read_from_copies)
{
    nd::impl::piece_list pieces;
    pieces.push_back(strings({"é1", "twelve bytes"}));
    pieces.push_back(strings({"thirteen byte", "✓"}));
    const auto stacked = nd::impl::make_dynamic_vstacked_list_array(nd::dtype::str, std::move(pieces), nullptr);
    // The bounds are half open: 1 to 3 leaves out "skipped", so row 0 of the range is element 1 of
    // its source.
    const auto ranged = nd::impl::make_range_array(strings({"skipped", "kept", "also kept"}), 1, 3);
    const struct {
        const char* name;
        nd::array block;
        std::vector<std::string> rows;
    } cases[] = {
        {"stack", stacked, {"é1", "twelve bytes", "thirteen byte", "✓"}},
        {"range", ranged, {"kept", "also kept"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const query_engine::string_block_accessor accessor(c.block);
        ASSERT_TRUE(accessor.fast_path());
        EXPECT_FALSE(accessor.has_parts());
        for (std::size_t r = 0; r < c.rows.size(); ++r) {
            EXPECT_EQ(text(accessor.string_at(r)), c.rows[r]);
        }
        // The row count is the first row past the end. For the range that is row 2, which still
        // exists in the three-element source, so the bound has to be the range's own.
        expect_refusal(accessor, c.rows.size(), "String array index is out of range.");
    }
}

TEST(string_block_accessor, a_null_block_or_a_plain_string_array_leaves_the_generic_path)
{
    EXPECT_FALSE(query_engine::string_block_accessor(nd::array()).fast_path());
    EXPECT_FALSE(query_engine::string_block_accessor(strings({"a", "b"})).fast_path());
}

} // namespace
