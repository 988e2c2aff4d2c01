/*
 * Draws a table from a seed and writes it to both engines, so that one query can be run on each
 * over identical rows. The table is a set of parallel vectors that gain one value each per row,
 * and both writers read it without changing it. Our side takes whole columns and then a commit,
 * while the DuckDB side takes rows one by one through an appender. The column names and types are
 * spelled out in each writer and must stay in step.
 */
#include "sqx_diff/random_table.hpp"

#include <duckdb.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "base/random.hpp"
#include "icm/vector.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "support/await_promise.hpp"

namespace sqx_diff {

namespace {

// Many entries are near misses of each other in case, length or one character. The pattern a_c
// matches only itself while '_' is literal; as a wildcard it would also match abc and a.c. One
// entry is written as two adjacent literals because a hex escape takes in every hex digit that
// follows, and the a would be read as part of it.
const std::vector<std::string> vocabulary = {"",
                                             "a",
                                             "ab",
                                             "abc",
                                             "abb",
                                             "b",
                                             "ba",
                                             "B",
                                             "Abc",
                                             "ABC",
                                             "xabc",
                                             "zeta",
                                             "a_c",
                                             "a.c",
                                             "\xc3\xa9",
                                             "\xc3\xa9"
                                             "a",
                                             "ca",
                                             "cab"};

// Copying through iterators also serves std::vector<bool>, whose packed bits offer no plain bool
// array. The shape has one dimension, the row count.
template <typename T>
nd::array column_array(const std::vector<T>& values)
{
    return nd::impl::make_vector_array_with_shape<T>(icm::vector<T>(values.begin(), values.end()),
                                                     icm::shape{static_cast<std::int64_t>(values.size())});
}

morvenic_core::type number_type(nd::dtype d)
{
    return morvenic_core::type::make_generic(nd::type(d, icm::shape{}));
}

} // namespace

random_table make_random_table(std::uint64_t seed, std::size_t rows)
{
    // All values come from this one engine in a fixed order, so a draw added or removed changes
    // every value after it for the same seed. The standard leaves the distributions' algorithms
    // open, so another standard library may give another table.
    std::mt19937_64 rng(seed);
    // Both bounds are included, so percent() gives 0 to 99 and a test such as p32 < 70 holds for
    // 70 of 100 values.
    auto uniform = [&rng](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    auto percent = [&uniform] { return uniform(0, 99); };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    random_table out;
    for (std::size_t r = 0; r < rows; ++r) {
        out.id.push_back(static_cast<std::int64_t>(r));

        const auto p32 = percent();
        if (p32 < 70) {
            out.i32.push_back(static_cast<std::int32_t>(uniform(-50, 50)));
        } else if (p32 < 92) {
            out.i32.push_back(static_cast<std::int32_t>(
                uniform(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())));
        } else {
            const std::int32_t extremes[] = {std::numeric_limits<std::int32_t>::min(),
                                             std::numeric_limits<std::int32_t>::max(), 0, -1};
            out.i32.push_back(extremes[uniform(0, 3)]);
        }

        const auto p64 = percent();
        // Draws of 92 to 95 land within 2 of 2^24 and 96 to 99 within 2 of 2^53. For example, 2^53
        // + 1 has no double of its own and would round to 2^53.
        if (p64 < 60) {
            out.i64.push_back(uniform(-100, 100));
        } else if (p64 < 92) {
            out.i64.push_back(uniform(-(std::int64_t{1} << 40), std::int64_t{1} << 40));
        } else {
            // Past 2^24 and 2^53: keys that a float or double order would tie.
            out.i64.push_back((std::int64_t{1} << (p64 < 96 ? 24 : 53)) + uniform(-2, 2));
        }

        const auto pf = percent();
        if (pf < 75) {
            // A draw of 3 gives 0.375; the range is -50 to 50, and dividing by a power of two
            // keeps each value exact.
            out.f32.push_back(static_cast<float>(uniform(-400, 400)) / 8.0f);
        } else if (pf < 85) {
            out.f32.push_back(std::numeric_limits<float>::quiet_NaN());
        } else if (pf < 92) {
            out.f32.push_back(-0.0f);
        } else {
            // Multiples of 2^20 up to 3145728 in size, all exact in float. A draw of 0 gives
            // positive zero here, unlike the branch before.
            out.f32.push_back(static_cast<float>(uniform(-3, 3)) * 1048576.0f);
        }

        const auto pd = percent();
        if (pd < 65) {
            out.f64.push_back(static_cast<double>(uniform(-1600, 1600)) / 16.0);
        } else if (pd < 75) {
            out.f64.push_back(nan);
        } else if (pd < 80) {
            // Both zeros occur, negative for 75 to 77 and positive for 78 and 79; they compare
            // equal.
            out.f64.push_back(pd < 78 ? -0.0 : 0.0);
        } else {
            out.f64.push_back(std::uniform_real_distribution<double>(-1e6, 1e6)(rng));
        }

        out.b.push_back(uniform(0, 1) == 1);

        if (percent() < 70) {
            out.t.push_back(
                vocabulary[static_cast<std::size_t>(uniform(0, static_cast<std::int64_t>(vocabulary.size()) - 1))]);
        } else {
            std::string s;
            // Length 0 makes an empty text, in addition to the one in the vocabulary.
            const auto length = uniform(0, 5);
            for (std::int64_t k = 0; k < length; ++k) {
                s.push_back("abcABC_"[uniform(0, 6)]);
            }
            out.t.push_back(s);
        }
    }
    return out;
}

std::string write_dataset(const random_table& table)
{
    const std::string url = "mem://sqx-diff-" + base::random_string(12, "0123456789abcdef") + "/";
    morvenic_api::schema_map schema;
    schema.emplace("id", number_type(nd::dtype::int64));
    schema.emplace("i32", number_type(nd::dtype::int32));
    schema.emplace("i64", number_type(nd::dtype::int64));
    schema.emplace("f32", number_type(nd::dtype::float32));
    schema.emplace("f64", number_type(nd::dtype::float64));
    schema.emplace("b", number_type(nd::dtype::boolean));
    schema.emplace("t", morvenic_core::type::make_text());
    storage::credentials_map credentials;
    auto ds = test_support::await(morvenic_api::create(url, schema, credentials, std::nullopt, false,
                                                       [](morvenic_api::dataset* p) { delete p; }));
    // An empty table skips the append but is still committed, so the URL then holds the schema
    // with no rows.
    if (table.rows() > 0) {
        std::map<std::string, nd::array> rows;
        rows.emplace("id", column_array(table.id));
        rows.emplace("i32", column_array(table.i32));
        rows.emplace("i64", column_array(table.i64));
        rows.emplace("f32", column_array(table.f32));
        rows.emplace("f64", column_array(table.f64));
        rows.emplace("b", column_array(table.b));
        rows.emplace("t", nd::make_string_vector_array(nd::string_list(table.t.begin(), table.t.end())));
        test_support::await(ds->append_rows(rows));
    }
    test_support::await(ds->commit("rows"));
    return url;
}

void write_duckdb_table(duckdb::Connection& connection, const random_table& table, const std::string& name)
{
    // A failed statement is reported in the result, not thrown, hence the check. The name goes
    // into the SQL unquoted, so it must be a plain identifier.
    auto created = connection.Query(
        "CREATE TABLE " + name + " (id BIGINT, i32 INTEGER, i64 BIGINT, f32 FLOAT, f64 DOUBLE, b BOOLEAN, t VARCHAR)");
    if (created->HasError()) {
        throw std::runtime_error(created->GetError());
    }
    duckdb::Appender appender(connection, name);
    for (std::size_t r = 0; r < table.rows(); ++r) {
        // Values are matched to columns by position, so the calls must follow the column order of
        // CREATE TABLE.
        appender.BeginRow();
        appender.Append<std::int64_t>(table.id[r]);
        appender.Append<std::int32_t>(table.i32[r]);
        appender.Append<std::int64_t>(table.i64[r]);
        appender.Append<float>(table.f32[r]);
        appender.Append<double>(table.f64[r]);
        appender.Append<bool>(table.b[r]);
        // An empty text is stored as '' and not as NULL, which is what the SQL tests t = '' and t
        // <> '' rely on.
        appender.Append<duckdb::Value>(duckdb::Value(table.t[r]));
        appender.EndRow();
    }
    // Flushes the rows still buffered, so that later queries on the connection see the whole
    // table.
    appender.Close();
}

} // namespace sqx_diff
