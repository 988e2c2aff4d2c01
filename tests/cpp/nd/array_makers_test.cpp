/*
 * Builds arrays from a dtype and shape, from a raw byte buffer and from a map of named columns,
 * then checks rank, flags, storage mode and element values. Because the storage mode and flags are
 * pinned too, a factory that starts storing its result differently fails even when the values stay
 * right. int_column supplies the columns from which the row tests pick values by position.
 */
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"

namespace {

nd::array int_column(std::vector<std::int64_t> values, icm::shape shape)
{
    // The array maker is handed an icm::vector by move, so the std::vector argument is first
    // copied into one.
    icm::vector<std::int64_t> v(values.begin(), values.end());
    return nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(v), std::move(shape));
}

TEST(make_empty_array, rejects_codes_above_int128)
{
    // static_cast to an enumeration does not check the value, so the factory has to reject these
    // codes itself.
    for (std::uint8_t code : {17, 18, 200}) {
        try {
            (void)nd::make_empty_array(static_cast<nd::dtype>(code), icm::shape({4}));
            // A uint8_t would be streamed as a character; the conversion to int prints the code as
            // a number.
            ADD_FAILURE() << int(code);
        } catch (const nd::unknown_dtype& e) {
            EXPECT_STREQ(e.what(), "Dtype is unknown.");
        }
    }
}

TEST(make_empty_array, int128_elements_read_as_zero)
{
    const auto a = nd::make_empty_array(nd::dtype::int128, icm::shape({4}));
    EXPECT_EQ(a.mode(), nd::array::storage_mode::shared_holder);
    EXPECT_EQ(a.ndim(), 1);
    EXPECT_EQ(a.flags(), 0);
    for (std::uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(a.value<std::int64_t>(i), 0);
        // a[i] is a scalar, so its one element sits at index 0. Reading it as __int128 also covers
        // the upper 64 bits, which the int64 read cannot return.
        EXPECT_EQ(a[i].value<__int128>(0), 0);
    }
}

TEST(make_empty_array, extents_beyond_32_bits_keep_their_size)
{
    // The extent 3000000000 is above the signed 32-bit maximum of 2147483647, and the volume 3 *
    // 3000000000 = 9000000000 is above the unsigned one of 4294967295, so narrowing either would
    // show.
    const auto a = nd::make_empty_array(nd::dtype::uint8, icm::shape({3, 3000000000}));
    EXPECT_EQ(a.volume(), 9000000000u);
    EXPECT_EQ(a[2].shape(), icm::shape({3000000000}));
    EXPECT_EQ(a.raw_u8(8999999999u), 0u);
}

TEST(adapt_buffer, object_bytes_are_one_dictionary)
{
    auto buffer = base::read_buffer::copy_of(std::string_view(R"({"a": 1, "b": [2, 3]})"));
    const auto a = nd::adapt_buffer(std::move(buffer), icm::shape({5}), nd::dtype::object);
    // The shape {5} passed in does not survive: non-empty object bytes become a single rank-0
    // value.
    EXPECT_EQ(a.ndim(), 0);
    EXPECT_EQ(a.dtype(), nd::dtype::object);
    EXPECT_EQ(a.mode(), nd::array::storage_mode::inline_holder);
    EXPECT_EQ(a.flags(), nd::array::flag_contiguous);
    const auto keys = a.value<nd::dict>(0).keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], "a");
    EXPECT_EQ(keys[1], "b");
}

TEST(adapt_buffer, empty_object_buffer_is_a_null_value)
{
    const auto a = nd::adapt_buffer(base::read_buffer(), icm::shape({2, 3}), nd::dtype::object);
    // With no bytes to parse, the rank of the requested shape {2, 3} is kept, unlike in the
    // non-empty case.
    EXPECT_EQ(a.ndim(), 2);
    EXPECT_EQ(a.dtype(), nd::dtype::object);
    EXPECT_EQ(a.flags(), 0x22);
    EXPECT_EQ(a.mode(), nd::array::storage_mode::inline_holder);
}

TEST(adapt_buffer, numeric_bytes_are_viewed_in_place)
{
    const float values[] = {1.0f, 2.0f, 3.0f, 4.0f};
    auto buffer = base::read_buffer::copy_of(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(values), sizeof(values)));
    // Taken before the move, so that comparing it with a.data() shows the array views the same
    // bytes instead of a copy.
    const auto* bytes = buffer.data();
    const auto a = nd::adapt_buffer(std::move(buffer), icm::shape({2, 2}), nd::dtype::float32);
    EXPECT_EQ(a.volume(), 4u);
    EXPECT_EQ(a.flags(), nd::array::flag_contiguous);
    EXPECT_EQ(a.mode(), nd::array::storage_mode::shared_holder);
    EXPECT_EQ(a.data().data(), bytes);
    EXPECT_EQ(a.data().size(), 16u);
    EXPECT_EQ(a[1].value<float>(1), 4.0f);
}

TEST(rows_from_columns, one_value_per_field_gives_one_dictionary)
{
    const std::map<std::string, nd::array> columns{{"x", int_column({10, 11, 12}, {3})},
                                                   {"a", int_column({20, 21, 22}, {3})}};
    // With one value per field, row 2 is element 2 of each column: 12 for x and 22 for a.
    const auto row = nd::impl::rows_from_columns(1, columns, 2);
    EXPECT_EQ(row.ndim(), 0);
    EXPECT_EQ(row.dtype(), nd::dtype::object);
    EXPECT_EQ(row.flags(), nd::array::flag_contiguous);
    const auto d = row.value<nd::dict>(0);
    const auto keys = d.keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], "a");
    EXPECT_EQ(keys[1], "x");
    EXPECT_EQ(d.at("x").value<std::int64_t>(0), 12);
    EXPECT_EQ(d.at("a").value<std::int64_t>(0), 22);
}

TEST(rows_from_columns, several_values_per_field_give_a_dynamic_array_of_dictionaries)
{
    // Two rows of three values per field.
    const std::map<std::string, nd::array> columns{{"p", int_column({0, 1, 2, 3, 4, 5}, {2, 3})},
                                                   {"q", int_column({6, 7, 8, 9, 10, 11}, {2, 3})}};
    // With three values per field, row 1 starts at flat element 1 * 3, so p yields 3, 4, 5 and q
    // yields 9, 10, 11, one of each per dictionary.
    const auto rows = nd::impl::rows_from_columns(3, columns, 1);
    EXPECT_TRUE(rows.is_dynamic());
    EXPECT_EQ(rows.dtype(), nd::dtype::object);
    EXPECT_EQ(rows.ndim(), 1);
    ASSERT_EQ(rows.shape(), icm::shape({3}));
    for (std::uint64_t i = 0; i < 3; ++i) {
        const auto element = rows[i];
        EXPECT_EQ(element.ndim(), 0);
        EXPECT_EQ(element.mode(), nd::array::storage_mode::inline_holder);
        const auto d = element.value<nd::dict>(0);
        EXPECT_EQ(d.at("p").value<std::int64_t>(0), static_cast<std::int64_t>(3 + i));
        EXPECT_EQ(d.at("q").value<std::int64_t>(0), static_cast<std::int64_t>(9 + i));
    }
}

} // namespace
