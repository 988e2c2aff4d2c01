#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/dtype_json.hpp"
#include "nd/values/exceptions.hpp"

namespace {

struct name_case {
    const char* text;
    nd::dtype expected;
};

TEST(dtype, parses_names_and_aliases_ignoring_case)
{
    const name_case cases[] = {
        {"bool", nd::dtype::boolean},    {"BOOL", nd::dtype::boolean},      {"boolean", nd::dtype::boolean},
        {"BooLeaN", nd::dtype::boolean}, {"uint8", nd::dtype::uint8},       {"UINT8", nd::dtype::uint8},
        {"Uint8", nd::dtype::uint8},     {"uint16", nd::dtype::uint16},     {"uint32", nd::dtype::uint32},
        {"uint64", nd::dtype::uint64},   {"int8", nd::dtype::int8},         {"int16", nd::dtype::int16},
        {"int32", nd::dtype::int32},     {"int64", nd::dtype::int64},       {"int", nd::dtype::int64},
        {"INT", nd::dtype::int64},       {"float32", nd::dtype::float32},   {"float64", nd::dtype::float64},
        {"float", nd::dtype::float64},   {"Float", nd::dtype::float64},     {"str", nd::dtype::str},
        {"text", nd::dtype::str},        {"TEXT", nd::dtype::str},          {"str32", nd::dtype::str},
        {"object", nd::dtype::object},   {"Any", nd::dtype::object},        {"any", nd::dtype::object},
        {"ANY", nd::dtype::object},      {"List", nd::dtype::object},       {"list", nd::dtype::object},
        {"bytes", nd::dtype::bytes},     {"bfloat16", nd::dtype::bfloat16}, {"float16", nd::dtype::float16},
        {"FLOAT16", nd::dtype::float16}, {"int128", nd::dtype::int128},     {"unknown", nd::dtype::unknown},
        {"UNKNOWN", nd::dtype::unknown}, {"u8", nd::dtype::unknown},        {"uint08", nd::dtype::unknown},
        {"", nd::dtype::unknown},        {"float 32", nd::dtype::unknown},  {"bool ", nd::dtype::unknown},
        {"floa", nd::dtype::unknown},    {"string", nd::dtype::unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nd::dtype_from_name(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(dtype, names_sizes_and_widths)
{
    struct row {
        nd::dtype d;
        const char* name;
        std::size_t size; // 0: no element size
    };
    const row rows[] = {
        {nd::dtype::boolean, "bool", 1},    {nd::dtype::uint8, "uint8", 1},     {nd::dtype::uint16, "uint16", 2},
        {nd::dtype::uint32, "uint32", 4},   {nd::dtype::uint64, "uint64", 8},   {nd::dtype::int8, "int8", 1},
        {nd::dtype::int16, "int16", 2},     {nd::dtype::int32, "int32", 4},     {nd::dtype::int64, "int64", 8},
        {nd::dtype::float32, "float32", 4}, {nd::dtype::float64, "float64", 8}, {nd::dtype::str, "str", 0},
        {nd::dtype::object, "object", 0},   {nd::dtype::bytes, "bytes", 0},     {nd::dtype::bfloat16, "bfloat16", 2},
        {nd::dtype::float16, "float16", 2}, {nd::dtype::int128, "int128", 16},  {nd::dtype::unknown, "unknown", 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(nd::dtype_name(r.d), r.name);
        EXPECT_EQ(nd::dtype_from_name(r.name), r.d);
        if (r.size == 0) {
            EXPECT_THROW((void)nd::dtype_size(r.d), nd::unknown_dtype) << r.name;
            EXPECT_EQ(nd::dtype_width(r.d), 1u) << r.name;
        } else {
            EXPECT_EQ(nd::dtype_size(r.d), r.size) << r.name;
            EXPECT_EQ(nd::dtype_width(r.d), r.size) << r.name;
        }
    }
    EXPECT_EQ(nd::dtype_name(static_cast<nd::dtype>(200)), "");
    EXPECT_THROW((void)nd::dtype_size(static_cast<nd::dtype>(200)), nd::unknown_dtype);
}

// The class predicates agree with the element type each dtype holds, as the
// standard type traits see it; codes past int128 belong to no class.
TEST(dtype, class_predicates_follow_the_element_types)
{
    for (std::uint8_t code = 0; code < nd::dtype_count - 1; ++code) {
        const auto d = static_cast<nd::dtype>(code);
        SCOPED_TRACE(std::string(nd::dtype_name(d)));
        nd::visit_dtype(d, [&]<typename T>(std::type_identity<T>) {
            // int128 counts as arithmetic in GNU mode only: it is a class of
            // its own here.
            constexpr bool machine = std::is_arithmetic_v<T> && !std::is_same_v<T, __int128>;
            constexpr bool integral = machine && std::is_integral_v<T> && !std::is_same_v<T, bool>;
            constexpr bool half = std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>;
            EXPECT_EQ(nd::is_arithmetic(d), machine);
            EXPECT_EQ(nd::is_integral(d), integral);
            EXPECT_EQ(nd::is_half_float(d), half);
        });
    }
    for (const auto d : {nd::dtype::unknown, static_cast<nd::dtype>(200)}) {
        EXPECT_FALSE(nd::is_arithmetic(d));
        EXPECT_FALSE(nd::is_integral(d));
        EXPECT_FALSE(nd::is_half_float(d));
    }
}

TEST(dtype, json_readers_reject_unknown_names)
{
    for (const char* name : {"UNKNOWN", "u8", "uint08"}) {
        try {
            (void)nd::dtype_from_json(icm::json(std::string_view(name)));
            ADD_FAILURE() << name;
        } catch (const nd::unknown_dtype& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unknown dtype: ") + name);
        }
        const auto doc = icm::parse_json(std::string("\"") + name + "\"");
        EXPECT_THROW((void)nd::dtype_from_simd_json(doc), nd::unknown_dtype) << name;
    }
    EXPECT_EQ(nd::dtype_from_json(icm::json(std::string_view("Float"))), nd::dtype::float64);
    EXPECT_EQ(nd::dtype_from_simd_json(icm::parse_json(std::string("\"List\""))), nd::dtype::object);
}

TEST(dtype, json_null_and_empty_object_give_unknown)
{
    EXPECT_EQ(nd::dtype_from_json(icm::json()), nd::dtype::unknown);
    EXPECT_EQ(nd::dtype_from_json(icm::json::object()), nd::dtype::unknown);
    EXPECT_EQ(nd::dtype_from_simd_json(icm::parse_json(std::string("null"))), nd::dtype::unknown);
    EXPECT_EQ(nd::dtype_from_simd_json(icm::parse_json(std::string("{}"))), nd::dtype::unknown);
}

TEST(dtype, json_number_raises_the_json_type_error)
{
    try {
        (void)nd::dtype_from_json(icm::json(7));
        ADD_FAILURE();
    } catch (const nd::unknown_dtype&) {
        ADD_FAILURE() << "a number is not an unknown name";
    } catch (const std::exception&) {
    }
    const auto number = icm::parse_json(std::string("7"));
    try {
        (void)nd::dtype_from_simd_json(number);
        ADD_FAILURE();
    } catch (const nd::unknown_dtype&) {
        ADD_FAILURE() << "a number is not an unknown name";
    } catch (const std::exception&) {
    }
}

} // namespace
