/*
 * Checks compute_column_statistics, which reduces a column and its element type to one record:
 * row, null and byte counts, min, max, sum, a sketch and the most common values. Small builders
 * turn literals into arrays and expected records, and a table of such pairs runs through one loop
 * that compares the record field by field. The later tests cover what a table row can't express:
 * the cut to ten entries, the grouping of floats by printed text, and which inputs must give equal
 * or different sketches.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/f16.hpp"
#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/statistics_computation.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/type.hpp"

namespace {

using morvenic_core::column_statistics;
using morvenic_core::compute_column_statistics;
using morvenic_core::most_common_value;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The array takes its storage type from T, which may differ from the element type given to the
// computation; the int16 case relies on that by passing int32 data.
template <typename T>
nd::array values(std::vector<T> items)
{
    return nd::impl::make_vector_array(std::move(items));
}

// T can't be deduced from the float list, so callers name base::half or base::bfloat16, and every
// literal is converted to it one by one.
template <typename T>
nd::array half_values(std::initializer_list<float> items)
{
    icm::vector<T> halves;
    for (const float f : items) {
        halves.push_back(T(f));
    }
    return nd::impl::make_vector_array(std::move(halves));
}

// Builds a column with one array per row, which is how null rows and rows without storage get in
// between ordinary values; the flat vectors made by values() can't hold them.
nd::array rows(std::vector<nd::array> items)
{
    return nd::impl::make_dynamic_array(icm::vector<nd::array>(items.begin(), items.end()));
}

nd::array none(nd::dtype d)
{
    return nd::impl::make_none_array(0, d);
}

nd::array text(const std::string& t)
{
    return nd::make_string_array(t);
}

nd::type scalar(nd::dtype d)
{
    return nd::type(nd::scalar_type(d));
}

// The variant alternative is part of the comparison: signed columns expect std::int64_t, unsigned
// ones std::uint64_t, floats double. Callers therefore spell the exact type, since equal numbers
// in different alternatives compare unequal.
most_common_value mcv(most_common_value::value_type value, std::uint64_t count)
{
    return {std::move(value), count};
}

// The defaults describe an empty record. An unset optional is a demand too: the result must then
// have no min, max or sum. Of the sketch just the size is kept here; its contents are tested
// separately.
struct expected_statistics {
    std::uint64_t row_count = 0;
    std::uint64_t null_count = 0;
    std::uint64_t total_bytes = 0;
    std::optional<double> min_value;
    std::optional<double> max_value;
    std::optional<double> sum_value;
    std::size_t sketch_size = 0;
    std::vector<most_common_value> most_common;
};

// Expects no min, max or sum, no sketch and no common values. This fits columns where just rows,
// nulls and bytes are reported, such as bytes, objects, samples with dimensions, or floats that
// are all NaN.
expected_statistics counts(std::uint64_t rows, std::uint64_t nulls, std::uint64_t bytes = 0)
{
    expected_statistics e;
    e.row_count = rows;
    e.null_count = nulls;
    e.total_bytes = bytes;
    return e;
}

// The sketch size is a parameter because bool columns have numeric results but no sketch, while
// the other numeric cases expect 128.
expected_statistics numbers(std::uint64_t rows, std::uint64_t nulls, std::uint64_t bytes, double min, double max,
                            double sum, std::size_t sketch_size, std::vector<most_common_value> most_common = {})
{
    auto e = counts(rows, nulls, bytes);
    e.min_value = min;
    e.max_value = max;
    e.sum_value = sum;
    e.sketch_size = sketch_size;
    e.most_common = std::move(most_common);
    return e;
}

// Text columns get a sketch but no min, max or sum. Leaving most_common out states that the list
// must be empty, as it is for columns holding invalid UTF-8.
expected_statistics texts(std::uint64_t rows, std::uint64_t nulls, std::uint64_t bytes,
                          std::vector<most_common_value> most_common = {})
{
    auto e = counts(rows, nulls, bytes);
    e.sketch_size = 128;
    e.most_common = std::move(most_common);
    return e;
}

struct statistics_case {
    std::string name;
    nd::array data;
    nd::type element_type;
    expected_statistics expected;
};

// Most common values come by count, highest first; equal counts keep no
// defined order, so the list is compared as a set after the order check.
void expect_most_common(const std::vector<most_common_value>& actual, const std::vector<most_common_value>& expected)
{
    // The three-iterator std::is_permutation below reads as many expected entries as there are
    // actual ones, so unequal sizes must stop here. The assertion leaves this helper alone; the
    // calling loop goes on to the next case.
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(
        std::is_sorted(actual.begin(), actual.end(), [](const auto& a, const auto& b) { return a.count > b.count; }));
    EXPECT_TRUE(std::is_permutation(actual.begin(), actual.end(), expected.begin()));
}

std::vector<statistics_case> statistics_cases()
{
    using nd::dtype;
    std::vector<statistics_case> cases;
    // A default array has no rows at all, so the expected record stays empty, whereas the none
    // scalar in the next case counts as one row that is null.
    cases.push_back({"null array", nd::array(), scalar(dtype::float64), {}});
    cases.push_back({"none scalar", none(dtype::float64), scalar(dtype::float64), counts(1, 1)});
    // Null rows add to the row count but not to the bytes: three int32 values of 4 bytes make 12,
    // and 1 + 2 + 2 gives the sum 5.
    cases.push_back({"rows with nones",
                     rows({nd::array(std::int32_t{1}), none(dtype::int32), nd::array(std::int32_t{2}),
                           none(dtype::int32), nd::array(std::int32_t{2})}),
                     scalar(dtype::int32),
                     numbers(5, 2, 12, 1.0, 2.0, 5.0, 128, {mcv(std::int64_t{2}, 2), mcv(std::int64_t{1}, 1)})});
    // NaN counts as a null and stays out of min, max, sum and common values, yet its storage is
    // still counted: 3 * 8 = 24 bytes.
    cases.push_back({"float64 with nan", values<double>({1.0, nan, 3.0}), scalar(dtype::float64),
                     numbers(3, 1, 24, 1.0, 3.0, 4.0, 128, {mcv(1.0, 1), mcv(3.0, 1)})});
    cases.push_back({"float32 only nan", values<float>({NAN, NAN, NAN}), scalar(dtype::float32), counts(3, 3, 12)});
    // Both values print as 0.123456 with "%f", so they share one entry that carries the first
    // value and the count 2. Min, max and sum still see the two exact values.
    cases.push_back({"floats printing alike share an entry", values<double>({0.1234561, 0.1234564}),
                     scalar(dtype::float64),
                     numbers(2, 0, 16, 0.1234561, 0.1234564, 0.1234561 + 0.1234564, 128, {mcv(0.1234561, 2)})});
    cases.push_back({"uint8", values<std::uint8_t>({255, 255, 7}), scalar(dtype::uint8),
                     numbers(3, 0, 3, 7.0, 255.0, 517.0, 128, {mcv(std::uint64_t{255}, 2), mcv(std::uint64_t{7}, 1)})});
    // As a double the largest uint64 rounds up to 2^64, so min, max and sum can't hold it exactly.
    // The common value entry must still keep the exact integer.
    cases.push_back({"uint64 above int64",
                     values<std::uint64_t>({std::numeric_limits<std::uint64_t>::max()}),
                     scalar(dtype::uint64),
                     {1,
                      0,
                      8,
                      18446744073709551615.0,
                      18446744073709551615.0,
                      18446744073709551615.0,
                      128,
                      {mcv(std::numeric_limits<std::uint64_t>::max(), 1)}}});
    cases.push_back({"int8", values<std::int8_t>({-1, -1, 5}), scalar(dtype::int8),
                     numbers(3, 0, 3, -1.0, 5.0, 3.0, 128, {mcv(std::int64_t{-1}, 2), mcv(std::int64_t{5}, 1)})});
    // Bytes follow the element type, not the data passed in: two values at 2 bytes each give 4,
    // although the int32 input takes 8.
    cases.push_back(
        {"int16 converted from int32 data", values<std::int32_t>({300, -300}), scalar(dtype::int16),
         numbers(2, 0, 4, -300.0, 300.0, 0.0, 128, {mcv(std::int64_t{300}, 1), mcv(std::int64_t{-300}, 1)})});
    {
        std::vector<std::int64_t> twelve;
        for (std::int64_t v = 0; v < 12; ++v) {
            twelve.push_back(v * 10);
        }
        // Which ten of the twelve equally counted values survive is open.
        statistics_case c{"twelve distinct", values(twelve), scalar(dtype::int64),
                          numbers(12, 0, 96, 0.0, 110.0, 660.0, 128)};
        cases.push_back(std::move(c));
    }
    // Booleans are summed as 0 and 1, so the sum 2 is the number of true values. No sketch is
    // expected.
    cases.push_back({"bool", nd::impl::make_vector_array(icm::vector<bool>{true, true, false}), scalar(dtype::boolean),
                     numbers(3, 0, 3, 0.0, 1.0, 2.0, 0, {mcv(true, 2), mcv(false, 1)})});
    cases.push_back({"float16", half_values<base::half>({1.5F, 1.5F, -2.0F}), scalar(dtype::float16),
                     numbers(3, 0, 6, -2.0, 1.5, 1.0, 128, {mcv(1.5, 2), mcv(-2.0, 1)})});
    cases.push_back({"bfloat16", half_values<base::bfloat16>({2.0F}), scalar(dtype::bfloat16),
                     numbers(1, 0, 2, 2.0, 2.0, 2.0, 128, {mcv(2.0, 1)})});
    cases.push_back({"text rows", rows({text("ab"), text("ab"), none(dtype::str), text("xyz")}), scalar(dtype::str),
                     texts(4, 1, 7, {mcv(std::string("ab"), 2), mcv(std::string("xyz"), 1)})});
    // The first text has 28 bytes and the second 1, hence 29. Together they cover a long and a
    // very short string in one vector.
    cases.push_back({"text vector", nd::make_string_vector_array(nd::string_list{"long text beyond inline size", "q"}),
                     scalar(dtype::str),
                     texts(2, 0, 29, {mcv(std::string("long text beyond inline size"), 1), mcv(std::string("q"), 1)})});
    // A single invalid text empties the common value list of the whole column, even though "ok"
    // appears twice. Bytes and sketch still cover all three rows.
    cases.push_back({"text rows with invalid utf-8", rows({text("ok"), text("\xff\xfe"), text("ok")}),
                     scalar(dtype::str), texts(3, 0, 6)});
    // These three bytes have the form of a UTF-8 sequence but encode the surrogate U+D800, which
    // UTF-8 forbids, so a check of lead and continuation bytes alone would wrongly accept them.
    cases.push_back({"text rows with a surrogate", rows({text("\xed\xa0\x80")}), scalar(dtype::str), texts(1, 0, 3)});
    // Past a first word of ASCII: a bad byte in a later word, a truncated
    // sequence in the last one.
    cases.push_back({"text rows with invalid utf-8 past a word of ascii",
                     rows({text("ascii ok"), text("ascii ok and \xff more")}), scalar(dtype::str), texts(2, 0, 27)});
    cases.push_back({"text rows with a truncated sequence at the end", rows({text("abcdefgh\xc3")}), scalar(dtype::str),
                     texts(1, 0, 9)});
    // Counterpart of the invalid cases: a complete two-byte sequence after eight ASCII bytes, and
    // sixteen bytes of pure ASCII, must both be accepted. The bytes are 10 + 16 = 26.
    cases.push_back(
        {"text rows of ascii and of valid utf-8 past a word",
         rows({text("abcdefgh\xc3\xa9"), text("abcdefghijklmnop")}), scalar(dtype::str),
         texts(2, 0, 26, {mcv(std::string("abcdefgh\xc3\xa9"), 1), mcv(std::string("abcdefghijklmnop"), 1)})});
    // A lone text that is not wrapped in rows() gets just a row count: neither its five bytes nor
    // a sketch is reported.
    cases.push_back({"text scalar", text("hello"), scalar(dtype::str), counts(1, 0)});
    cases.push_back({"bytes rows",
                     rows({nd::array::inline_value(dtype::bytes, std::string_view("abc")), none(dtype::bytes),
                           nd::array::inline_value(dtype::bytes, std::string_view("de"))}),
                     scalar(dtype::bytes), counts(3, 1, 5)});
    // Each non-null object counts 64 bytes whatever it holds: two of them make 128 here, and the
    // scalar in the next case makes 64.
    cases.push_back({"object rows", rows({nd::array(std::int32_t{1}), none(dtype::object), nd::array(std::int32_t{2})}),
                     scalar(dtype::object), counts(3, 1, 128)});
    cases.push_back({"object scalar", nd::array(std::int32_t{1}), scalar(dtype::object), counts(1, 0, 64)});
    cases.push_back({"int128", values<std::int64_t>({1, 2}), scalar(dtype::int128), counts(2, 0, 0)});
    // The element type has shape 3, so the 2 by 3 array is two rows rather than six values. All
    // six floats count towards the bytes, 6 * 4 = 24, but no numeric statistics are made.
    cases.push_back({"float32 samples with dimensions",
                     nd::impl::make_vector_array_with_shape(icm::vector<float>{1, 2, 3, 4, 5, 6}, icm::shape{2, 3}),
                     nd::type(dtype::float32, icm::shape{3}), counts(2, 0, 24)});
    // The bytes of every string inside a sample are added up: 2 + 1 for the first row, none for
    // the null, 4 for the last.
    cases.push_back({"text samples with dimensions",
                     rows({nd::make_string_vector_array(nd::string_list{"ab", "c"}), none(dtype::str),
                           nd::make_string_vector_array(nd::string_list{"dddd"})}),
                     nd::type(nd::scalar_type(dtype::str), 1), counts(3, 1, 7)});
    // The row count of 3 survives, but nothing gathered from the first row does: bytes, min, max,
    // sum and sketch must all be as if no value had been read.
    cases.push_back({"a row without storage ends the computation", rows({nd::array(1.0), nd::array(), nd::array(2.0)}),
                     scalar(dtype::float64), counts(3, 0, 0)});
    return cases;
}

TEST(compute_column_statistics, fills_the_record_by_dtype)
{
    for (const auto& c : statistics_cases()) {
        SCOPED_TRACE(c.name);
        const auto s = compute_column_statistics(c.data, c.element_type);
        const auto& e = c.expected;
        EXPECT_EQ(s.row_count, e.row_count);
        EXPECT_EQ(s.null_count, e.null_count);
        EXPECT_EQ(s.total_bytes, e.total_bytes);
        // The optionals are compared exactly, without a tolerance, so expected sums must be
        // written as a double addition that rounds the same way, as the 0.1234561 + 0.1234564 case
        // does.
        EXPECT_EQ(s.min_value, e.min_value);
        EXPECT_EQ(s.max_value, e.max_value);
        EXPECT_EQ(s.sum_value, e.sum_value);
        EXPECT_EQ(s.hll_sketch.size(), e.sketch_size);
        if (c.name == "twelve distinct") {
            // All twelve values appear once, so the test can fix the number of entries, their
            // count and their type, but not which values they are. A failure here ends the whole
            // test, leaving the later cases unrun.
            ASSERT_EQ(s.most_common_vals.size(), 10U);
            for (const auto& entry : s.most_common_vals) {
                EXPECT_EQ(entry.count, 1U);
                ASSERT_TRUE(std::holds_alternative<std::int64_t>(entry.value));
            }
        } else {
            expect_most_common(s.most_common_vals, e.most_common);
        }
    }
}

TEST(compute_column_statistics, most_common_values_are_cut_to_the_ten_most_counted)
{
    // Value v appears v + 1 times: 14 down to 5 must be kept, in that order.
    std::vector<std::uint16_t> items;
    for (std::uint16_t v = 0; v < 15; ++v) {
        items.insert(items.end(), v + 1U, v);
    }
    const auto s = compute_column_statistics(values(items), scalar(nd::dtype::uint16));
    ASSERT_EQ(s.most_common_vals.size(), 10U);
    for (std::size_t k = 0; k < 10; ++k) {
        // At k = 0 this expects value 14 with count 15, at k = 9 value 5 with count 6. All counts
        // differ, so positions can be compared directly.
        EXPECT_EQ(s.most_common_vals[k], mcv(std::uint64_t{14 - k}, 15 - k)) << k;
    }
}

// The larger of two values that print alike comes first here, the reverse of the table case, which
// rules out that the smaller one is chosen as the representative.
TEST(compute_column_statistics, float_keys_keep_the_first_value_seen)
{
    const auto s = compute_column_statistics(values<double>({0.1234564, 0.1234561, 7.0}), scalar(nd::dtype::float64));
    ASSERT_FALSE(s.most_common_vals.empty());
    EXPECT_EQ(s.most_common_vals.front(), mcv(0.1234564, 2));
}

// Doubles count together when "%f" prints them alike, wherever they lie:
// near zero on both sides, in runs of close neighbours, far apart. The model
// prints every value and counts by its text; ties keep the first text seen.
// Past a few thousand distinct texts the counts are kept in another way,
// hence a second, larger column.
TEST(compute_column_statistics, floats_count_as_their_printed_text_like_a_model_that_prints_each)
{
    for (const int count : {4000, 60000}) {
        SCOPED_TRACE(count);
        std::vector<double> items;
        // A fixed seed gives the same column on every run. It must not be zero, because the shifts
        // and xors below would then yield zero forever.
        std::uint64_t state = 88172645463325252ULL;
        const auto next = [&state] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return state;
        };
        // The scales set how many values share a text. With 1e-9 the 2000 magnitudes stay below
        // 0.000002 and collapse into a few texts, 3e-7 puts several neighbours into one text, and
        // 1.0 and 1e9 keep them apart.
        const double scales[] = {1e-9, 3e-7, 1e-6, 1.0, 1e9};
        for (int i = 0; i < count; ++i) {
            const double scale = scales[next() % 5];
            const double magnitude = static_cast<double>(next() % 2000) * scale;
            items.push_back(next() % 2 == 0 ? magnitude : -magnitude);
        }
        // The two zeros compare equal but print as "0.000000" and "-0.000000", so they belong to
        // different groups. Small negative values such as -1e-9 join the second one.
        items.push_back(0.0);
        items.push_back(-0.0);
        items.push_back(std::numeric_limits<double>::infinity());

        struct group {
            double first_value;
            std::uint64_t count;
            std::size_t first;
        };
        std::vector<std::string> order;
        std::map<std::string, group> model;
        for (std::size_t i = 0; i < items.size(); ++i) {
            // The longest "%f" output of a double is a sign, 309 digits, a point and six decimals,
            // so 400 characters hold it without truncation, which would merge distinct texts.
            char printed[400];
            std::snprintf(printed, sizeof(printed), "%f", items[i]);
            // try_emplace leaves an existing group untouched, so first_value and first stay those
            // of the earliest item with this text. The count starts at 0 because the next line
            // also runs for a new group.
            auto [it, inserted] = model.try_emplace(printed, group{items[i], 0, i});
            ++it->second.count;
        }
        std::vector<group> expected;
        for (const auto& [text, g] : model) {
            expected.push_back(g);
        }
        // The map yields groups in text order, so they are ranked anew. No two groups share a
        // first index, which makes the order total and lets the results be compared position by
        // position.
        std::sort(expected.begin(), expected.end(), [](const group& a, const group& b) {
            return a.count != b.count ? a.count > b.count : a.first < b.first;
        });

        const auto s = compute_column_statistics(values(items), scalar(nd::dtype::float64));
        ASSERT_EQ(s.most_common_vals.size(), 10U);
        for (std::size_t k = 0; k < 10; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(s.most_common_vals[k].count, expected[k].count);
            ASSERT_TRUE(std::holds_alternative<double>(s.most_common_vals[k].value));
            const double got = std::get<double>(s.most_common_vals[k].value);
            // Comparing bits rather than values tells 0.0 from -0.0, which == would treat as
            // equal.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected[k].first_value));
        }
    }
}

// The flat column holds 3 twice and the row column once, yet their sketches must match: neither
// repetition nor the way the data is stored may matter. Changing one value from 3 to 4 must show.
TEST(compute_column_statistics, equal_data_gives_equal_sketches)
{
    const auto type = scalar(nd::dtype::int32);
    const auto flat = compute_column_statistics(values<std::int32_t>({1, 2, 3, 3}), type).hll_sketch;
    const auto by_rows = compute_column_statistics(
        rows({nd::array(std::int32_t{1}), nd::array(std::int32_t{2}), nd::array(std::int32_t{3})}), type);
    const auto other = compute_column_statistics(values<std::int32_t>({1, 2, 4}), type).hll_sketch;
    EXPECT_EQ(flat.size(), 128U);
    EXPECT_EQ(flat, by_rows.hll_sketch);
    EXPECT_NE(flat, other);
}

std::string sketch_of(const nd::array& data, nd::dtype d)
{
    return compute_column_statistics(data, scalar(d)).hll_sketch;
}

TEST(compute_column_statistics, sketches_hash_the_value_bits)
{
    // Signed values hash as their unsigned pattern of the same width.
    EXPECT_EQ(sketch_of(values<std::int8_t>({-1}), nd::dtype::int8),
              sketch_of(values<std::uint8_t>({255}), nd::dtype::uint8));
    // The same number in a wider type has a different bit pattern, so -1 as int8 and as int64 must
    // not share a sketch.
    EXPECT_NE(sketch_of(values<std::int8_t>({-1}), nd::dtype::int8),
              sketch_of(values<std::int64_t>({-1}), nd::dtype::int64));
    // Floats hash as their IEEE pattern.
    EXPECT_EQ(sketch_of(values<float>({1.0F}), nd::dtype::float32),
              sketch_of(values<std::uint32_t>({0x3f800000U}), nd::dtype::uint32));
    EXPECT_EQ(sketch_of(values<double>({1.0}), nd::dtype::float64),
              sketch_of(values<std::uint64_t>({0x3ff0000000000000ULL}), nd::dtype::uint64));
    // Half-precision floats hash as nanounits.
    EXPECT_EQ(sketch_of(half_values<base::half>({1.0F}), nd::dtype::float16),
              sketch_of(values<std::int64_t>({1000000000}), nd::dtype::int64));
    // The nanounits are signed: -2.0 becomes -2 * 10^9 and must hash like that int64 value.
    EXPECT_EQ(sketch_of(half_values<base::bfloat16>({-2.0F}), nd::dtype::bfloat16),
              sketch_of(values<std::int64_t>({-2000000000}), nd::dtype::int64));
}

TEST(compute_column_statistics, one_value_sets_one_register)
{
    const auto sketch = sketch_of(values<std::uint64_t>({42}), nd::dtype::uint64);
    ASSERT_EQ(sketch.size(), 128U);
    const auto set = std::count_if(sketch.begin(), sketch.end(), [](char r) { return r != 0; });
    EXPECT_EQ(set, 1);
    // Registers are stored as char, which may be signed, so the value goes through unsigned char
    // before the unsigned comparisons.
    const auto highest = static_cast<unsigned char>(*std::max_element(sketch.begin(), sketch.end()));
    EXPECT_GE(highest, 1U);
    EXPECT_LE(highest, 58U);
}

TEST(compute_column_statistics, empty_text_raises_the_first_register)
{
    const auto s = compute_column_statistics(rows({text("")}), scalar(nd::dtype::str));
    // The checks below index the first register and start a range at begin() + 1, so a sketch of
    // another size must end the test here.
    ASSERT_EQ(s.hll_sketch.size(), 128U);
    EXPECT_EQ(static_cast<unsigned char>(s.hll_sketch[0]), 58U);
    EXPECT_TRUE(std::all_of(s.hll_sketch.begin() + 1, s.hll_sketch.end(), [](char r) { return r == 0; }));
    EXPECT_EQ(s.total_bytes, 0U);
    // The empty text is valid UTF-8 and is counted like any other.
    EXPECT_EQ(s.most_common_vals, std::vector<most_common_value>{mcv(std::string(), 1)});
}

// The same text arrives once as a row and once in a string vector. The third text differs in its
// last byte alone, which shows that bytes far past the eighth still reach the hash.
TEST(compute_column_statistics, texts_of_equal_bytes_give_equal_sketches)
{
    const auto type = scalar(nd::dtype::str);
    const auto a = compute_column_statistics(rows({text("a text of more than eight bytes")}), type).hll_sketch;
    const auto b = compute_column_statistics(
                       nd::make_string_vector_array(nd::string_list{"a text of more than eight bytes"}), type)
                       .hll_sketch;
    const auto c = compute_column_statistics(rows({text("a text of more than eight bytez")}), type).hll_sketch;
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

} // namespace
