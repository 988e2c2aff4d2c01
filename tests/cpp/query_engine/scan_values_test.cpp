// Values of every column kind read through morvenic_scan by DuckDB, compared
// with the values the test wrote.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "scan_test_support.hpp"

namespace {

using scan_test::make_source;
using test_columns::memory_column;

// Writes columns in memory, exposes them to DuckDB through a scan, and checks what SQL reads back,
// including NULLs, nested values, types and conversion errors. Tests build columns with `numbers`,
// `texts` or memory_column directly, gather them with make_source, and put the text returned by
// `expose` after FROM. A column's declared type is given apart from its samples, which lets the
// conversion tests make the two disagree. The shape passed to `generic` describes one row's value:
// empty for a scalar, {2, 3} for a matrix, dynamic for lists of varying length.
morvenic_core::type generic(nd::dtype d, icm::shape shape = {})
{
    return morvenic_core::type::make_generic(nd::type(d, std::move(shape)));
}

// T is the type the samples are stored in and `type` is what the column declares; nothing here
// checks that they agree. Later tests rely on this, storing 64-bit integers under an int8 column
// for instance.
template <typename T>
std::shared_ptr<heimdall::column_view> numbers(const std::string& name, std::vector<T> values, morvenic_core::type type)
{
    // Copies element by element through iterators, which also works for bool, where
    // std::vector<bool> packs its elements and has no bool array to hand over.
    return std::make_shared<memory_column>(
        name, nd::impl::make_vector_array(icm::vector<T>(values.begin(), values.end())), std::move(type));
}

// Text rows; an empty optional is a null element.
std::shared_ptr<heimdall::column_view> texts(const std::string& name, std::vector<std::optional<std::string>> values,
                                             morvenic_core::type type = morvenic_core::type::make_text())
{
    icm::vector<nd::array> rows;
    for (const auto& v : values) {
        // An empty string is still a string array. Just the empty optional becomes a
        // default-constructed array, the null element, which keeps '' and NULL distinct.
        rows.push_back(v ? nd::make_string_array(*v) : nd::array());
    }
    return std::make_shared<memory_column>(name, nd::impl::make_dynamic_array(std::move(rows)), std::move(type));
}

using scan_values = scan_test::with_main_queue;

// Sends the limits of each integer width through the scan, together with small values and floats
// of large and small magnitude. 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour
// through double would return 9007199254740992.
TEST_F(scan_values, numbers_of_every_width_arrive_unchanged)
{
    constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    auto source = make_source({
        numbers<bool>("b", {true, false, true}, generic(nd::dtype::boolean)),
        numbers<std::int8_t>("i8", {-128, 0, 127}, generic(nd::dtype::int8)),
        numbers<std::int16_t>("i16", {-32768, 1, 32767}, generic(nd::dtype::int16)),
        numbers<std::int32_t>("i32", {-2147483647 - 1, 2, 2147483647}, generic(nd::dtype::int32)),
        numbers<std::int64_t>("i64", {i64_min, 3, 9007199254740993}, generic(nd::dtype::int64)),
        numbers<std::uint8_t>("u8", {0, 1, 255}, generic(nd::dtype::uint8)),
        numbers<std::uint16_t>("u16", {0, 2, 65535}, generic(nd::dtype::uint16)),
        numbers<std::uint32_t>("u32", {0, 3, 4294967295u}, generic(nd::dtype::uint32)),
        numbers<std::uint64_t>("u64", {0, 4, u64_max}, generic(nd::dtype::uint64)),
        numbers<float>("f32", {-1.5f, 0.25f, 3.0e38f}, generic(nd::dtype::float32)),
        numbers<double>("f64", {-2.5, 1e-300, 1e300}, generic(nd::dtype::float64)),
    });
    scan_test::scan_database db;
    const auto scan = db.expose(*source);
    // There is no ORDER BY, so the comparison below also expects the rows in the order they were
    // written.
    auto result = db.ok("SELECT * FROM " + scan);
    ASSERT_EQ(result->RowCount(), 3u);
    const std::vector<std::vector<std::string>> expected = {
        {"true", "-128", "-32768", "-2147483648", "-9223372036854775808", "0", "0", "0", "0", "-1.5", "-2.5"},
        {"false", "0", "1", "2", "3", "1", "2", "3", "4", "0.25", "1e-300"},
        {"true", "127", "32767", "2147483647", "9007199254740993", "255", "65535", "4294967295", "18446744073709551615",
         "3e+38", "1e+300"},
    };
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < expected[r].size(); ++c) {
            SCOPED_TRACE(result->names[c] + " row " + std::to_string(r));
            // GetValue takes the column first and the row second, the reverse of the indexing into
            // `expected`.
            EXPECT_EQ(result->GetValue(c, r).ToString(), expected[r][c]);
        }
    }
    // The texts compared above do not carry a type, so a bool delivered as the text "true" would
    // pass them. Columns 0 and 8 are "b" and "u64".
    EXPECT_EQ(result->types[0], duckdb::LogicalType::BOOLEAN);
    EXPECT_EQ(result->types[8], duckdb::LogicalType::UBIGINT);
}

TEST_F(scan_values, null_elements_stay_null_in_nullable_and_number_columns)
{
    // The integers are built one array per row, because the `numbers` helper takes plain values
    // and has no way to express a null element.
    icm::vector<nd::array> ints;
    ints.push_back(nd::array(std::int64_t{7}));
    ints.push_back(nd::array());
    ints.push_back(nd::array(std::int64_t{-1}));
    auto source = make_source({
        texts("t", {std::string("a"), std::nullopt, std::string("")},
              morvenic_core::type::make_nullable(morvenic_core::type::make_text())),
        std::make_shared<memory_column>("n", nd::impl::make_dynamic_array(std::move(ints)), generic(nd::dtype::int64)),
        // A null element of a plain text column is NULL as well, never ''.
        texts("plain", {std::string("b"), std::nullopt, std::string("c")}),
    });
    scan_test::scan_database db;
    const auto scan = db.expose(*source);
    // Results are read by position below: 0 is t, 1 is t IS NULL, 2 is t = '', 3 is n, 4 is n IS
    // NULL and 5 is plain.
    auto result = db.ok("SELECT t, t IS NULL, t = '', n, n IS NULL, plain FROM " + scan);
    ASSERT_EQ(result->RowCount(), 3u);
    EXPECT_EQ(result->GetValue(0, 0).ToString(), "a");
    EXPECT_TRUE(result->GetValue(0, 1).IsNull());
    EXPECT_EQ(result->GetValue(1, 1), duckdb::Value::BOOLEAN(true));
    // The empty text is a value, not NULL.
    EXPECT_EQ(result->GetValue(2, 2), duckdb::Value::BOOLEAN(true));
    EXPECT_EQ(result->GetValue(4, 2), duckdb::Value::BOOLEAN(false));
    EXPECT_EQ(result->GetValue(3, 0).ToString(), "7");
    EXPECT_TRUE(result->GetValue(3, 1).IsNull());
    EXPECT_EQ(result->GetValue(3, 2).ToString(), "-1");
    EXPECT_TRUE(result->GetValue(5, 1).IsNull());
    // Aggregates see NULLs as missing, not as 0 or ''.
    auto counts = db.ok("SELECT count(t), count(n), sum(n), count(plain) FROM " + scan);
    // Two of three rows count: 'a' and the empty text. count(n) matters beside the sum, because a
    // null read as 0 would leave the sum at 7 + -1 = 6 but raise the count to 3.
    EXPECT_EQ(counts->GetValue(0, 0).ToString(), "2");
    EXPECT_EQ(counts->GetValue(1, 0).ToString(), "2");
    EXPECT_EQ(counts->GetValue(2, 0).ToString(), "6");
    EXPECT_EQ(counts->GetValue(3, 0).ToString(), "2");
}

// The columns have 4, 2 and 1 samples, and the view is as long as the longest. Rows 2 and 3 of
// "short" and rows from 1 on of "words" have no sample and must read as NULL, not end the scan
// early or repeat a value.
TEST_F(scan_values, a_column_shorter_than_the_view_reads_null_past_its_end)
{
    auto source = make_source({
        numbers<std::int64_t>("long", {1, 2, 3, 4}, generic(nd::dtype::int64)),
        numbers<std::int64_t>("short", {10, 20}, generic(nd::dtype::int64)),
        texts("words", {std::string("x")}),
    });
    scan_test::scan_database db;
    // Ordering by the full-length column makes result row r correspond to sample r, so the NULL
    // positions can be checked by index.
    auto result = db.ok("SELECT long, short, words FROM " + db.expose(*source) + " ORDER BY long");
    ASSERT_EQ(result->RowCount(), 4u);
    EXPECT_EQ(result->GetValue(1, 1).ToString(), "20");
    EXPECT_TRUE(result->GetValue(1, 2).IsNull());
    EXPECT_TRUE(result->GetValue(1, 3).IsNull());
    EXPECT_EQ(result->GetValue(2, 0).ToString(), "x");
    EXPECT_TRUE(result->GetValue(2, 1).IsNull());
}

// Covers columns whose rows are not scalars: JSON objects, fixed-length vectors, lists of varying
// length and matrices. Both the values and the SQL types they arrive as are checked.
TEST_F(scan_values, json_lists_embeddings_and_matrices)
{
    icm::vector<nd::dict> dicts;
    dicts.emplace_back(icm::parse_json(R"({"a": 1, "tags": ["x", "y"]})"));
    dicts.emplace_back(icm::parse_json(R"({"a": 2})"));
    icm::vector<nd::array> ragged;
    ragged.push_back(nd::impl::make_vector_array(icm::vector<std::int32_t>{1, 2, 3}));
    // An empty list is a value in its own right: its length is expected to be 0 below, which a
    // NULL row would not give.
    ragged.push_back(nd::impl::make_vector_array(icm::vector<std::int32_t>{}));
    // For "emb" and "grid" the array's first dimension counts rows, and the declared type covers
    // just the rest. The 12 numbers of "grid" with shape {2, 2, 3} make two rows of 2 x 3, so row
    // 1 starts at the seventh number, 7.
    auto source = make_source({
        std::make_shared<memory_column>("meta", nd::impl::make_vector_array(std::move(dicts)),
                                        morvenic_core::dict_type{}),
        std::make_shared<memory_column>(
            "emb",
            nd::impl::make_vector_array_with_shape(icm::vector<float>{0.5f, 1, 2, -3, 4, 5.25f}, icm::shape{2, 3}),
            morvenic_core::type::make_embedding(3, nd::dtype::float32, morvenic_core::morvenic_index_type::none)),
        std::make_shared<memory_column>("ragged", nd::impl::make_dynamic_array(std::move(ragged)),
                                        generic(nd::dtype::int32, icm::shape::dynamic())),
        std::make_shared<memory_column>(
            "grid",
            nd::impl::make_vector_array_with_shape(icm::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                                                   icm::shape{2, 2, 3}),
            generic(nd::dtype::uint8, icm::shape{2, 3})),
    });
    scan_test::scan_database db;
    const auto scan = db.expose(*source);
    // JSON path indices start at 0, so '$.tags[1]' is the second tag. `->>` gives bare text,
    // whereas casting the result of json_extract keeps the JSON quotes, hence "\"y\"" among the
    // expectations.
    auto result = db.ok(
        "SELECT meta->>'a', json_extract(meta, '$.tags[1]')::VARCHAR, emb, len(ragged), ragged, grid FROM " + scan);
    ASSERT_EQ(result->RowCount(), 2u);
    EXPECT_EQ(result->GetValue(0, 0).ToString(), "1");
    EXPECT_EQ(result->GetValue(1, 0).ToString(), "\"y\"");
    EXPECT_EQ(result->GetValue(0, 1).ToString(), "2");
    EXPECT_EQ(result->GetValue(2, 0).ToString(), "[0.5, 1.0, 2.0]");
    EXPECT_EQ(result->GetValue(2, 1).ToString(), "[-3.0, 4.0, 5.25]");
    EXPECT_EQ(result->GetValue(4, 0).ToString(), "[1, 2, 3]");
    EXPECT_EQ(result->GetValue(3, 1).ToString(), "0");
    EXPECT_EQ(result->GetValue(5, 0).ToString(), "[[1, 2, 3], [4, 5, 6]]");
    EXPECT_EQ(result->GetValue(5, 1).ToString(), "[[7, 8, 9], [10, 11, 12]]");
    // One row is enough, as typeof depends on the column and not on the value. The embedding
    // arrives as FLOAT[], a list without a fixed length, although its declared size is 3.
    auto types = db.ok("SELECT typeof(meta), typeof(emb), typeof(ragged), typeof(grid) FROM " + scan + " LIMIT 1");
    EXPECT_EQ(types->GetValue(0, 0).ToString(), "JSON");
    EXPECT_EQ(types->GetValue(1, 0).ToString(), "FLOAT[]");
    EXPECT_EQ(types->GetValue(2, 0).ToString(), "INTEGER[]");
    EXPECT_EQ(types->GetValue(3, 0).ToString(), "UTINYINT[][]");
}

TEST_F(scan_values, timestamps_from_epoch_seconds)
{
    auto source = make_source({numbers<std::int64_t>("ts", {0, 1700000000}, generic(nd::dtype::int64))});
    scan_test::scan_database db;
    auto result = db.ok("SELECT to_timestamp(ts)::TIMESTAMP::VARCHAR FROM " + db.expose(*source) + " ORDER BY ts");
    // The expected texts are UTC. 1700000000 seconds are 19675 days and 80000 seconds, and 80000
    // seconds are 22:13:20.
    EXPECT_EQ(result->GetValue(0, 0).ToString(), "1970-01-01 00:00:00");
    EXPECT_EQ(result->GetValue(0, 1).ToString(), "2023-11-14 22:13:20");
}

// Samples whose dtype differs from the column's are converted, never wrapped.
TEST_F(scan_values, narrowing_values_fail_naming_the_column_and_row)
{
    // A column whose samples do not all fit its declared type, with the message that reading it
    // must produce.
    struct narrowing_case {
        std::string label;
        std::shared_ptr<heimdall::column_view> column;
        std::string error;
    };
    // Rows in the messages count from 0: 300 is the second sample and is reported at row 1.
    // Wrapping would have given 44 for 300 in 8 bits, 4294967295 for -1 as unsigned 32 bits, and
    // -1 for 2^64 - 1 as signed 64 bits. In "whole", 1.5 and 2.0 come first and raise no error, so
    // the NaN at row 2 is the one named.
    const narrowing_case cases[] = {
        {"300 into TINYINT", numbers<std::int64_t>("small", {1, 300}, generic(nd::dtype::int8)),
         "pg_morvenic: value 300 does not fit TINYINT in column \"small\" at row 1"},
        {"-1 into UINTEGER", numbers<std::int64_t>("count", {-1}, generic(nd::dtype::uint32)),
         "pg_morvenic: value -1 does not fit UINTEGER in column \"count\" at row 0"},
        {"NaN into INTEGER", numbers<double>("whole", {1.5, 2.0, std::nan("")}, generic(nd::dtype::int32)),
         "pg_morvenic: value nan does not fit INTEGER in column \"whole\" at row 2"},
        {"2^64 - 1 into BIGINT",
         numbers<std::uint64_t>("big", {std::numeric_limits<std::uint64_t>::max()}, generic(nd::dtype::int64)),
         "pg_morvenic: value 18446744073709551615 does not fit BIGINT in column \"big\" at row 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto source = make_source({c.column});
        scan_test::scan_database db;
        auto result = db.query("SELECT * FROM " + db.expose(*source));
        // A scan that succeeds leaves no message to inspect, so the test ends here; the cases
        // after it are then not run.
        ASSERT_TRUE(result->HasError());
        // Looks for the message inside the error text, since DuckDB may put its own words around
        // it.
        EXPECT_NE(result->GetError().find(c.error), std::string::npos) << result->GetError();
    }
}

// Conversions that succeed, two rows for each column. Doubles lose their fraction toward zero, so
// 2.9 gives 2 and -2.9 gives -2; a fraction does not count as a misfit. An 8-bit integer turned
// into text is written as a number, "7", not as the character with that code.
TEST_F(scan_values, converted_values_that_fit_are_exact)
{
    auto source = make_source({
        numbers<double>("truncated", {2.9, -2.9}, generic(nd::dtype::int64)),
        numbers<std::int64_t>("narrowed", {-128, 127}, generic(nd::dtype::int8)),
        numbers<bool>("flag", {true, false}, generic(nd::dtype::int32)),
        numbers<std::int8_t>("as_text", {-5, 7}, generic(nd::dtype::str)),
        numbers<bool>("bool_text", {true, false}, generic(nd::dtype::str)),
        numbers<std::uint64_t>("wide", {18446744073709551615u, 1}, generic(nd::dtype::float64)),
    });
    scan_test::scan_database db;
    auto result = db.ok("SELECT * FROM " + db.expose(*source));
    // The largest 64-bit unsigned integer has no exact double. It rounds to 2^64, printed as
    // 1.8446744073709552e+19, and is accepted without an error.
    const std::vector<std::vector<std::string>> expected = {
        {"2", "-128", "1", "-5", "true", "1.8446744073709552e+19"},
        {"-2", "127", "0", "7", "false", "1.0"},
    };
    for (std::size_t r = 0; r < 2; ++r) {
        for (std::size_t c = 0; c < expected[r].size(); ++c) {
            SCOPED_TRACE(result->names[c] + " row " + std::to_string(r));
            EXPECT_EQ(result->GetValue(c, r).ToString(), expected[r][c]);
        }
    }
}

} // namespace
