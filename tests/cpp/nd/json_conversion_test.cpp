/*
 * Checks the conversion between nd::array and json in both directions. One table pairs array
 * factories with the text that nd::to_json must dump; the other pairs json texts with the header
 * and value that nd::from_json must give, and runs through both parsers, icm::parse_json and
 * icm::const_json::parse, so that the two sources can't drift apart. Round trips then join the
 * directions and compare text with text, or a dictionary with what comes back from it. Separate
 * cases cover refused values and who shares or owns a json document.
 */
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "icm/exception.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"
#include "nd/values/json_conversion.hpp"

namespace {

using mode = nd::array::storage_mode;

std::string text_of(const nd::array& a)
{
    const auto bytes = a.data();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

nd::array bytes_value(std::string_view bytes)
{
    // Taking a string_view lets a caller pass zero bytes with an explicit length, which a plain C
    // string would cut at the first zero.
    return nd::array::inline_value(nd::dtype::bytes, bytes);
}

// Values are laid out row by row with the last dimension running fastest, so {1, 2, 3, 4} with
// shape {2, 2} reads as [[1,2],[3,4]]. Both arguments are moved on, so the caller's temporaries
// are not copied again here.
template <typename T>
nd::array matrix(icm::vector<T> values, icm::shape shape)
{
    return nd::impl::make_vector_array_with_shape(std::move(values), std::move(shape));
}

// The array comes from a function, not a finished value, so it is built while its own test runs
// and an exception from building it fails that test instead of the setup of the suite.
struct to_json_case {
    std::string name;
    std::function<nd::array()> make;
    std::string json;
};

class to_json_test : public ::testing::TestWithParam<to_json_case> {};

// Bytes become base64 text: 00 FF 10 splits into the 6-bit groups 0, 15, 60, 16, which are "AP8Q",
// while the two bytes of "ab" need one "=" to fill the group of four. An array with no value at
// all gives {}, but a null value gives null whatever its dtype or dimensions. Whole floating
// values keep their ".0", so a reader still sees a floating number.
INSTANTIATE_TEST_SUITE_P(
    values, to_json_test,
    ::testing::Values(
        to_json_case{"null_array_is_empty_object", [] { return nd::array(); }, "{}"},
        to_json_case{"null_value_is_null", [] { return nd::impl::make_none_array(0, nd::dtype::object); }, "null"},
        to_json_case{"null_value_with_dimensions_is_null",
                     [] { return nd::impl::make_none_array(2, nd::dtype::float32); }, "null"},
        to_json_case{"bool_true", [] { return nd::array(true); }, "true"},
        to_json_case{"bool_false", [] { return nd::array(false); }, "false"},
        to_json_case{"uint8", [] { return nd::array(std::uint8_t{7}); }, "7"},
        to_json_case{"uint32", [] { return nd::array(std::uint32_t{7}); }, "7"},
        to_json_case{"uint64_max", [] { return nd::array(std::numeric_limits<std::uint64_t>::max()); },
                     "18446744073709551615"},
        to_json_case{"int8_negative", [] { return nd::array(std::int8_t{-5}); }, "-5"},
        to_json_case{"int16", [] { return nd::array(std::int16_t{-300}); }, "-300"},
        to_json_case{"int64_min", [] { return nd::array(std::numeric_limits<std::int64_t>::min()); },
                     "-9223372036854775808"},
        to_json_case{"float32_widened", [] { return nd::array(1.5f); }, "1.5"},
        to_json_case{"float64", [] { return nd::array(0.1); }, "0.1"},
        to_json_case{"float16", [] { return nd::array(base::half(2.5f)); }, "2.5"},
        to_json_case{"bfloat16", [] { return nd::array(base::bfloat16(-2.0f)); }, "-2.0"},
        to_json_case{"int128_small", [] { return nd::array(static_cast<__int128>(-42)); }, "-42"},
        to_json_case{"int128_unsigned_range",
                     [] { return nd::array(static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())); },
                     "18446744073709551615"},
        to_json_case{"int128_int64_min",
                     [] { return nd::array(static_cast<__int128>(std::numeric_limits<std::int64_t>::min())); },
                     "-9223372036854775808"},
        to_json_case{"string", [] { return nd::array::inline_value(nd::dtype::str, std::string_view("h\"i")); },
                     R"("h\"i")"},
        to_json_case{"bytes_as_base64", [] { return bytes_value(std::string_view("\x00\xFF\x10", 3)); }, "\"AP8Q\""},
        to_json_case{"bytes_padded", [] { return bytes_value("ab"); }, "\"YWI=\""},
        to_json_case{"empty_bytes", [] { return bytes_value(""); }, "\"\""},
        to_json_case{"vector_of_float32",
                     [] {
                         return nd::impl::make_vector_array(icm::vector<float>{1.0f, 2.5f, -3.0f});
                     },
                     "[1.0,2.5,-3.0]"},
        to_json_case{"matrix_2x2",
                     [] {
                         return matrix(icm::vector<std::int32_t>{1, 2, 3, 4}, {2, 2});
                     },
                     "[[1,2],[3,4]]"},
        to_json_case{"matrix_0x3",
                     [] {
                         // With zero rows the row length of 3 leaves no trace in the json: the
                         // result is [] and not a list of empty lists.
                         return matrix(icm::vector<std::int32_t>{}, {0, 3});
                     },
                     "[]"},
        to_json_case{"vector_of_bool",
                     [] {
                         return nd::impl::make_vector_array(icm::vector<bool>{true, false});
                     },
                     "[true,false]"},
        to_json_case{"json_object_scalar",
                     [] {
                         return nd::impl::scalar_array::make_holder(
                             nd::dict(icm::const_json::parse(R"({"z":[1,{"q":null}]})")));
                     },
                     R"({"z":[1,{"q":null}]})"},
        to_json_case{"nested_map_scalar",
                     [] {
                         nd::dict::byte_ordered_map inner;
                         inner.emplace("n", nd::array(std::int64_t{1}));
                         nd::dict::byte_ordered_map outer;
                         outer.emplace("m", nd::impl::scalar_array::make_holder(nd::dict(std::move(inner))));
                         // "e" goes in after "m" but is dumped first, because the map orders its
                         // keys by their bytes. Its empty array shows that {} is also what a
                         // missing array gives inside a dictionary.
                         outer.emplace("e", nd::array());
                         return nd::impl::scalar_array::make_holder(nd::dict(std::move(outer)));
                     },
                     R"({"e":{},"m":{"n":1}})"},
        to_json_case{"vector_of_dictionaries",
                     [] {
                         icm::vector<nd::dict> dicts;
                         dicts.push_back(nd::dict(icm::const_json::parse(R"({"a":1})")));
                         // The two dictionaries come from different parsers, so one list has to
                         // combine both kinds of json source.
                         dicts.push_back(nd::dict(icm::parse_json(R"({"b":2})")));
                         return nd::impl::make_vector_array(std::move(dicts));
                     },
                     R"([{"a":1},{"b":2}])"}),
    [](const auto& info) { return info.param.name; });

TEST_P(to_json_test, converts_to_the_json_value)
{
    const auto& c = GetParam();
    EXPECT_EQ(nd::to_json(c.make()).dump(), c.json);
}

// No json number holds them: refused rather than written as text that would
// read back as a string.
TEST(to_json, refuses_int128_values_beyond_both_64_bit_ranges)
{
    // The first two values lie one step outside what 64 bits can hold: 2^64 is one above the
    // uint64 maximum, and -2^63 - 1 is one below the int64 minimum. Their neighbours just inside
    // the ranges are converted in the table above. The third, 2^100, is far outside.
    const std::vector<std::pair<__int128, std::string>> cases = {
        {static_cast<__int128>(std::numeric_limits<std::uint64_t>::max()) + 1, "18446744073709551616"},
        {static_cast<__int128>(std::numeric_limits<std::int64_t>::min()) - 1, "-9223372036854775809"},
        {static_cast<__int128>(1) << 100, "1267650600228229401496703205376"},
    };
    for (const auto& [value, digits] : cases) {
        SCOPED_TRACE(digits);
        try {
            static_cast<void>(nd::to_json(nd::array(value)));
            ADD_FAILURE() << "no exception";
        } catch (const nd::exception& e) {
            // The digits in the message must be the exact 128-bit value, so they can't have gone
            // through a 64-bit integer or a double first.
            EXPECT_EQ(std::string(e.what()),
                      "Can't convert int128 value " + digits + " to json: json numbers hold at most 64 bits");
        }
    }
    // The refusal also has to come out of a nested member: 2^70 sits inside a dictionary, and the
    // whole conversion throws instead of leaving the member out.
    nd::dict::byte_ordered_map members;
    members.emplace("big", nd::array(static_cast<__int128>(1) << 70));
    EXPECT_THROW(static_cast<void>(nd::to_json(nd::impl::scalar_array::make_holder(nd::dict(std::move(members))))),
                 nd::exception);
}

TEST(to_json, every_call_owns_a_new_document)
{
    const auto a = nd::array(std::int64_t{1});
    // Both results live until the comparison ends, so the second document can't reuse the storage
    // of the first.
    EXPECT_NE(nd::to_json(a).document(), nd::to_json(a).document());
}

TEST(to_json, unknown_dtype_is_refused_by_name)
{
    try {
        (void)nd::to_json(nd::array::inline_value(nd::dtype::unknown, std::string_view("")));
        FAIL();
    } catch (const nd::invalid_operation& e) {
        EXPECT_STREQ(e.what(), "Invalid Operation: Can't convert array of dtype 'unknown' to json");
    }
}

TEST(to_json, codes_beyond_unknown_are_unknown_dtypes)
{
    // Code 40 has no name to put in a message, so the failure is a different exception type from
    // the one for the named dtype::unknown.
    EXPECT_THROW((void)nd::to_json(nd::array::inline_value(static_cast<nd::dtype>(40), std::string_view("x"))),
                 nd::unknown_dtype);
}

// from_json over both JSON sources.

struct from_json_case {
    std::string name;
    std::string text;
    // The four header fields are compared exactly, while check looks at the contents. Keeping them
    // apart matters because value<T>() converts between types: an int64 3 read as a double would
    // pass a value check even though the dtype was wrong.
    nd::dtype dtype;
    std::uint8_t ndim;
    mode storage;
    std::uint8_t flags;
    std::function<void(const nd::array&)> check;
};

// The expected value is captured by copy, since the returned function is stored in the table and
// runs long after this call has returned.
template <typename T>
std::function<void(const nd::array&)> value_is(T expected)
{
    return [expected](const nd::array& a) { EXPECT_EQ(a.value<T>(0), expected); };
}

const auto inline_scalar = nd::array::flag_contiguous;
// A null counts as contiguous too, with zero bytes of data. The cast brings the combined bits back
// to the one-byte type of the flags field.
const auto null_flags = static_cast<std::uint8_t>(nd::array::flag_contiguous | nd::array::flag_null_value);

const std::vector<from_json_case> from_json_cases = {
    {"null", "null", nd::dtype::object, 0, mode::inline_holder, null_flags,
     [](const nd::array& a) {
         EXPECT_TRUE(a.shape().empty());
         EXPECT_TRUE(a.data().empty());
     }},
    {"true", "true", nd::dtype::boolean, 0, mode::inline_value, inline_scalar, value_is(true)},
    {"false", "false", nd::dtype::boolean, 0, mode::inline_value, inline_scalar, value_is(false)},
    {"small_integer", "3", nd::dtype::int64, 0, mode::inline_value, inline_scalar, value_is(std::int64_t{3})},
    {"negative_integer", "-5", nd::dtype::int64, 0, mode::inline_value, inline_scalar, value_is(std::int64_t{-5})},
    {"int64_max", "9223372036854775807", nd::dtype::int64, 0, mode::inline_value, inline_scalar,
     value_is(std::numeric_limits<std::int64_t>::max())},
    {"int64_min", "-9223372036854775808", nd::dtype::int64, 0, mode::inline_value, inline_scalar,
     value_is(std::numeric_limits<std::int64_t>::min())},
    {"above_int64_is_uint64", "9223372036854775808", nd::dtype::uint64, 0, mode::inline_value, inline_scalar,
     value_is(std::uint64_t{9223372036854775808ull})},
    {"uint64_max", "18446744073709551615", nd::dtype::uint64, 0, mode::inline_value, inline_scalar,
     value_is(std::numeric_limits<std::uint64_t>::max())},
    {"integral_double", "3.0", nd::dtype::float64, 0, mode::inline_value, inline_scalar, value_is(3.0)},
    {"exponent", "1e3", nd::dtype::float64, 0, mode::inline_value, inline_scalar, value_is(1000.0)},
    {"fraction", "-0.25", nd::dtype::float64, 0, mode::inline_value, inline_scalar, value_is(-0.25)},
    {"short_string", R"("abc")", nd::dtype::str, 0, mode::inline_value, inline_scalar,
     [](const nd::array& a) { EXPECT_EQ(text_of(a), "abc"); }},
    {"long_string", R"("abcdefghijklmnopqrstuvwxyz0123")", nd::dtype::str, 0, mode::inline_holder, inline_scalar,
     [](const nd::array& a) { EXPECT_EQ(text_of(a), "abcdefghijklmnopqrstuvwxyz0123"); }},
    {"escaped_string", R"("a\nb\u00e9")", nd::dtype::str, 0, mode::inline_value, inline_scalar,
     [](const nd::array& a) { EXPECT_EQ(text_of(a), "a\nb\xC3\xA9"); }},
    {"array", R"([1,[2,3],"a"])", nd::dtype::object, 255, mode::inline_holder, nd::array::flag_dynamic_shape,
     [](const nd::array& a) {
         EXPECT_EQ(a.shape(), icm::shape({3}));
         EXPECT_EQ(a[1].ndim(), 255);
         // The nested list reports only its own length; 255 dimensions together with the dynamic
         // flag stand for a shape that can differ from row to row.
         EXPECT_EQ(a[1].shape(), icm::shape({2}));
         EXPECT_EQ(a[2].dtype(), nd::dtype::str);
     }},
    {"empty_object", "{}", nd::dtype::object, 0, mode::inline_holder, inline_scalar,
     [](const nd::array& a) {
         EXPECT_TRUE(a.shape().empty());
         // An object is a 0-d scalar, so its dictionary is element 0 and its keys don't appear in
         // the shape.
         EXPECT_TRUE(nd::element_at(a, 0).keys().empty());
     }},
    {"object", R"({"k":[1],"j":2})", nd::dtype::object, 0, mode::inline_holder, inline_scalar,
     [](const nd::array& a) {
         const auto d = nd::element_at(a, 0);
         EXPECT_EQ(d.keys().size(), 2u);
         EXPECT_EQ(d.at("j").value<std::int64_t>(0), 2);
     }},
};

void expect_conversion(const from_json_case& c, const nd::array& a)
{
    EXPECT_EQ(a.dtype(), c.dtype);
    EXPECT_EQ(a.ndim(), c.ndim);
    EXPECT_EQ(a.mode(), c.storage);
    EXPECT_EQ(a.flags(), c.flags);
    c.check(a);
}

class from_json_test : public ::testing::TestWithParam<from_json_case> {};

INSTANTIATE_TEST_SUITE_P(values, from_json_test, ::testing::ValuesIn(from_json_cases),
                         [](const auto& info) { return info.param.name; });

TEST_P(from_json_test, fast_parser_value)
{
    const auto& c = GetParam();
    expect_conversion(c, nd::from_json(icm::parse_json(c.text)));
}

TEST_P(from_json_test, read_only_json_value)
{
    const auto& c = GetParam();
    expect_conversion(c, nd::from_json(icm::const_json::parse(c.text)));
}

TEST(from_json, object_kinds_follow_the_source)
{
    const auto from_simd = nd::element_at(nd::from_json(icm::parse_json(R"({"a":1})")), 0);
    const auto from_rapid = nd::element_at(nd::from_json(icm::const_json::parse(R"({"a":1})")), 0);
    // Whichever parser produced the object, the dictionary serializes to the same text and reports
    // an eval.
    EXPECT_EQ(from_simd.serialize(), R"({"a":1})");
    EXPECT_EQ(from_rapid.serialize(), R"({"a":1})");
    EXPECT_TRUE(from_simd.has_eval());
    EXPECT_TRUE(from_rapid.has_eval());
}

TEST(from_json, object_shares_the_document_of_the_value)
{
    const auto value = icm::const_json::parse(R"({"inner":{"x":1}})");
    const auto inner = nd::from_json(value["inner"]);
    // Equal documents mean that the inner object was not copied out: the dictionary refers into
    // the document of the whole value and not into one that holds just {"x":1}.
    EXPECT_EQ(nd::element_at(inner, 0).data().document(), value.document());
}

TEST(from_json, integer_beyond_64_bits_from_the_read_only_value_is_a_double)
{
    // 18446744073709551616 is 2^64, one above the uint64 maximum. As a power of two it is exact in
    // a double, so the value checked below has lost nothing.
    const auto a = nd::from_json(icm::const_json::parse("18446744073709551616"));
    EXPECT_EQ(a.dtype(), nd::dtype::float64);
    EXPECT_DOUBLE_EQ(a.value<double>(0), 18446744073709551616.0);
}

// Round trips.

class json_round_trip_test : public ::testing::TestWithParam<std::string> {};

// The results are compared character by character, so the texts must already be in the form that
// dump() writes: no spaces, and floating numbers in their short form. A new text such as "[1, 2]"
// would fail on its space alone.
INSTANTIATE_TEST_SUITE_P(texts, json_round_trip_test,
                         ::testing::Values("null", "true", "-7", "18446744073709551615", "2.5", R"("text")", "[]", "{}",
                                           R"([1,[2,[3,[]]],"a",null,false])",
                                           R"({"a":[1,2.5,"x",null,true,{"b":[]}],"c":-3,"d":18446744073709551615})",
                                           R"([{"k":{"k":{"k":[{}]}}}])"));

TEST_P(json_round_trip_test, from_json_then_to_json_keeps_the_text)
{
    const auto& text = GetParam();
    EXPECT_EQ(nd::to_json(nd::from_json(icm::parse_json(text))).dump(), text);
    EXPECT_EQ(nd::to_json(nd::from_json(icm::const_json::parse(text))).dump(), text);
}

TEST(json_round_trip, map_dictionary_comes_back_with_its_values)
{
    // Json has one notation for integers of any width, so the int32 -4 comes back as int64. The
    // vector comes back as a json list whose elements are read one by one, hence the index before
    // value().
    nd::dict::byte_ordered_map values;
    values.emplace("f", nd::impl::make_vector_array(icm::vector<double>{0.5, 1.5}));
    values.emplace("i", nd::array(std::int32_t{-4}));
    values.emplace("s", nd::array::inline_value(nd::dtype::str, std::string_view("t")));
    const auto scalar = nd::impl::scalar_array::make_holder(nd::dict(std::move(values)));

    const auto back = nd::element_at(nd::from_json(nd::to_json(scalar)), 0);
    EXPECT_EQ(back.at("i").dtype(), nd::dtype::int64);
    EXPECT_EQ(back.at("i").value<std::int64_t>(0), -4);
    EXPECT_EQ(back.at("f").shape(), icm::shape({2}));
    EXPECT_DOUBLE_EQ(back.at("f")[1].value<double>(0), 1.5);
    EXPECT_EQ(text_of(back.at("s")), "t");
}

} // namespace
