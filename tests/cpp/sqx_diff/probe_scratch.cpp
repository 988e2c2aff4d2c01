/*
 * Prints how our engine answers hand-written queries, for a person to read: no test here asserts
 * anything. Two of the tests take their queries from the file named by the PROBE variable, one per
 * line, and run each over a dataset written beforehand; the seeded one also runs a DuckDB
 * counterpart over the same rows. The third looks below the query results, at how an empty text
 * comes back from a column.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <iostream>
#include "sqx/query_entry.hpp"
#include "sqx_diff/random_table.hpp"
#include "sqx_diff/result_rows.hpp"
#include "support/await_promise.hpp"
#include "support/process_queues.hpp"
namespace sqx_diff {
TEST(probe, run)
{
    test_support::process_queues q;
    random_table t;
    // Rows 0 and 6 share the empty text, and the escaped bytes are one two-byte UTF-8 character.
    const char* w[] = {"", "a", "ba", "\xc3\xa9", "B", "abc", ""};
    for (int i = 0; i < 7; ++i) {
        // The id is the loop index, so a printed id names its row: row 2 has i32 = 0 and row 3 has
        // f64 = 0.0.
        t.id.push_back(i); t.i32.push_back(i * 10 - 20); t.i64.push_back(i); t.f32.push_back(i); t.f64.push_back(i - 3.0); t.b.push_back(i % 2); t.t.push_back(w[i]);
    }
    const std::string url = write_dataset(t);
    std::string line;
    const char* file = std::getenv("PROBE");
    FILE* f = fopen(file, "r");
    char buf[4096];
    while (fgets(buf, sizeof buf, f)) {
        // The last character is dropped as the newline, so the final line of the file must end in
        // one too.
        std::string where(buf); where.pop_back();
        // The line follows the FROM clause as it stands, so it brings its own WHERE, ORDER BY or
        // LIMIT keyword.
        const std::string text = "SELECT * FROM \"" + url + "\" " + where;
        try {
            auto v = test_support::await(sqx::query(text, sqx::options{}, {}));
            auto rows = rows_of(*v, {"id"});
            std::cout << where << " => ";
            for (auto& r : rows) std::cout << render(r) << " ";
            std::cout << "\n";
        } catch (const std::exception& e) { std::cout << where << " => ERROR " << e.what() << "\n"; }
    }
}
}
namespace sqx_diff {
TEST(probe, empty_text)
{
    test_support::process_queues q;
    random_table t;
    const char* w[] = {"", "a"};
    for (int i = 0; i < 2; ++i) {
        t.id.push_back(i); t.i32.push_back(i); t.i64.push_back(i); t.f32.push_back(i); t.f64.push_back(i); t.b.push_back(i % 2); t.t.push_back(w[i]);
    }
    const std::string url = write_dataset(t);
    auto v = test_support::await(sqx::query("SELECT * FROM \"" + url + "\"", sqx::options{}, {}));
    for (std::int32_t i = 0; i < v->columns_count(); ++i) {
        auto c = v->get_column_view(i);
        if (c->name() != "t") continue;
        // The whole column is fetched in one request and then indexed by row, so both texts are
        // seen as elements of one array.
        nd::array all = test_support::await(c->request_range(0, c->size(), storage::fetch_options{}, nullptr));
        std::cout << "all ndim " << int(all.ndim()) << " dyn " << all.is_dynamic() << "\n";
        for (int r = 0; r < 2; ++r) {
            nd::array x = all[r];
            std::cout << r << ": null " << x.is_null() << " nullvalue " << x.is_null_value() << " ndim " << int(x.ndim()) << " dtype " << int(x.dtype()) << " flags " << int(x.flags()) << "\n";
        }
    }
}
}
#include <duckdb.hpp>
namespace sqx_diff {
TEST(probe, seeded)
{
    test_support::process_queues q;
    const random_table t = make_random_table(std::stoull(std::getenv("PSEED")), std::stoull(std::getenv("PROWS")));
    const std::string url = write_dataset(t);
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    write_duckdb_table(con, t);
    FILE* f = fopen(std::getenv("PROBE"), "r");
    char buf[8192];
    while (fgets(buf, sizeof buf, f)) {
        std::string line(buf); line.pop_back();
        const auto bar = line.find("|||");
        // For "WHERE i64 > 3|||WHERE i64 > 3 ORDER BY id" bar is 13: ours is the first 13
        // characters and oracle starts at 16. A line needs the separator even when both halves
        // agree.
        std::string ours = line.substr(0, bar), oracle = line.substr(bar + 3);
        std::string o;
        try {
            auto v = test_support::await(sqx::query("SELECT id FROM \"" + url + "\" " + ours, sqx::options{}, {}));
            // Rows are printed in the order they arrive, unsorted, so the two outputs line up only
            // if both halves fix the same order.
            for (auto& r : rows_of(*v, {"id"})) o += render(r) + " ";
        } catch (const std::exception& e) { o = std::string("ERROR ") + e.what(); }
        auto res = con.Query("SELECT id FROM t " + oracle);
        std::string d;
        if (res->HasError()) d = res->GetError(); else for (auto& r : rows_of(*res)) d += render(r) + " ";
        std::cout << ours << "\n  ours:   " << o << "\n  duckdb: " << d << "\n";
    }
}
}
