/*
 * Writes arrays with nd::serialize_array, reads them back with nd::deserialize_array, and checks
 * values, shapes and dtypes, in some tests also the bytes themselves. Many tests go through
 * serialized, which turns the written bytes into a read buffer. Plain numeric arrays are written
 * flat, ragged rows as a dynamic body with offsets, and rows of dictionaries as blocks or, with
 * the columnar flag, as one column per key. Columnar tests read whole dictionaries back by row, so
 * they rely on the columns staying aligned with the rows. Null arrays, mixed dtypes and a damaged
 * column are expected to throw.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <simdjson.h>

#include "base/read_buffer.hpp"
#include "eval_test_support.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "nd/files/buffer_serialized_arrays.hpp"
#include "nd/files/serialize.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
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
    // The vector is moved into the buffer, so the bytes outlive this function and a caller can
    // compare the address of an array's data with them.
    return base::read_buffer::adopt(std::move(bytes));
}

std::string text_of(const nd::array& a)
{
    const auto bytes = a.data();
    // The length comes from the byte count and not from a terminator, so text that holds zero
    // bytes comes through whole.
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
    // An array of shape {0, 3} has no bytes and need not have an address to compare. For the other
    // cases both ends of b's data must lie within the serialized bytes, which a copy made while
    // reading would fail.
    if (!b.data().empty()) {
        EXPECT_EQ(std::memcmp(b.data().data(), a.data().data(), a.data().size()), 0);
        EXPECT_GE(b.data().data(), bytes.data());
        EXPECT_LE(b.data().data() + b.data().size(), bytes.data() + bytes.size());
    }
}

// Each dtype occurs once, with shapes of one to five extents. The case {0, 3} is the one without
// elements.
INSTANTIATE_TEST_SUITE_P(dtypes_and_shapes, serialize_numeric,
                         ::testing::Values(numeric_case{dtype::float32, {2, 3}}, numeric_case{dtype::boolean, {4}},
                                           numeric_case{dtype::uint8, {5}}, numeric_case{dtype::uint16, {2, 2}},
                                           numeric_case{dtype::uint32, {1}}, numeric_case{dtype::uint64, {3}},
                                           numeric_case{dtype::int8, {2, 1, 2}}, numeric_case{dtype::int16, {0, 3}},
                                           numeric_case{dtype::int32, {2, 2, 2, 2}}, numeric_case{dtype::int64, {3, 1}},
                                           numeric_case{dtype::float64, {2, 1, 3, 2, 1}},
                                           numeric_case{dtype::bfloat16, {3}}, numeric_case{dtype::float16, {2, 2}},
                                           numeric_case{dtype::int128, {2}}));

TEST(serialize_layout, flat_float_array_bytes)
{
    const nd::array a = make<float>({1, 2, 3, 4, 5, 6}, {2, 3});
    nd::byte_vector bytes;
    const nd::serialized_layout layout = nd::serialize_array(a, bytes);
    // The seven header bytes are followed by a word that counts the extents, two words for the
    // extents and six floats: 7 + 8 + 16 + 24 = 55 bytes. The data thus begins at 7 + 8 + 16 = 31,
    // the offset the layout has to report.
    ASSERT_EQ(bytes.size(), 7u + 8 + 16 + 24);
    const std::vector<std::uint8_t> header(bytes.begin(), bytes.begin() + 7);
    EXPECT_EQ(header, (std::vector<std::uint8_t>{3, 0, 0, 0, 0, 9, 0}));
    std::uint64_t words[3];
    // The words begin at byte 7, which is no multiple of eight, so they are copied out and not
    // read through a cast pointer.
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
    // A scalar has no extents, so only the word that counts them stands between the header and the
    // value: 7 + 8 + 8 = 23 bytes.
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
    // Byte 4 is 0 in the header of the flat array above and 1 for this dynamic body. It is checked
    // before the bytes are moved into the buffer, which leaves the vector without them.
    EXPECT_EQ(bytes[4], 1);
    const base::read_buffer buffer = base::read_buffer::adopt(std::move(bytes));
    const nd::array b = nd::deserialize_array(buffer);
    EXPECT_TRUE(b.is_dynamic());
    EXPECT_EQ(b.shape(), (icm::shape{2}));
    // The rows differ in length, so the shape gives only the number of rows, while ndim also
    // counts the dimension inside each row.
    EXPECT_EQ(b.ndim(), 2);
    const auto* holder = dynamic_cast<const nd::array::concrete_holder_<nd::impl::full_buffer_array>*>(b.holder());
    ASSERT_NE(holder, nullptr);
    // The offsets are in bytes, with one more entry than there are rows. Row 0 has two floats and
    // ends at 8, row 1 has one and ends at 12, so a row's size is the difference of two
    // neighbours.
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

TEST(serialize_layout, ragged_rows_of_many_dimensions_read_back_their_shapes_and_values)
{
    // Element shapes of up to three extents are held inline, longer ones on
    // the heap: both kinds come back from a body's shape table.
    const std::vector<std::vector<icm::shape>> cases = {
        {icm::shape{1, 2, 2}, icm::shape{2, 1, 3}},
        {icm::shape{2, 1, 1, 2}, icm::shape{1, 1, 1, 3}},
        {icm::shape{1, 2, 1, 1, 1, 2}, icm::shape{3, 1, 1, 1, 1, 1}, icm::shape{1, 1, 1, 1, 1, 1}},
    };
    for (const auto& shapes : cases) {
        SCOPED_TRACE(testing::Message() << shapes.front().size() << " dimensions");
        std::vector<nd::array> rows;
        std::vector<std::vector<float>> written;
        int first = 1;
        for (const auto& shape : shapes) {
            // The numbering runs on from row to row, so a value taken from the wrong row shows up:
            // in the first case the rows hold 1 to 4 and 5 to 10. The row has to be made before
            // the loop below advances first.
            rows.push_back(nd::testing::iota<float>(shape, first));
            auto& values = written.emplace_back();
            for (std::int64_t k = 0; k < shape.volume(); ++k) {
                values.push_back(static_cast<float>(first++));
            }
        }
        const nd::array b = nd::deserialize_array(serialized(dynamic_of(rows)));
        ASSERT_TRUE(b.is_dynamic());
        ASSERT_EQ(b.size(), shapes.size());
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            const nd::array element = b[i];
            EXPECT_EQ(element.shape(), shapes[i]);
            EXPECT_EQ(values_of<float>(element), written[i]);
        }
    }
}

TEST(serialize_layout, nested_rows_nulls_and_strings)
{
    // Row 0 is itself ragged and row 1 is a plain array of shape {1, 3}, so one body holds a
    // nested element beside a flat one.
    const nd::array nested = nd::deserialize_array(
        serialized(dynamic_of({dynamic_of({make<std::int16_t>({1}, {1}), make<std::int16_t>({2, 3}, {2})}),
                               make<std::int16_t>({4, 5, 6}, {1, 3})})));
    EXPECT_TRUE(nested[0].is_dynamic());
    EXPECT_EQ(values_of<std::int16_t>(nested[0][1]), (std::vector<std::int16_t>{2, 3}));
    EXPECT_EQ(nested[1].shape(), (icm::shape{1, 3}));
    EXPECT_EQ(values_of<std::int16_t>(nested[1]), (std::vector<std::int16_t>{4, 5, 6}));

    // A null has no values to carry its type, so its dimension count and dtype must be stored and
    // come back, both alone and, further down, as an element beside a real row.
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
    const nd::array one =
        nd::deserialize_array(serialized(nd::array::inline_value(dtype::str, std::string_view("hi"))));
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
    // Dictionaries held in one vector array come back with the shape {3}, and the one without keys
    // must return as {} and not as a null.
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
    const nd::array a =
        dynamic_of({dict_scalar(R"({"a":1,"b":"x","c":{"d":1.5}})"), dict_scalar(R"({"a":2,"b":"yy","c":{"d":2.5}})"),
                    dict_scalar(R"({"a":3.5,"b":"zzz","c":{"d":3.5}})")});
    const nd::array b = nd::deserialize_array(serialized(a, true));
    EXPECT_EQ(b.shape(), (icm::shape{3}));
    EXPECT_EQ(b.dtype(), dtype::object);
    // The values alone could not tell whether the columnar flag had any effect, so the holder's
    // type is checked as well.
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
    // Row 0 has no "b", row 1 is a null and row 2 has no "a". The columns need an entry for such
    // rows too: if column "a" held only the values present, the 4 of row 3 would be at position 1
    // and be read for the wrong row.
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

// Rows of dictionaries whose field "n" holds dictionaries too: its column is
// itself a body of dictionaries, where a row without items has a placeholder.
TEST(serialize_dicts, a_row_without_items_reads_beside_a_column_of_dictionaries)
{
    const nd::array a =
        dynamic_of({dynamic_of({dict_scalar(R"({"n":{"f":1},"i":1})"), dict_scalar(R"({"n":{"f":2},"i":2})")}),
                    nd::make_empty_array(dtype::object, icm::shape{0}),
                    dynamic_of({dict_scalar(R"({"n":{"f":3},"i":3})"), dict_scalar(R"({"n":{"f":4},"i":4})")})});
    const nd::array b = nd::deserialize_array(serialized(a, true));
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[1].size(), 0u);
    // The row after the empty one shows whether the columns still line up: its items must be the
    // third and fourth dictionaries, both in the plain field "i" and inside the dictionaries of
    // "n".
    const nd::array last = b[2];
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(nd::element_at(last[1], 0).at("i").value<std::int64_t>(0), 4);
    EXPECT_EQ(nd::element_at(nd::element_at(last[0], 0).at("n"), 0).at("f").value<std::int64_t>(0), 3);
}

// Many dictionaries with "a" missing at known places, so that its column is
// stored nested with nulls, the way a column of optional values is.
nd::array dictionaries_with_gaps(int n)
{
    std::vector<nd::array> elements;
    elements.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // The gaps are at 3, 10, 17 and so on. Elsewhere "a" is i * 3 - 1000, so element 0 has
        // -1000 and element 334 has 2. The function expect_dictionary_written repeats both
        // formulas, so the two must change together.
        elements.push_back(i % 7 == 3 ? dict_scalar(R"({"b":"gap"})")
                                      : dict_scalar(fmt::format(R"({{"a":{},"b":"v"}})", i * 3 - 1000)));
    }
    return dynamic_of(std::move(elements));
}

void expect_dictionary_written(const nd::array& b, int i)
{
    SCOPED_TRACE(i);
    const nd::dict d = nd::element_at(b[static_cast<std::uint64_t>(i)], 0);
    if (i % 7 == 3) {
        EXPECT_TRUE(d.at("a").is_null_value());
        EXPECT_EQ(text_of(d.at("b")), "gap");
    } else {
        EXPECT_EQ(d.at("a").value<std::int64_t>(0), i * 3 - 1000);
        EXPECT_EQ(text_of(d.at("b")), "v");
    }
}

// Every element of a long columnar body in turn: each column is decoded
// once, not once per element, so this stays linear in the element count.
TEST(serialize_dicts, every_element_of_a_long_columnar_body_reads_in_linear_time)
{
    constexpr int n = 100000;
    const nd::array b = nd::deserialize_array(serialized(dictionaries_with_gaps(n), true));
    ASSERT_EQ(b.size(), static_cast<std::uint64_t>(n));
    // The clock starts once the body has been written and opened, so the limit covers the element
    // reads alone. It is checked after each element, so a slow read ends early and reports how far
    // it got.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < n; ++i) {
        expect_dictionary_written(b, i);
        if (std::chrono::steady_clock::now() > deadline) {
            FAIL() << "only " << i << " of " << n << " elements read in 20 s";
        }
    }
}

// Threads reading one columnar array at once share the columns decoded by
// whichever of them came first.
TEST(serialize_dicts, threads_reading_one_columnar_body_get_the_values_written)
{
    constexpr int n = 4000;
    constexpr int thread_count = 4;
    const nd::array b = nd::deserialize_array(serialized(dictionaries_with_gaps(n), true));
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&b, t] {
            for (int k = 0; k < n; ++k) {
                // Since 13 and 4000 share no factor, each thread visits every element exactly
                // once, though not in row order. The starts 0, 997, 1994 and 2991 keep the threads
                // apart, so they ask for different elements while the columns are first decoded.
                expect_dictionary_written(b, (k * 13 + t * 997) % n);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

// A column that cannot be decoded fails every read with the same error,
// not only the first one.
TEST(serialize_dicts, a_broken_column_refuses_every_read)
{
    nd::byte_vector bytes;
    nd::serialize_array(dictionaries_with_gaps(50), bytes, true);
    nd::array_header header;
    const format::byte_span span(bytes.data(), bytes.size());
    // The header is parsed here only to learn where the column to be damaged lies. The prefix
    // comes first, then the body, whose keys and offsets are used below.
    header.parse_prefix(span);
    header.parse_body(span);
    ASSERT_EQ(header.keys.size(), 2u);
    // The order of the two columns is not assumed: if "a" is not the first key, it is the second.
    const std::size_t a_column = header.keys[0].key == "a" ? 0 : 1;
    ASSERT_TRUE(header.is_nested_element(a_column));
    // The element count at the start of the nested "a" column, made huge.
    const std::size_t at = static_cast<std::size_t>(header.cursor) + header.offsets[a_column];
    const std::uint64_t huge = std::uint64_t{1} << 60;
    std::memcpy(bytes.data() + at, &huge, sizeof huge);
    // Opening the bytes happens outside the try block, so the damage must not throw yet: it has to
    // come to light when an element is read.
    const nd::array broken = nd::deserialize_array(base::read_buffer::adopt(std::move(bytes)));
    std::string first_error;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            (void)broken[1];
            // This failure does not end the test, so the second attempt still runs. If neither
            // attempt throws, first_error stays empty and the check after the loop fails as well.
            ADD_FAILURE() << "the broken column was read";
        } catch (const format::truncated_buffer& e) {
            if (attempt == 0) {
                first_error = e.what();
            } else {
                EXPECT_EQ(e.what(), first_error);
            }
        }
    }
    EXPECT_NE(first_error, "");
}

TEST(serialize_base64, round_trips_through_json_text)
{
    for (const auto& sample : nd::testing::serialize_samples()) {
        // The arrays are serialized below without the columnar flag, so the samples meant for it
        // are left out.
        if (sample.columnar) {
            continue;
        }
        const boost::json::string text = nd::to_base64(sample.array);
        const std::string json = "\"" + std::string(text.c_str()) + "\"";
        const nd::array back = nd::from_base64(icm::parse_json(json));
        // Both arrays are serialized again and compared as bytes, which checks dtype, shape and
        // values at once, whatever kind of array holds them.
        nd::byte_vector again;
        nd::serialize_array(back, again);
        nd::byte_vector original;
        nd::serialize_array(sample.array, original);
        EXPECT_EQ(again, original) << sample.name;
    }
    // The text has to be a JSON string; a number is refused with the JSON parser's own error.
    EXPECT_THROW(nd::from_base64(icm::parse_json("12")), simdjson::simdjson_error);
}

TEST(serialize_layout, version_two_input_with_nested_bytes)
{
    nd::byte_vector bytes;
    // The type of the argument decides how many bytes are added, so the calls spell it out: 1.0f
    // adds four bytes where 1.0 would add eight.
    const auto put = [&bytes](const auto value) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
        bytes.insert(bytes.end(), p, p + sizeof(value));
    };
    // This header takes six bytes, one fewer than in flat_float_array_bytes, and its first word is
    // 2 instead of 3. The eight-byte words therefore begin at byte 6, and reading them from byte 7
    // would garble everything after.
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
    // Three offsets follow, 0, 8 and 12, counted in bytes from the first float. Row 0 thus gets 1
    // and 2, and row 1 gets 3.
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
    // Both elements hold an item, so neither can simply take on the other's dtype, as an element
    // without items does in the next test.
    EXPECT_THROW(nd::serialize_array(dynamic_of({make<std::int64_t>({1}, {1}), iota_of(dtype::str, {1})}), mixed),
                 nd::invalid_operation);
}

// An empty list is made with a dtype of its own (uint8): beside rows of
// dictionaries or texts it holds nothing that dtype would describe, and is
// written, and read back, as the empty element of the body's dtype.
TEST(serialize_layout, an_element_without_items_takes_the_body_dtype)
{
    const nd::array empty = nd::make_empty_array(dtype::uint8, icm::shape{0});
    const nd::array dicts = dynamic_of({dict_scalar(R"({"a":1})"), dict_scalar(R"({"a":2})")});
    struct empty_case {
        std::string name;
        nd::array array;
        // Positions of the outer rows that must come back with no items. The deeper case lists
        // none, because its empty element lies one level down and is checked after the loop.
        std::vector<std::size_t> empty_at;
        dtype body;
    };
    // The checks after the loop pick cases[2] and cases[3] by position, so a new case belongs at
    // the end.
    const std::vector<empty_case> cases = {
        {"dictionaries, empty in the middle", dynamic_of({dicts, empty, dicts}), {1}, dtype::object},
        {"dictionaries, empty last", dynamic_of({dicts, empty}), {1}, dtype::object},
        {"texts, empty in the middle",
         dynamic_of({iota_of(dtype::str, {2}), empty, iota_of(dtype::str, {1})}),
         {1},
         dtype::str},
        {"one level deeper", dynamic_of({dynamic_of({dicts, empty})}), {}, dtype::object},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nd::array b = nd::deserialize_array(serialized(c.array));
        ASSERT_EQ(b.size(), c.array.size());
        EXPECT_EQ(b.dtype(), c.body);
        for (std::uint64_t i = 0; i < b.size(); ++i) {
            const bool is_empty_row = std::find(c.empty_at.begin(), c.empty_at.end(), i) != c.empty_at.end();
            EXPECT_EQ(b[i].size(), is_empty_row ? 0u : c.array[i].size()) << i;
            EXPECT_EQ(b[i].dtype(), c.body) << i;
        }
    }
    const nd::array deeper = nd::deserialize_array(serialized(cases[3].array));
    ASSERT_EQ(deeper[0].size(), 2u);
    // The path leads to outer row 0, its first element, and the second dictionary there, whose "a"
    // is 2. The empty element beside it must not have shifted anything.
    EXPECT_EQ(nd::element_at(deeper[0][0][1], 0).at("a").value<std::int64_t>(0), 2);
    EXPECT_EQ(deeper[0][1].size(), 0u);
    const nd::array texts = nd::deserialize_array(serialized(cases[2].array));
    EXPECT_EQ(text_of(texts[0][1]), "beta");
    EXPECT_EQ(text_of(texts[2][0]), "alpha");
}

// Rows of dictionaries read from JSON text whose field is null in each of
// them: the field's column holds rows of object nulls and no dictionary, and
// a columnar body still keeps every value.
TEST(serialize_dicts, rows_whose_field_is_null_in_every_dictionary_read_back)
{
    const nd::array a =
        dynamic_of({dynamic_of({dict_scalar(R"({"f":null,"n":1})"), dict_scalar(R"({"f":null,"n":2})")}),
                    nd::make_empty_array(dtype::object, icm::shape{0}),
                    dynamic_of({dict_scalar(R"({"f":null,"n":3})"), dict_scalar(R"({"f":null,"n":4})")})});
    const nd::array b = nd::deserialize_array(serialized(a, true));
    ASSERT_EQ(b.size(), 3u);
    ASSERT_EQ(b[0].size(), 2u);
    EXPECT_EQ(b[1].size(), 0u);
    ASSERT_EQ(b[2].size(), 2u);
    std::int64_t expected = 1;
    // The counter runs on across rows: row 0 has 1 and 2, row 2 has 3 and 4. Row 1 has no
    // dictionaries and is passed over, so a shift caused by it would show in row 2.
    for (const std::uint64_t row : {0u, 2u}) {
        for (std::uint64_t j = 0; j < b[row].size(); ++j, ++expected) {
            const nd::dict d = nd::element_at(b[row][j], 0);
            EXPECT_TRUE(d.at("f").is_null_value()) << row << " " << j;
            EXPECT_EQ(d.at("n").value<std::int64_t>(0), expected) << row << " " << j;
        }
    }
}

nd::array byte_string(std::string_view text)
{
    // A string_view does not own its characters, so they are copied and the array does not depend
    // on the caller's string.
    return nd::make_buffer_array(base::read_buffer::copy_of(std::span<const std::uint8_t>(
                                     reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
                                 dtype::bytes);
}

nd::array pair_of(nd::array value)
{
    nd::dict::byte_ordered_map map;
    // The null flag is taken before the value is moved into the map; in the other order it would
    // be asked of an array already given away.
    map.emplace("is_null", nd::array(value.is_null_value()));
    map.emplace("value", std::move(value));
    return nd::impl::scalar_array::make_holder(nd::dict(std::move(map)));
}

// An encoded file kept in a dictionary (a one-dimensional bytes array, one
// byte per element) is written as a nested body of its single bytes: it
// reads back as the one byte string again, whole and evaluable.
TEST(serialize_dicts, byte_strings_in_a_columnar_body_read_back_whole)
{
    std::string file(300, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) {
        // Multiplying by 7 reaches all 256 byte values within the first 256 positions. Position 73
        // gives 512, which is cast to a zero byte, so code that stopped at a zero would lose the
        // rest of the file.
        file[i] = static_cast<char>(i * 7 + 1);
    }
    const std::vector<std::string> written = {file, "", "x", file.substr(5, 17)};
    std::vector<nd::array> rows;
    for (const auto& w : written) {
        rows.push_back(pair_of(byte_string(w)));
    }
    // A null of another dtype and of three dimensions goes in as row 1, and the byte strings
    // around it must still come back as bytes. It shifts the later rows by one: written[0] is row
    // 0, written[1] is row 2 and written[3] is row 4, hence the index used in the loop.
    rows.insert(rows.begin() + 1, pair_of(nd::impl::make_none_array(3, dtype::uint8)));
    const nd::array b = nd::deserialize_array(serialized(dynamic_of(std::move(rows)), true));
    ASSERT_EQ(b.size(), written.size() + 1);
    EXPECT_TRUE(nd::element_at(b[1], 0).at("value").is_null_value());
    for (std::size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(i);
        const nd::array v = nd::element_at(b[i == 0 ? 0 : i + 1], 0).at("value");
        EXPECT_EQ(v.dtype(), dtype::bytes);
        EXPECT_EQ(v.shape(), (icm::shape{static_cast<std::int64_t>(written[i].size())}));
        EXPECT_EQ(text_of(nd::eval(v)), written[i]);
    }
}

// Byte strings longer than one byte stay elements of their own.
TEST(serialize_dicts, a_list_of_byte_strings_keeps_its_elements)
{
    const auto scalar_bytes = [](std::string text) {
        // The text is put in a shared string that the buffer can hold on to after the lambda
        // returns. The empty shape makes the whole text a single element, whatever its length.
        auto owned = std::make_shared<const std::string>(std::move(text));
        return nd::adapt_buffer(base::read_buffer::of_string(owned), icm::shape{}, dtype::bytes);
    };
    // The item "c" is one byte long, as the pieces of a split byte string would be, but here the
    // three items must stay apart.
    const nd::array list = dynamic_of({scalar_bytes("ab"), scalar_bytes("c"), scalar_bytes("def")});
    const nd::array b = nd::deserialize_array(serialized(dynamic_of({pair_of(list)}), true));
    const nd::array v = nd::element_at(b[0], 0).at("value");
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(text_of(nd::eval(v[0])), "ab");
    EXPECT_EQ(text_of(nd::eval(v[1])), "c");
    EXPECT_EQ(text_of(nd::eval(v[2])), "def");
}

} // namespace
