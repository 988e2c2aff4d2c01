// A filtered scan, an ORDER BY ... LIMIT 10 and a GROUP BY over 1,000,000
// rows of an int64 and a float32 column, run by our executor over a committed dataset
// and, in the same run, by DuckDB over the same values written as a Parquet
// file and as a native table. Prints rows per second of each and our ratio
// to DuckDB's. The dataset lives in memory; the Parquet file in a temporary
// directory that is removed at the end.
//
//   build/bench/bench_sqx_executor [rows] [repeats] [shape]
//
// With `shape`, only the query shapes whose name contains it are run.
#include <duckdb.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_bench_support.hpp"
#include "sqx/executor/query_entry.hpp"

namespace {

using namespace query_bench;

struct columns {
    std::vector<std::int64_t> a;
    std::vector<float> b;
};

columns make_values(std::int64_t rows)
{
    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::int64_t> ints(0, 999'999);
    std::uniform_real_distribution<float> floats(0.0f, 1.0f);
    columns c;
    c.a.reserve(static_cast<std::size_t>(rows));
    c.b.reserve(static_cast<std::size_t>(rows));
    for (std::int64_t i = 0; i < rows; ++i) {
        c.a.push_back(ints(random));
        c.b.push_back(floats(random));
    }
    return c;
}

std::string make_dataset(const columns& c)
{
    const std::string url = "mem://bench-sqx-executor/";
    morvenic_api::schema_map schema{
        {"a", morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}))},
        {"b", morvenic_core::type::make_generic(nd::type(nd::dtype::float32, icm::shape{}))}};
    const auto n = static_cast<std::int64_t>(c.a.size());
    std::map<std::string, nd::array> rows;
    rows.emplace("a", nd::impl::make_vector_array_with_shape<std::int64_t>(
                          icm::vector<std::int64_t>(c.a.begin(), c.a.end()), icm::shape{n}));
    rows.emplace(
        "b", nd::impl::make_vector_array_with_shape<float>(icm::vector<float>(c.b.begin(), c.b.end()), icm::shape{n}));
    return make_committed_dataset(url, schema, std::move(rows));
}

std::int64_t duckdb_rows(duckdb::Connection& con, const std::string& sql)
{
    auto result = con.Query(sql);
    if (result->HasError()) {
        std::fprintf(stderr, "DuckDB: %s\n", result->GetError().c_str());
        std::exit(1);
    }
    return static_cast<std::int64_t>(result->RowCount());
}

void report(const char* name, std::int64_t rows, double ours, double parquet, double native, std::int64_t got)
{
    const auto rate = [rows](double s) { return static_cast<double>(rows) / s; };
    std::printf("%-22s result %8lld rows | ours %12.0f rows/s | DuckDB Parquet %12.0f rows/s (ours/DuckDB %.2f) | "
                "DuckDB table %12.0f rows/s (ours/DuckDB %.2f)\n",
                name, static_cast<long long>(got), rate(ours), rate(parquet), parquet / ours, rate(native),
                native / ours);
}

} // namespace

int main(int argc, char** argv)
{
    const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string only = argc > 3 ? argv[3] : "";

    start_process_services();

    const auto values = make_values(rows);
    const std::string url = make_dataset(values);

    const auto dir = std::filesystem::temp_directory_path() / "morvenic_bench_sqx_executor";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string parquet = (dir / "t.parquet").string();

    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    duckdb_rows(con, "CREATE TABLE t (a BIGINT, b FLOAT)");
    {
        duckdb::Appender appender(con, "t");
        for (std::size_t i = 0; i < values.a.size(); ++i) {
            appender.AppendRow(values.a[i], values.b[i]);
        }
    }
    duckdb_rows(con, "COPY t TO '" + parquet + "' (FORMAT PARQUET)");

    // Our query's clauses after FROM, and DuckDB's select list and clauses
    // after its FROM. Our GROUP BY gives one row per group holding the
    // group's values, as DuckDB's lists do.
    struct query_case {
        const char* name;
        std::string ours;
        std::string duckdb_select;
        std::string duckdb_rest;
    };
    const std::vector<query_case> cases = {
        {"filtered scan", "WHERE a < 100000 AND b > 0.5", "*", "WHERE a < 100000 AND b > 0.5"},
        {"ORDER BY ... LIMIT 10", "ORDER BY b DESC LIMIT 10", "*", "ORDER BY b DESC LIMIT 10"},
        {"GROUP BY", "GROUP BY a % 1000", "a % 1000 AS g, list(a) AS a, list(b) AS b", "GROUP BY g"},
    };
    std::printf("%lld rows of an int64 and a float32 column, best of %d runs\n", static_cast<long long>(rows), repeats);
    for (const auto& c : cases) {
        if (std::string(c.name).find(only) == std::string::npos) {
            continue;
        }
        std::int64_t ours_rows = 0;
        std::int64_t parquet_rows = 0;
        std::int64_t native_rows = 0;
        const double ours = best_seconds(
            repeats,
            [&] {
                auto view = wait(sqx::query("SELECT * FROM \"" + url + "\" " + c.ours, sqx::options{}, {}));
                return read_result(*view);
            },
            ours_rows);
        const double on_parquet = best_seconds(
            repeats,
            [&] {
                return duckdb_rows(con, "SELECT " + c.duckdb_select + " FROM read_parquet('" + parquet + "') " +
                                            c.duckdb_rest);
            },
            parquet_rows);
        const double on_table = best_seconds(
            repeats, [&] { return duckdb_rows(con, "SELECT " + c.duckdb_select + " FROM t " + c.duckdb_rest); },
            native_rows);
        if (ours_rows != parquet_rows || ours_rows != native_rows) {
            std::printf("result sizes differ: ours %lld, DuckDB %lld and %lld\n", static_cast<long long>(ours_rows),
                        static_cast<long long>(parquet_rows), static_cast<long long>(native_rows));
        }
        report(c.name, rows, ours, on_parquet, on_table, ours_rows);
    }

    std::filesystem::remove_all(dir);
    async::drain_detached_promises();
    async::set_general_bg_queue({});
    return 0;
}
