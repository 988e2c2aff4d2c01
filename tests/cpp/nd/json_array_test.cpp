/*
 * Checks the array that nd::from_json builds over a json list, whose elements turn into nd::array
 * values of their own as they are read. Cases parse a text, then index it, read raw bits or use
 * flat positions across nested rows, with text_of and expect_index_out_of_range serving the
 * repeated checks. Some drop the parsed value or the outer array at the end of a scope and read
 * afterwards, so they depend on the array keeping its document alive.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "icm/exception.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "nd/kinds/json_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"
#include "nd/values/json_conversion.hpp"

namespace {

std::string text_of(const nd::array& a)
{
    const auto bytes = a.data();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Checks the exact message as well as the throw; FAIL prints the index that was wrongly served.
void expect_index_out_of_range(const nd::array& a, std::uint64_t i)
{
    try {
        (void)a[i];
        FAIL() << i;
    } catch (const icm::exception& e) {
        EXPECT_STREQ(e.what(), "Index out of range");
    }
}

TEST(json_array, elements_convert_on_demand)
{
    const auto a = nd::from_json(icm::parse_json(R"([1, "b", null, [2, 3], {"k": 1}])"));
    EXPECT_EQ(a.shape(), icm::shape({5}));
    EXPECT_EQ(a.ndim(), 255);
    EXPECT_EQ(a.dtype(), nd::dtype::object);
    EXPECT_EQ(a.mode(), nd::array::storage_mode::inline_holder);
    EXPECT_EQ(a.flags(), nd::array::flag_dynamic_shape);
    EXPECT_EQ(a.size(), 5u);

    EXPECT_EQ(a[0].mode(), nd::array::storage_mode::inline_value);
    EXPECT_EQ(a[0].value<std::int64_t>(0), 1);
    EXPECT_EQ(a[1].dtype(), nd::dtype::str);
    EXPECT_EQ(text_of(a[1]), "b");
    EXPECT_TRUE(a[2].is_null_value());
    EXPECT_EQ(a[2].dtype(), nd::dtype::object);
    EXPECT_EQ(a[3].ndim(), 255);
    EXPECT_EQ(a[3].shape(), icm::shape({2}));
    EXPECT_EQ(a[3][1].value<std::int64_t>(0), 3);
    EXPECT_EQ(nd::element_at(a[4], 0).at("k").value<std::int64_t>(0), 1);
    expect_index_out_of_range(a, 5);
    // The low 32 bits of 2^40 are zero, so an index cut to 32 bits would reach element 0 instead
    // of throwing.
    expect_index_out_of_range(a, 1ull << 40);
}

TEST(json_array, empty_array_has_no_elements)
{
    const auto a = nd::from_json(icm::parse_json("[]"));
    EXPECT_EQ(a.shape(), icm::shape({0}));
    EXPECT_EQ(a.volume(), 0u);
    expect_index_out_of_range(a, 0);
}

TEST(json_array, raw_reads_convert_the_element)
{
    const auto a = nd::from_json(icm::parse_json(R"([258, -1, true, 2.75, "s"])"));
    // A raw read converts the number to an integer and keeps the low bits of the asked width: 258
    // is 0x102, so one byte gives 2; -1 fills all 32 bits; 2.75 loses its fraction.
    EXPECT_EQ(a.raw_u64(0), 258u);
    EXPECT_EQ(a.raw_u8(0), 2u);
    EXPECT_EQ(a.raw_u32(1), 0xFFFFFFFFu);
    EXPECT_EQ(a.raw_u16(2), 1u);
    EXPECT_EQ(a.raw_u64(3), 2u);
    EXPECT_THROW((void)a.raw_u8(4), nd::non_numeric_dtype);
}

TEST(json_array, value_walks_the_elements)
{
    const auto a = nd::from_json(icm::parse_json("[[1, 2], [3], 4]"));
    // The flat count goes into the nested rows: 2 + 1, plus 1 for the bare number, so flat index 2
    // is the 3 of the second row.
    EXPECT_EQ(a.volume(), 4u);
    EXPECT_EQ(a.value<std::int64_t>(2), 3);
    EXPECT_EQ(a.value<std::int64_t>(3), 4);
}

TEST(json_array, value_that_is_not_an_array_refuses_every_operation)
{
    const auto a = nd::impl::make_json_array(icm::parse_json(R"({"a":1})"));
    EXPECT_THROW((void)a.shape(), simdjson::simdjson_error);
    EXPECT_THROW((void)a.raw_u8(0), simdjson::simdjson_error);
    EXPECT_THROW((void)a[0], simdjson::simdjson_error);
    // Called directly on the holder, subscript reports an index error where a[0] gives the
    // parser's error.
    try {
        (void)a.holder()->subscript(0);
        FAIL();
    } catch (const icm::exception& e) {
        EXPECT_STREQ(e.what(), "Index out of range");
    }
}

TEST(json_array, read_only_json_arrays_are_reparsed_and_kept_alive)
{
    nd::array a;
    {
        const auto value = icm::const_json::parse(R"({"list":[10, {"x":[true]}]})");
        a = nd::from_json(value["list"]);
    }
    EXPECT_EQ(a.shape(), icm::shape({2}));
    EXPECT_EQ(a[0].value<std::int64_t>(0), 10);
    EXPECT_EQ(nd::to_json(a).dump(), R"([10,{"x":[true]}])");
}

TEST(json_array, elements_and_copies_share_the_document)
{
    nd::array nested;
    {
        const auto outer = nd::from_json(icm::parse_json(R"([[1, [2]], 0])"));
        const auto copy = outer;
        // Both outer handles end with this scope, so later reads work only if the element itself
        // holds the document.
        nested = copy[0][1];
    }
    EXPECT_EQ(nested.shape(), icm::shape({1}));
    EXPECT_EQ(nested[0].value<std::int64_t>(0), 2);
}

TEST(json_array, optional_operations_keep_the_defaults)
{
    const auto a = nd::from_json(icm::parse_json("[1]"));
    try {
        (void)a.data();
        FAIL();
    } catch (const nd::invalid_operation& e) {
        EXPECT_STREQ(e.what(), "Invalid Operation: data() method is not implemented for this array.");
    }
}

} // namespace
