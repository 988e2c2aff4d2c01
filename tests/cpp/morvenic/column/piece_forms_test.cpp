/*
 * Checks how a column's rows are prepared for writing. One part looks at how same_dimension_runs
 * cuts a list of rows into ranges, depending on column type, datafile format and the number of
 * dimensions of each row. The other passes rows through stored_rows and checks the dtype, content
 * and nulls of what comes back. The helpers build small masks, file contents and lists of rows for
 * both.
 */
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "morvenic/column/piece_forms.hpp"
#include "morvenic_core/conversion/value_conversion.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "morvenic_core/types/records.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/eval.hpp"

namespace {

using runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
namespace cc = morvenic_core::compression;

nd::array mask(icm::shape shape)
{
    // Read in its own statement because the shape is moved in the call below, where the order of
    // evaluating arguments is not fixed.
    const auto elements = static_cast<std::size_t>(shape.volume());
    return nd::impl::make_vector_array_with_shape<std::uint8_t>(icm::vector<std::uint8_t>(elements, 1),
                                                                std::move(shape));
}

nd::array none_mask()
{
    return nd::impl::make_none_array(3, nd::dtype::uint8);
}

// Collects the rows in a dynamic array, which lets them differ in shape and dtype. The vector is
// taken by value, so moving its elements out leaves the caller's case table untouched.
nd::array rows_of(std::vector<nd::array> rows)
{
    icm::vector<nd::array> list;
    for (auto& r : rows) {
        list.push_back(std::move(r));
    }
    return nd::impl::make_dynamic_array(std::move(list));
}

// The same characters can be labelled bytes or uint8, so a test can tell a change of dtype from a
// change of content.
nd::array file_bytes(const std::string& text, nd::dtype dtype)
{
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return nd::make_buffer_array(base::read_buffer::adopt(std::move(bytes)), dtype);
}

// Copies the evaluated bytes into a string, as the evaluated array ends with this function.
std::string text_of(const nd::array& a)
{
    const auto e = nd::eval(a);
    const auto d = e.data();
    return {d.begin(), d.end()};
}

morvenic_core::type segment_mask(std::uint8_t sample_compression, std::uint8_t chunk_compression)
{
    return morvenic_core::segment_mask_type{nd::type(nd::dtype::uint8, 3), sample_compression, chunk_compression};
}

// Runs are half-open row ranges that together cover the list. Dimensions 2, missing, 3, 3, 2 give
// [0, 2), [2, 4) and [4, 5): the missing row stays with the one before it, and {2, 3, 1} and {1,
// 1, 1} share a run because the count of dimensions matters, not their lengths.
TEST(piece_forms, mask_rows_in_chunks_start_a_datafile_where_their_dimensions_change)
{
    const morvenic_core::datafile_format chunks =
        morvenic_core::chunk_datafile_format{nd::type(nd::dtype::uint8, 3), cc::null, cc::lz4, false};
    const morvenic_core::datafile_format plain = morvenic_core::chunk_datafile_format_v2{nd::type(nd::dtype::uint8, 3)};
    const auto lz4 = segment_mask(cc::lz4, cc::null);
    struct run_case {
        std::string name;
        std::vector<nd::array> rows;
        morvenic_core::type column;
        morvenic_core::datafile_format format;
        runs expected;
    };
    // Leading missing rows join the first mask after them. Serialised arrays and a column that is
    // not a mask keep 2-D and 3-D rows in one run, and an empty list still gives the single run
    // [0, 0) rather than no run.
    const std::vector<run_case> cases = {
        {"one number of dimensions", {mask({2, 3, 1}), mask({4, 1, 2})}, lz4, chunks, {{0, 2}}},
        // A missing value stays in the run it falls in.
        {"2-D, missing, 3-D, 3-D, 2-D",
         {mask({2, 3}), none_mask(), mask({2, 3, 1}), mask({1, 1, 1}), mask({5, 5})},
         lz4,
         chunks,
         {{0, 2}, {2, 4}, {4, 5}}},
        {"missing values first", {none_mask(), mask({2, 3}), mask({2, 3, 1})}, lz4, chunks, {{0, 2}, {2, 3}}},
        // A datafile of serialised arrays keeps every row's own shape.
        {"serialised arrays", {mask({2, 3}), mask({2, 3, 1})}, segment_mask(cc::null, cc::null), plain, {{0, 2}}},
        {"not a mask",
         {mask({2, 3}), mask({2, 3, 1})},
         morvenic_core::type::make_generic(nd::type(nd::dtype::uint8, icm::shape::dynamic())),
         chunks,
         {{0, 2}}},
        {"no rows", {}, lz4, chunks, {{0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(morvenic::impl::same_dimension_runs(c.column, c.format, rows_of(c.rows)), c.expected);
    }
}

TEST(piece_forms, converted_mesh_dictionaries_are_written_as_bytes_beside_mesh_files)
{
    const morvenic_core::type mesh = morvenic_core::mesh_type{};
    // The three rows differ in how they arrive: bytes already, uint8, and null. The mesh column
    // must turn the second into bytes and leave the others as they were.
    const auto stored = morvenic::impl::stored_rows(
        mesh, rows_of({file_bytes("ply file", nd::dtype::bytes), file_bytes("stl of a dictionary", nd::dtype::uint8),
                       nd::impl::make_none_array(0, nd::dtype::bytes)}));
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].dtype(), nd::dtype::bytes);
    EXPECT_EQ(text_of(stored[0]), "ply file");
    EXPECT_EQ(stored[1].dtype(), nd::dtype::bytes);
    // The text has 19 characters, so the shape is still one element a byte after the dtype
    // changes.
    EXPECT_EQ(stored[1].shape(), (icm::shape{19}));
    EXPECT_EQ(text_of(stored[1]), "stl of a dictionary");
    EXPECT_TRUE(stored[2].is_null_value());
    // Other columns' rows are written as they are.
    const auto masks =
        morvenic::impl::stored_rows(segment_mask(cc::null, cc::null), rows_of({file_bytes("abc", nd::dtype::uint8)}));
    // uint8 stays uint8 here, which shows that the change of dtype depends on the column type and
    // not on the row.
    EXPECT_EQ(masks[0].dtype(), nd::dtype::uint8);
}

TEST(piece_forms, nullable_items_of_a_sequence_are_written_as_their_values)
{
    // Rows as an append converts them: each item an {is_null, value} pair.
    const auto column = morvenic_core::type::make_sequence(
        morvenic_core::type::make_nullable(morvenic_core::type::make_generic(nd::type(nd::dtype::int32))));
    // The first row mixes values with a null, and the second holds nothing but a null item.
    const auto written = rows_of({rows_of({nd::array(std::int32_t{7}), nd::impl::make_none_array(0, nd::dtype::int32),
                                           nd::array(std::int32_t{-2})}),
                                  rows_of({nd::impl::make_none_array(0, nd::dtype::int32)})});
    auto converted = morvenic_core::convert_batch(column, written, nullptr).get();
    // Guards the premise of the test: the converted items are objects at this point, so the int32
    // found below is the work of stored_rows.
    ASSERT_EQ(converted[0].dtype(), nd::dtype::object);
    const auto stored = morvenic::impl::stored_rows(column, std::move(converted));
    ASSERT_EQ(stored.size(), 2u);
    ASSERT_EQ(stored[0].size(), 3u);
    EXPECT_EQ(stored[0][0].dtype(), nd::dtype::int32);
    EXPECT_EQ(stored[0][0].value<std::int32_t>(0), 7);
    EXPECT_TRUE(stored[0][1].is_null_value());
    EXPECT_EQ(stored[0][2].value<std::int32_t>(0), -2);
    // The second row must stay a sequence of one null item, and not become null or empty itself.
    ASSERT_EQ(stored[1].size(), 1u);
    EXPECT_TRUE(stored[1][0].is_null_value());
}

} // namespace
