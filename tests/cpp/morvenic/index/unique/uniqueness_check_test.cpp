/*
 * Tests check_unique_values alone, with arrays built by hand and no container or index behind
 * them. The function compares the new rows and pending updates of one change among themselves and
 * throws when two are equal. A table of cases gives the dtype, both inputs and the expected text;
 * each runs through a helper that turns the exception into its message, or into "" when the values
 * are distinct. Comparing whole messages also pins which of two equal values is named and how it
 * is printed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/f16.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "icm/vector.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/unique/uniqueness_check.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/null_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/exceptions.hpp"
#include "nd/values/json_conversion.hpp"

namespace {

using morvenic::impl::check_unique_values;
using morvenic::impl::pending_value_updates;

// A contiguous list of scalars, one per row.
template <typename T>
nd::array list_of(std::initializer_list<T> values)
{
    return nd::impl::make_vector_array(icm::vector<T>(values));
}
// Rows held one by one, nulls allowed.
nd::array rows_of(std::initializer_list<nd::array> rows)
{
    return nd::impl::make_dynamic_array(icm::vector<nd::array>(rows));
}
// The null still carries its dtype, so a row can be null without changing the dtype of the column
// it stands in.
nd::array null_of(nd::dtype d)
{
    return nd::impl::make_none_array(0, d);
}
nd::array text(const std::string& s)
{
    return nd::make_string_array(s);
}
nd::array texts(std::initializer_list<std::string> values)
{
    nd::string_list list(values.begin(), values.end());
    return nd::make_string_vector_array(std::move(list));
}
nd::array bytes_value(std::string_view raw)
{
    return nd::array::inline_value(nd::dtype::bytes, raw);
}
// Parsing the JSON text "null" is also how the object cases obtain their null rows.
nd::array object(std::string_view json)
{
    return nd::from_json(icm::const_json::parse(json));
}

// Entries are keyed by row, so a second entry for the same row would replace the first. Two
// colliding updates therefore need different row numbers.
pending_value_updates updates_of(std::initializer_list<std::pair<std::uint64_t, nd::array>> entries)
{
    pending_value_updates updates;
    for (const auto& [row, value] : entries) {
        updates[row] = value;
    }
    return updates;
}

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr double nan_d = std::numeric_limits<double>::quiet_NaN();
// 2^100 does not fit in 64 bits. Its low 64 bits are all zero, as are those of its negative, so a
// comparison of the low half alone would confuse the two.
constexpr __int128 big = static_cast<__int128>(1) << 100;

// The outcome of one check: "" when it passes, else the error text.
std::string outcome(nd::dtype d, const nd::array& new_values, const pending_value_updates& updates)
{
    // Only the violation is turned into text; an nd::unknown_dtype or other error escapes and
    // fails the test.
    try {
        check_unique_values("key", d, new_values, updates);
        return "";
    } catch (const morvenic::uniqueness_violation_exception& e) {
        return e.what();
    }
}

std::string duplicate(const std::string& value)
{
    return "Uniqueness constraint violated for column 'key': duplicate value '" + value + "'";
}

// One row of the table. Both inputs belong to the same change: `new_values` are its appended rows,
// and `updates` maps existing row numbers to their new values.
struct check_case {
    std::string name;
    nd::dtype dtype;
    nd::array new_values;
    pending_value_updates updates;
    // Empty: the values are distinct.
    std::string expected;
};

std::vector<check_case> cases()
{
    using nd::dtype;
    std::vector<check_case> c;
    // Takes its arguments by value and moves them into the case, so each call below reads as one
    // table row.
    const auto add = [&c](std::string name, dtype d, nd::array new_values, pending_value_updates updates,
                          std::string expected) {
        check_case k;
        k.name = std::move(name);
        k.dtype = d;
        k.new_values = std::move(new_values);
        k.updates = std::move(updates);
        k.expected = std::move(expected);
        c.push_back(std::move(k));
    };
    const auto no_updates = [] { return pending_value_updates(); };
    // Integers of every width, contiguous lists.
    add("uint8", dtype::uint8, list_of<std::uint8_t>({1, 42, 7, 42}), no_updates(), duplicate("42"));
    add("uint16", dtype::uint16, list_of<std::uint16_t>({65535, 1, 65535}), no_updates(), duplicate("65535"));
    add("uint32", dtype::uint32, list_of<std::uint32_t>({5, 6, 7}), no_updates(), "");
    // Both values round to the same double, 2^63, so they stay distinct only if they are compared
    // as integers.
    add("uint64 beyond double precision stays distinct", dtype::uint64,
        list_of<std::uint64_t>({(1ULL << 63), (1ULL << 63) + 1}), no_updates(), "");
    // The message prints the value through double although the comparison is exact, so
    // 18446744073709551615 appears in rounded exponent form.
    add("uint64", dtype::uint64, list_of<std::uint64_t>({18446744073709551615ULL, 0, 18446744073709551615ULL}),
        no_updates(), duplicate("1.8446744073709552e+19"));
    add("int8", dtype::int8, list_of<std::int8_t>({-128, 127, -128}), no_updates(), duplicate("-128"));
    add("int16", dtype::int16, list_of<std::int16_t>({-1, 1}), no_updates(), "");
    add("int32", dtype::int32, list_of<std::int32_t>({1, 42, 7, 42}), no_updates(), duplicate("42"));
    add("int64", dtype::int64, list_of<std::int64_t>({-5, 9, -5}), no_updates(), duplicate("-5"));
    // `big` and `big + 1` share their upper 64 bits, and `big` and `-big` share their lower 64, so
    // both halves must take part in the comparison.
    add("int128 beyond 64 bits stays distinct", dtype::int128, list_of<__int128>({big, big + 1, -big}), no_updates(),
        "");
    add("int128", dtype::int128, list_of<__int128>({big, 3, big}), no_updates(), duplicate("1.2676506002282294e+30"));
    // The rows hold 2^100 + 1, yet the text equals that for 2^100, because both round to the same
    // double.
    add("int128 rows", dtype::int128, rows_of({nd::array(big + 1), nd::array(big + 1)}), no_updates(),
        duplicate("1.2676506002282294e+30"));
    // Floats: NaN never collides, +0 equals -0.
    add("float32 NaNs", dtype::float32, list_of<float>({nan_f, nan_f, 1.0f}), no_updates(), "");
    // The later of the two equal values is named: 0 comes first, so the message says -0. The
    // float64 case reverses the order and gets 0.
    add("float32 zeros", dtype::float32, list_of<float>({0.0f, 1.5f, -0.0f}), no_updates(), duplicate("-0"));
    add("float32", dtype::float32, list_of<float>({2.5f, 2.5f}), no_updates(), duplicate("2.5"));
    // The NaN among the updates must not collide with those in the new rows either.
    add("float64 NaNs", dtype::float64, list_of<double>({nan_d, nan_d}), updates_of({{3, nd::array(nan_d)}}), "");
    add("float64 zeros", dtype::float64, list_of<double>({-0.0, 0.0}), no_updates(), duplicate("0"));
    add("float16", dtype::float16, list_of<base::half>({base::half(1.5f), base::half(1.5f)}), no_updates(),
        duplicate("1.5"));
    add("float16 NaNs and zeros", dtype::float16,
        list_of<base::half>({base::half(nan_f), base::half(nan_f), base::half(0.0f)}), no_updates(), "");
    add("float16 zeros", dtype::float16, list_of<base::half>({base::half(0.0f), base::half(-0.0f)}), no_updates(),
        duplicate("-0"));
    add("bfloat16", dtype::bfloat16, list_of<base::bfloat16>({base::bfloat16(3.0f), base::bfloat16(3.0f)}),
        no_updates(), duplicate("3"));
    // bool: one true and one false at most.
    add("bool one of each", dtype::boolean, list_of<bool>({true, false}), no_updates(), "");
    add("bool second true", dtype::boolean, list_of<bool>({true, false, true}), no_updates(), duplicate("1"));
    // The false in the new rows collides with the false brought by the update, and bools are
    // printed as 0 or 1.
    add("bool update", dtype::boolean, list_of<bool>({false}), updates_of({{9, nd::array(false)}}), duplicate("0"));
    // Text, byte for byte.
    add("str", dtype::str, texts({"a", "A", "b", "a"}), no_updates(), duplicate("a"));
    // A trailing space or a different case makes a different text; nothing is trimmed or folded.
    add("str distinct", dtype::str, texts({"a", "a ", "", "A"}), no_updates(), "");
    const std::string long_text(40, 'x');
    add("str long", dtype::str, rows_of({text(long_text), text("y"), text(long_text)}), no_updates(),
        duplicate(long_text));
    // bytes and object are checked as well.
    add("bytes", dtype::bytes, rows_of({bytes_value("ab\x01"), bytes_value("ab"), bytes_value("ab\x01")}), no_updates(),
        duplicate("ab\x01"));
    // The same bytes in another order are a different value.
    add("bytes distinct", dtype::bytes, rows_of({bytes_value("ab"), bytes_value("ba")}), no_updates(), "");
    // Members are matched by name at each level. The message prints them sorted, a before b and x
    // before y, although the second row lists them the other way round.
    add("object with members in another order", dtype::object,
        rows_of({object(R"({"a":1,"b":{"y":[1,2],"x":"t"}})"), object(R"({"b":{"x":"t","y":[1,2]},"a":1})")}),
        no_updates(), duplicate(R"({"a":1,"b":{"x":"t","y":[1,2]}})"));
    // The three objects share the member name and differ only in its value; the last holds a list
    // containing 1 and not the number 1.
    add("object distinct", dtype::object, rows_of({object(R"({"a":1})"), object(R"({"a":2})"), object(R"({"a":[1]})")}),
        no_updates(), "");
    // Nulls never collide, whatever the dtype.
    add("int nulls", dtype::int32, rows_of({null_of(dtype::int32), nd::array(std::int32_t{1}), null_of(dtype::int32)}),
        updates_of({{4, null_of(dtype::int32)}, {5, nd::array()}}), "");
    add("str nulls", dtype::str, rows_of({null_of(dtype::str), null_of(dtype::str), text("a")}), no_updates(), "");
    add("object nulls", dtype::object, rows_of({object("null"), object("null"), object(R"({"a":1})")}), no_updates(),
        "");
    add("a run of nulls", dtype::float64, nd::make_null_run_array(5, dtype::float64), no_updates(), "");
    // New rows against pending updates, and updates among themselves.
    add("new row and update", dtype::int64, list_of<std::int64_t>({1, 2}),
        updates_of({{5, nd::array(std::int64_t{3})}, {6, nd::array(std::int64_t{2})}}), duplicate("2"));
    // An empty array stands for no new rows, leaving only the two updates to compare. Rows 3 and
    // 900 collide however far apart they are.
    add("two updates", dtype::str, nd::array(), updates_of({{3, text("q")}, {900, text("q")}}), duplicate("q"));
    add("nothing brought", dtype::uint8, nd::array(), no_updates(), "");
    return c;
}

TEST(check_unique_values, finds_the_first_duplicate_by_dtype)
{
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.dtype, c.new_values, c.updates), c.expected);
    }
}

TEST(check_unique_values, names_the_column_in_the_message)
{
    try {
        check_unique_values("email", nd::dtype::str, texts({"a@x", "a@x"}), {});
        // Reached only if the call returns normally, which would mean the duplicate went
        // unnoticed.
        FAIL() << "no violation reported";
    } catch (const morvenic::uniqueness_violation_exception& e) {
        EXPECT_STREQ(e.what(), "Uniqueness constraint violated for column 'email': duplicate value 'a@x'");
    }
}

TEST(check_unique_values, refuses_dtypes_above_int128_before_reading)
{
    // No values are passed, so there is nothing to compare, and the uint8 case with equally empty
    // input passes. The throw must therefore come from the dtype code alone.
    for (const auto code : {17, 18, 255}) {
        SCOPED_TRACE(code);
        EXPECT_THROW(check_unique_values("key", static_cast<nd::dtype>(code), nd::array(), {}), nd::unknown_dtype);
    }
}

TEST(check_unique_values, handles_many_rows_without_false_collisions)
{
    icm::vector<std::int64_t> values;
    // The 200000 multiples of 7919 are all different. If two were wrongly taken as equal, the
    // error would come early and name some other value.
    for (std::int64_t i = 0; i < 200000; ++i) {
        values.push_back(i * 7919);
    }
    // Repeats the last value, 199999 * 7919 = 1583792081, so the only true duplicate is the very
    // last row.
    values.push_back(199999 * 7919);
    EXPECT_EQ(outcome(nd::dtype::int64, nd::impl::make_vector_array(std::move(values)), {}), duplicate("1583792081"));
}

} // namespace
