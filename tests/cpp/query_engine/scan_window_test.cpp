// Rows read a window of blocks at a time reach DuckDB as the same values
// DuckDB reads from a Parquet file of the rows the test wrote: around the
// borders of blocks and windows, with filters pushed into the scan, with
// several scan threads and with several queries at once.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morvenic_core/types/type.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "scan_test_support.hpp"

namespace {

using test_columns::memory_column;

// Row i of every column, written here and, by the same rules, by DuckDB.
float x_of(std::int64_t i)
{
    // i * 7919 stays in 64-bit integers and is reduced before the division, so row 1 gives 0.919
    // and row 321 gives 0.999. 7919 shares no factor with 1000, so any 1000 rows in a row hold
    // each value from 0.000 to 0.999 once. Narrowing to float comes last, as the SQL casts its
    // finished quotient.
    return static_cast<float>(static_cast<double>((i * 7919) % 1000) / 1000.0);
}

// The text stops inside the call to range: parquet_reference appends the row count and two
// brackets, one for range and one for COPY. Each expression has a twin in make_rows, and changing
// one alone makes the answers differ. Row 14, for example, has t = 'r3' and n = 42, and row 0 has
// NULL in both.
constexpr const char* reference_rows = "SELECT range AS id, (((range * 7919) % 1000) / 1000.0)::FLOAT AS x, "
                                       "(range % 7)::INTEGER AS g, "
                                       "[range::FLOAT, (-range)::FLOAT, (range * 0.5)::FLOAT] AS emb, "
                                       "CASE WHEN range % 13 = 0 THEN NULL ELSE 'r' || (range % 11) END AS t, "
                                       "CASE WHEN range % 5 = 0 THEN NULL ELSE range * 3 END AS n FROM range(";

// Builds each column whole and moves it into a memory_column, so the local vectors are spent by
// the time the source is returned. The column names and their order follow reference_rows.
std::unique_ptr<query_engine::dataset_view_scan_source> make_rows(std::int64_t count)
{
    icm::vector<std::int64_t> ids;
    icm::vector<float> xs;
    icm::vector<std::int32_t> groups;
    // Flat storage for emb, three floats per row, which the shape {count, 3} cuts back into rows.
    // Row 6 adds 6, -6 and 3; a push left out would shift every later row.
    icm::vector<float> vectors;
    icm::vector<nd::array> texts;
    icm::vector<nd::array> numbers;
    for (std::int64_t i = 0; i < count; ++i) {
        ids.push_back(i);
        xs.push_back(x_of(i));
        groups.push_back(static_cast<std::int32_t>(i % 7));
        vectors.push_back(static_cast<float>(i));
        vectors.push_back(static_cast<float>(-i));
        vectors.push_back(static_cast<float>(static_cast<double>(i) * 0.5));
        // A default-constructed array marks a missing cell, matching NULL in the reference. The
        // gaps in t and n fall on different rows, meeting only at multiples of 65.
        texts.push_back(i % 13 == 0 ? nd::array() : nd::make_string_array("r" + std::to_string(i % 11)));
        numbers.push_back(i % 5 == 0 ? nd::array() : nd::array(std::int64_t{i * 3}));
    }
    auto generic = [](nd::dtype d) { return morvenic_core::type::make_generic(nd::type(d, icm::shape{})); };
    return scan_test::make_source({
        std::make_shared<memory_column>("id", nd::impl::make_vector_array(std::move(ids)), generic(nd::dtype::int64)),
        std::make_shared<memory_column>("x", nd::impl::make_vector_array(std::move(xs)), generic(nd::dtype::float32)),
        std::make_shared<memory_column>("g", nd::impl::make_vector_array(std::move(groups)), generic(nd::dtype::int32)),
        std::make_shared<memory_column>(
            "emb", nd::impl::make_vector_array_with_shape(std::move(vectors), icm::shape{count, 3}),
            morvenic_core::type::make_embedding(3, nd::dtype::float32, morvenic_core::morvenic_index_type::none)),
        std::make_shared<memory_column>("t", nd::impl::make_dynamic_array(std::move(texts)),
                                        morvenic_core::type::make_nullable(morvenic_core::type::make_text())),
        std::make_shared<memory_column>("n", nd::impl::make_dynamic_array(std::move(numbers)),
                                        generic(nd::dtype::int64)),
    });
}

// The queries, with {t} for the table. Each orders its rows.
const std::vector<std::string>& queries()
{
    // The position in this list ties a query to its reference answer, so both sides walk it in the
    // same order. Float sums and averages are rounded because adding in another order can change
    // the last digits. The id ranges straddle rows 2048 and 32768, and the queries with a LIMIT
    // but no ORDER BY only count, since which rows they get is not fixed.
    static const std::vector<std::string> all = {
        "SELECT id, x, g, emb::FLOAT[], n FROM {t} ORDER BY id",
        "SELECT id, t FROM {t} ORDER BY id",
        "SELECT count(*), round(sum(x), 2), min(id), max(id) FROM {t} WHERE x > 0.5",
        "SELECT g, count(*), sum(id), round(avg(x), 4), count(t), sum(n) FROM {t} GROUP BY g ORDER BY g",
        "SELECT id, x, t FROM {t} WHERE id BETWEEN 2040 AND 2056 OR id BETWEEN 32760 AND 32776 "
        "OR id >= (SELECT max(id) FROM {t}) - 3 ORDER BY id",
        "SELECT id, emb::FLOAT[] FROM {t} WHERE id % 4097 = 0 OR x = 0.999 ORDER BY id",
        "SELECT id FROM {t} ORDER BY x DESC, id LIMIT 10",
        "SELECT count(*), count(n), sum(n) FROM {t} WHERE n > 100 AND g <> 3",
        "SELECT t, count(*) FROM {t} WHERE t IN ('r1', 'r7') GROUP BY t ORDER BY t",
        // The engine stops the scan early: the reads asked for ahead are
        // dropped unused.
        "SELECT count(*) FROM (SELECT id FROM {t} LIMIT 3000)",
        "SELECT count(*) FROM (SELECT x FROM {t} WHERE x > 0.9 LIMIT 70)",
    };
    return all;
}

// Takes sql by value and edits that copy, leaving the shared query list untouched.
std::string with_table(std::string sql, const std::string& table)
{
    // One query names the table twice, so a single replacement would not do. Each search restarts
    // at the beginning, so the table text must not contain the placeholder itself or the loop
    // would not end.
    for (auto at = sql.find("{t}"); at != std::string::npos; at = sql.find("{t}")) {
        sql.replace(at, 3, table);
    }
    return sql;
}

// Every value of the result as text, row by row.
std::vector<std::vector<std::string>> cells(duckdb::MaterializedQueryResult& result)
{
    // Comparing text lets results from two databases be checked with plain equality, and a NULL
    // becomes the word NULL. No t value can be mistaken for it, as they all start with r. Column
    // types are not part of the comparison.
    std::vector<std::vector<std::string>> rows;
    for (duckdb::idx_t r = 0; r < result.RowCount(); ++r) {
        auto& row = rows.emplace_back();
        for (duckdb::idx_t c = 0; c < result.ColumnCount(); ++c) {
            // GetValue takes the column first and the row second.
            row.push_back(result.GetValue(c, r).ToString());
        }
    }
    return rows;
}

// The rows written to a Parquet file by DuckDB, and the reference answers
// of every query over it.
class parquet_reference {
public:
    // The process id and the row count in the file name keep test processes running side by side,
    // and references of different sizes, from overwriting each other's file.
    explicit parquet_reference(std::int64_t count)
        : path_(std::filesystem::temp_directory_path() /
                ("scan_window_" + std::to_string(::getpid()) + "_" + std::to_string(count) + ".parquet"))
    {
        // An in-memory database that lives only as long as the constructor; what remains
        // afterwards is the file and the answers as text.
        duckdb::DuckDB db(nullptr);
        duckdb::Connection connection(db);
        auto written = connection.Query("COPY (" + std::string(reference_rows) + std::to_string(count) + ")) TO '" +
                                        path_.string() + "' (FORMAT PARQUET)");
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor.
        EXPECT_FALSE(written->HasError()) << written->GetError();
        // With one thread the reference does not depend on how work is split between threads.
        connection.Query("SET threads = 1");
        for (const auto& sql : queries()) {
            auto result = connection.Query(with_table(sql, "read_parquet('" + path_.string() + "')"));
            EXPECT_FALSE(result->HasError()) << sql << ": " << result->GetError();
            answers_.push_back(cells(*result));
        }
    }
    // Removing a file that does not exist is no error, so this also holds when the COPY wrote
    // nothing.
    ~parquet_reference() { std::filesystem::remove(path_); }

    const std::vector<std::vector<std::string>>& answer(std::size_t query) const { return answers_.at(query); }

private:
    std::filesystem::path path_;
    // Indexed by query, then row, then column.
    std::vector<std::vector<std::vector<std::string>>> answers_;
};

void expect_same_answers(scan_test::scan_database& db, const std::string& scan, const parquet_reference& reference)
{
    for (std::size_t q = 0; q < queries().size(); ++q) {
        SCOPED_TRACE(queries()[q]);
        auto result = db.ok(with_table(queries()[q], scan));
        const auto got = cells(*result);
        const auto& expected = reference.answer(q);
        // The sizes must agree before the loop below indexes expected by the rows of got. A failed
        // ASSERT leaves only this helper: the remaining queries are skipped, but the calling test
        // goes on.
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t r = 0; r < got.size(); ++r) {
            ASSERT_EQ(got[r], expected[r]) << "row " << r;
        }
    }
}

using scan_window = scan_test::with_main_queue;

// T is named by the caller, which lets a lambda without captures convert to the function pointer.
// Nothing here ties T to d, so the caller must keep the two matching.
template <typename T>
std::shared_ptr<heimdall::column_view> numbers_column(const std::string& name, nd::dtype d, std::int64_t count,
                                                      T (*value)(std::int64_t))
{
    icm::vector<T> values;
    for (std::int64_t i = 0; i < count; ++i) {
        values.push_back(value(i));
    }
    return std::make_shared<memory_column>(name, nd::impl::make_vector_array(std::move(values)),
                                           morvenic_core::type::make_generic(nd::type(d, icm::shape{})));
}

TEST_F(scan_window, every_fixed_width_kind_keeps_its_values_across_windows)
{
    // Three blocks, read as one window: row i holds i % 100 (i % 3 = 0 for
    // the booleans) and, in the grid, (i + k) % 256 at element k.
    const std::int64_t count = 5000;
    icm::vector<std::uint8_t> grid;
    icm::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < count; ++i) {
        ids.push_back(i);
        for (std::int64_t k = 0; k < 6; ++k) {
            // The value wraps at 256, so row 254 holds 254, 255, 0, 1, 2, 3. The shape {count, 2,
            // 3} later makes two lists of three from each six.
            grid.push_back(static_cast<std::uint8_t>((i + k) % 256));
        }
    }
    auto source = scan_test::make_source({
        std::make_shared<memory_column>("id", nd::impl::make_vector_array(std::move(ids)),
                                        morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}))),
        numbers_column<bool>("b", nd::dtype::boolean, count, [](std::int64_t i) { return i % 3 == 0; }),
        numbers_column<std::int8_t>("i8", nd::dtype::int8, count,
                                    [](std::int64_t i) { return static_cast<std::int8_t>(i % 100); }),
        numbers_column<std::int16_t>("i16", nd::dtype::int16, count,
                                     [](std::int64_t i) { return static_cast<std::int16_t>(i % 100); }),
        numbers_column<std::uint16_t>("u16", nd::dtype::uint16, count,
                                      [](std::int64_t i) { return static_cast<std::uint16_t>(i % 100); }),
        numbers_column<std::uint32_t>("u32", nd::dtype::uint32, count,
                                      [](std::int64_t i) { return static_cast<std::uint32_t>(i % 100); }),
        numbers_column<std::uint64_t>("u64", nd::dtype::uint64, count,
                                      [](std::int64_t i) { return static_cast<std::uint64_t>(i % 100); }),
        numbers_column<double>("f64", nd::dtype::float64, count,
                               [](std::int64_t i) { return static_cast<double>(i % 100) / 4; }),
        std::make_shared<memory_column>(
            "grid", nd::impl::make_vector_array_with_shape(std::move(grid), icm::shape{count, 2, 3}),
            morvenic_core::type::make_generic(nd::type(nd::dtype::uint8, icm::shape{2, 3}))),
    });
    scan_test::scan_database db;
    const auto scan = db.expose(*source);
    // Each condition describes a row that came back wrong. SQL lists count from 1, so grid[1][1]
    // is element 0 and grid[2][3] is element 5. Quarters are exact in binary, so f64 can be
    // compared without a tolerance: row 7 holds 1.75.
    const std::vector<std::string> wrong_rows = {
        "b <> (id % 3 = 0)",     "i8 <> id % 100",
        "i16 <> id % 100",       "u16 <> id % 100",
        "u32 <> id % 100",       "u64 <> id % 100",
        "f64 <> (id % 100) / 4", "grid[1][1] <> id % 256 OR grid[2][3] <> (id + 5) % 256 OR len(grid) <> 2",
    };
    for (const auto& wrong : wrong_rows) {
        SCOPED_TRACE(wrong);
        auto result = db.ok("SELECT count(*), count(*) FILTER (WHERE " + wrong + ") FROM " + scan);
        // Without the full count, a scan that returned no rows would pass with zero wrong ones.
        EXPECT_EQ(result->GetValue(0, 0).GetValue<std::int64_t>(), count);
        EXPECT_EQ(result->GetValue(1, 0).GetValue<std::int64_t>(), 0);
    }
}

TEST_F(scan_window, rows_around_block_and_window_borders_match_parquet)
{
    // One block less one row, one block, one more; the same around one
    // window of 16 blocks; and several windows with a short last block.
    for (const std::int64_t count : {1, 2047, 2048, 2049, 32767, 32768, 32769, 70001}) {
        // The largest count, 70001, makes 34 full blocks of 2048 rows and a last one of 369.
        SCOPED_TRACE("rows " + std::to_string(count));
        const parquet_reference reference(count);
        // Declared before db, so it is destroyed after the database that scans it.
        auto source = make_rows(count);
        scan_test::scan_database db;
        expect_same_answers(db, db.expose(*source), reference);
    }
}

TEST_F(scan_window, several_scan_threads_read_the_same_rows)
{
    // Threads that take blocks in turn never read ahead for each other.
    const std::int64_t count = 70001;
    const parquet_reference reference(count);
    auto source = make_rows(count);
    for (const char* threads : {"2", "4"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        scan_test::scan_database db;
        // Set before the first query, so that all of them run with this many threads. Both rounds
        // share one source and one reference, but each opens a new database.
        db.ok(std::string("SET threads = ") + threads);
        expect_same_answers(db, db.expose(*source), reference);
    }
}

TEST_F(scan_window, queries_running_at_once_each_get_their_rows)
{
    // 24 full blocks and one of 849 rows, so the second window is a short one.
    const std::int64_t count = 50001;
    const parquet_reference reference(count);
    auto source = make_rows(count);
    std::vector<std::thread> runners;
    // Sized before any thread starts and not resized after, so each runner writes to its own slot
    // without a lock.
    std::vector<std::string> failures(4);
    for (std::size_t k = 0; k < failures.size(); ++k) {
        // k is captured by value because the loop changes it while runners are still going.
        // Everything else is shared by reference and outlives the threads, which are joined below.
        runners.emplace_back([&, k] {
            scan_test::scan_database db;
            const auto scan = db.expose(*source);
            // The second round repeats the queries on a database that has already served them all
            // once.
            for (int round = 0; round < 2; ++round) {
                for (std::size_t q = 0; q < queries().size(); ++q) {
                    auto result = db.query(with_table(queries()[q], scan));
                    if (result->HasError()) {
                        failures[k] = result->GetError();
                        // Ends this runner alone, keeping its first failure; the others carry on.
                        return;
                    }
                    if (cells(*result) != reference.answer(q)) {
                        failures[k] = "wrong rows for " + queries()[q];
                        return;
                    }
                }
            }
        });
    }
    for (auto& runner : runners) {
        // Joining comes before the failures are read, so every write to them is finished and
        // visible. A std::thread destroyed while still joinable would end the process.
        runner.join();
    }
    for (const auto& failure : failures) {
        EXPECT_EQ(failure, "");
    }
}

} // namespace
