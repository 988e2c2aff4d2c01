#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <simdjson.h>

#include "base/read_buffer.hpp"
#include "eval_test_support.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "nd/buffer_serialized_arrays.hpp"
#include "nd/dict.hpp"
#include "nd/eval.hpp"
#include "nd/exceptions.hpp"
#include "nd/none_array.hpp"
#include "nd/serialize.hpp"
#include "serialize_test_samples.hpp"

namespace {

using nd::dtype;
using nd::testing::dict_scalar;
using nd::testing::dynamic_of;
using nd::testing::iota_of;
using nd::testing::make;
using nd::testing::values_of;

base::read_buffer serialized(const nd::array& a, bool columnar = false)
{
    nd::byte_vector bytes;
    nd::serialize_array(a, bytes, columnar);
    return base::read_buffer::adopt(std::move(bytes));
}

std::string text_of(const nd::array& a)
{
    const auto bytes = a.data();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct numeric_case {
    dtype d;
    icm::shape shape;
};

class serialize_numeric : public ::testing::TestWithParam<numeric_case> {};

TEST_P(serialize_numeric, round_trips_as_a_view_of_the_bytes)
{
    const auto& c = GetParam();
    const nd::array a = iota_of(c.d, c.shape, 3);
    const base::read_buffer bytes = serialized(a);
    const nd::array b = nd::deserialize_array(bytes);
    EXPECT_EQ(b.dtype(), c.d);
    EXPECT_EQ(b.shape(), c.shape);
    ASSERT_TRUE(b.is_contiguous());
    EXPECT_EQ(values_of<double>(b), values_of<double>(a));
    ASSERT_EQ(b.data().size(), a.data().size());
    if (!b.data().empty()) {
        EXPECT_EQ(std::memcmp(b.data().data(), a.data().data(), a.data().size()), 0);
        EXPECT_GE(b.data().data(), bytes.data());
        EXPECT_LE(b.data().data() + b.data().size(), bytes.data() + bytes.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    dtypes_and_shapes, serialize_numeric,
    ::testing::Values(numeric_case{dtype::float32, {2, 3}}, numeric_case{dtype::boolean, {4}},
                      numeric_case{dtype::uint8, {5}}, numeric_case{dtype::uint16, {2, 2}},
                      numeric_case{dtype::uint32, {1}}, numeric_case{dtype::uint64, {3}},
                      numeric_case{dtype::int8, {2, 1, 2}}, numeric_case{dtype::int16, {0, 3}},
                      numeric_case{dtype::int32, {2, 2, 2, 2}}, numeric_case{dtype::int64, {3, 1}},
                      numeric_case{dtype::float64, {2, 1, 3, 2, 1}}, numeric_case{dtype::bfloat16, {3}},
                      numeric_case{dtype::float16, {2, 2}}, numeric_case{dtype::int128, {2}}));

TEST(serialize_layout, flat_float_array_bytes)
{
    const nd::array a = make<float>({1, 2, 3, 4, 5, 6}, {2, 3});
    nd::byte_vector bytes;
    const nd::serialized_layout layout = nd::serialize_array(a, bytes);
    ASSERT_EQ(bytes.size(), 7u + 8 + 16 + 24);
    const std::vector<std::uint8_t> header(bytes.begin(), bytes.begin() + 7);
    EXPECT_EQ(header, (std::vector<std::uint8_t>{3, 0, 0, 0, 0, 9, 0}));
    std::uint64_t words[3];
    std::memcpy(words, bytes.data() + 7, sizeof(words));
    EXPECT_EQ(words[0], 2u);
    EXPECT_EQ(words[1], 2u);
    EXPECT_EQ(words[2], 3u);
    EXPECT_EQ(layout.data_offset, 31u);
    EXPECT_EQ(layout.flat, 1);
    EXPECT_EQ(layout.shape, (icm::shape{2, 3}));
    EXPECT_EQ(std::memcmp(bytes.data() + 31, a.data().data(), 24), 0);

    nd::byte_vector scalar;
    nd::serialize_array(nd::array(std::int64_t{-5}), scalar);
    ASSERT_EQ(scalar.size(), 7u + 8 + 8);
    const nd::array back = nd::deserialize_array(base::read_buffer::adopt(std::move(scalar)));
    EXPECT_EQ(back.shape(), icm::shape());
    EXPECT_EQ(back.value<std::int64_t>(0), -5);
}

TEST(serialize_layout, ragged_rows_become_a_dynamic_body)
{
    const nd::array a = dynamic_of({make<float>({1, 2}, {2}), make<float>({3}, {1})});
    nd::byte_vector bytes;
    const nd::serialized_layout layout = nd::serialize_array(a, bytes);
    EXPECT_EQ(layout.flat, 0);
    EXPECT_EQ(bytes[4], 1);
    const base::read_buffer buffer = base::read_buffer::adopt(std::move(bytes));
    const nd::array b = nd::deserialize_array(buffer);
    EXPECT_TRUE(b.is_dynamic());
    EXPECT_EQ(b.shape(), (icm::shape{2}));
    EXPECT_EQ(b.ndim(), 2);
    const auto* holder = dynamic_cast<const nd::array::concrete_holder_<nd::impl::full_buffer_array>*>(b.holder());
    ASSERT_NE(holder, nullptr);
    const auto& header = holder->impl().header();
    EXPECT_EQ(std::vector<std::uint64_t>(header.offsets.begin(), header.offsets.end()),
              (std::vector<std::uint64_t>{0, 8, 12}));
    EXPECT_FALSE(header.nested.any());
    EXPECT_FALSE(header.nulls.any());
    const nd::array second = b[1];
    EXPECT_EQ(second.shape(), (icm::shape{1}));
    EXPECT_EQ(second.value<float>(0), 3.0f);
    EXPECT_GE(second.data().data(), buffer.data());
    EXPECT_EQ(values_of<float>(b[0]), (std::vector<float>{1, 2}));
    EXPECT_THROW(static_cast<void>(b[2]), nd::index_out_of_bounds);
}

TEST(serialize_layout, nested_rows_nulls_and_strings)
{
    const nd::array nested = nd::deserialize_array(serialized(
        dynamic_of({dynamic_of({make<std::int16_t>({1}, {1}), make<std::int16_t>({2, 3}, {2})}),
                    make<std::int16_t>({4, 5, 6}, {1, 3})})));
    EXPECT_TRUE(nested[0].is_dynamic());
    EXPECT_EQ(values_of<std::int16_t>(nested[0][1]), (std::vector<std::int16_t>{2, 3}));
    EXPECT_EQ(nested[1].shape(), (icm::shape{1, 3}));
    EXPECT_EQ(values_of<std::int16_t>(nested[1]), (std::vector<std::int16_t>{4, 5, 6}));

    const nd::array null_value = nd::deserialize_array(serialized(nd::impl::make_none_array(2, dtype::float32)));
    EXPECT_TRUE(null_value.is_null_value());
    EXPECT_EQ(null_value.ndim(), 2);
    EXPECT_EQ(null_value.dtype(), dtype::float32);

    const nd::array with_null = nd::deserialize_array(
        serialized(dynamic_of({make<std::uint8_t>({7, 8}, {2}), nd::impl::make_none_array(1, dtype::uint8)})));
    EXPECT_EQ(values_of<std::uint8_t>(with_null[0]), (std::vector<std::uint8_t>{7, 8}));
    EXPECT_TRUE(with_null[1].is_null_value());
    EXPECT_EQ(with_null[1].ndim(), 1);
    EXPECT_EQ(with_null[1].dtype(), dtype::uint8);

    // Contiguous strings are element references in memory: their characters
    // are written element by element.
    const nd::array strings = nd::deserialize_array(serialized(iota_of(dtype::str, {3})));
    ASSERT_EQ(strings.size(), 3u);
    EXPECT_EQ(text_of(strings[0]), "alpha");
    EXPECT_EQ(text_of(strings[2]), "gamma");
    const nd::array one = nd::deserialize_array(serialized(nd::array::inline_value(dtype::str, std::string_view("hi"))));
    EXPECT_EQ(text_of(one), "hi");
}

TEST(serialize_dicts, flat_dictionaries_come_back_as_scalars_or_vectors)
{
    const nd::array one = nd::deserialize_array(serialized(dict_scalar(R"({"k":[1,2],"s":"t"})")));
    EXPECT_EQ(one.ndim(), 0);
    EXPECT_EQ(one.dtype(), dtype::object);
    EXPECT_EQ(nd::dict_to_text(nd::element_at(one, 0)), R"({"k":[1,2],"s":"t"})");

    icm::vector<nd::dict> dicts;
    for (const char* json : {R"({"a":1})", R"({"b":{"c":null}})", R"({})"}) {
        dicts.push_back(nd::element_at(dict_scalar(json), 0));
    }
    const nd::array three = nd::deserialize_array(serialized(nd::impl::make_vector_array(std::move(dicts))));
    EXPECT_EQ(three.shape(), (icm::shape{3}));
    EXPECT_EQ(nd::dict_to_text(nd::element_at(three, 1)), R"({"b":{"c":null}})");
    EXPECT_EQ(nd::dict_to_text(nd::element_at(three, 2)), "{}");

    // Ragged dictionary elements: a dynamic body of flat dictionary blocks.
    const nd::array rows = nd::deserialize_array(serialized(
        dynamic_of({dict_scalar(R"({"a":1})"), dynamic_of({dict_scalar(R"({"b":2})"), dict_scalar(R"({"c":3})")})})));
    EXPECT_EQ(nd::dict_to_text(nd::element_at(rows[0], 0)), R"({"a":1})");
    EXPECT_EQ(nd::dict_to_text(nd::element_at(rows[1][1], 0)), R"({"c":3})");
}

TEST(serialize_dicts, columnar_body_rebuilds_every_dictionary)
{
    const nd::array a = dynamic_of({dict_scalar(R"({"a":1,"b":"x","c":{"d":1.5}})"),
                                    dict_scalar(R"({"a":2,"b":"yy","c":{"d":2.5}})"),
                                    dict_scalar(R"({"a":3.5,"b":"zzz","c":{"d":3.5}})")});
    const nd::array b = nd::deserialize_array(serialized(a, true));
    EXPECT_EQ(b.shape(), (icm::shape{3}));
    EXPECT_EQ(b.dtype(), dtype::object);
    const auto* holder = dynamic_cast<const nd::array::concrete_holder_<nd::impl::object_buffer_array>*>(b.holder());
    ASSERT_NE(holder, nullptr);
    const nd::dict second = nd::element_at(b[1], 0);
    EXPECT_EQ(second.at("a").value<double>(0), 2.0);
    EXPECT_EQ(text_of(second.at("b")), "yy");
    EXPECT_EQ(nd::element_at(second.at("c"), 0).at("d").value<double>(0), 2.5);
    // Integer and floating values of one key share the widened dtype.
    EXPECT_EQ(nd::element_at(b[2], 0).at("a").value<double>(0), 3.5);
    EXPECT_EQ(nd::element_at(b[0], 0).at("a").value<double>(0), 1.0);
}

TEST(serialize_dicts, columnar_columns_stay_aligned_with_missing_keys)
{
    const nd::array a = dynamic_of({dict_scalar(R"({"a":1})"), nd::impl::make_none_array(0, dtype::object),
                                    dict_scalar(R"({"b":"late"})"), dict_scalar(R"({"a":4,"b":"both"})")});
    const nd::array b = nd::deserialize_array(serialized(a, true));
    ASSERT_EQ(b.size(), 4u);
    const nd::dict first = nd::element_at(b[0], 0);
    EXPECT_EQ(first.at("a").value<std::int64_t>(0), 1);
    EXPECT_TRUE(first.at("b").is_null_value());
    const nd::dict third = nd::element_at(b[2], 0);
    EXPECT_EQ(text_of(third.at("b")), "late");
    EXPECT_TRUE(third.at("a").is_null_value());
    const nd::dict fourth = nd::element_at(b[3], 0);
    EXPECT_EQ(fourth.at("a").value<std::int64_t>(0), 4);
    EXPECT_EQ(text_of(fourth.at("b")), "both");
}

TEST(serialize_base64, round_trips_through_json_text)
{
    for (const auto& sample : nd::testing::serialize_samples()) {
        if (sample.columnar) {
            continue;
        }
        const boost::json::string text = nd::to_base64(sample.array);
        const std::string json = "\"" + std::string(text.c_str()) + "\"";
        const nd::array back = nd::from_base64(icm::parse_json(json));
        nd::byte_vector again;
        nd::serialize_array(back, again);
        nd::byte_vector original;
        nd::serialize_array(sample.array, original);
        EXPECT_EQ(again, original) << sample.name;
    }
    EXPECT_THROW(nd::from_base64(icm::parse_json("12")), simdjson::simdjson_error);
}

TEST(serialize_layout, version_two_input_with_nested_bytes)
{
    nd::byte_vector bytes;
    const auto put = [&bytes](const auto value) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
        bytes.insert(bytes.end(), p, p + sizeof(value));
    };
    put(std::uint32_t{2});
    put(std::uint8_t{1});
    put(std::uint8_t{9});
    put(std::uint64_t{2});
    put(std::uint64_t{1});
    put(std::uint64_t{2});
    put(std::uint64_t{1});
    put(std::uint64_t{1});
    put(std::uint64_t{2});
    put(std::uint8_t{0});
    put(std::uint8_t{0});
    put(std::uint64_t{3});
    put(std::uint64_t{0});
    put(std::uint64_t{8});
    put(std::uint64_t{12});
    put(1.0f);
    put(2.0f);
    put(3.0f);
    const nd::array b = nd::deserialize_array(base::read_buffer::adopt(std::move(bytes)));
    EXPECT_EQ(values_of<float>(b[0]), (std::vector<float>{1, 2}));
    EXPECT_EQ(values_of<float>(b[1]), (std::vector<float>{3}));
}

TEST(serialize_errors, null_array_and_mixed_element_dtypes)
{
    nd::byte_vector bytes;
    EXPECT_THROW(nd::serialize_array(nd::array(), bytes), nd::invalid_operation);
    // A str element in an int64 body cannot be described by the body's dtype.
    nd::byte_vector mixed;
    EXPECT_THROW(nd::serialize_array(dynamic_of({make<std::int64_t>({1}, {1}), iota_of(dtype::str, {1})}), mixed),
                 nd::invalid_operation);
}

} // namespace
