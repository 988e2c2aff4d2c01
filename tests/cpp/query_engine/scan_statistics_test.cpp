// The statistics morvenic_scan hands the engine for a dataset's integer
// columns: given while the stored records cover every row, withheld after
// any change they do not cover, and a scan whose blocks leave the bounds the
// plan was made with fails instead of answering wrongly.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "duckdb/common/types/vector.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_engine/pushdown/scan_value_bounds.hpp"
#include "query_engine/session/messages.hpp"
#include "scan_test_support.hpp"
#include "support/await_promise.hpp"

namespace {

using test_support::await;

// Must stay a multiple of 2500, because written_dataset appends whole batches of 2500 rows and the
// expected counts below assume exactly 5000.
constexpr std::int64_t rows = 5000;

// n = i % 100 - 50 over 5,000 rows (blocks 2048, 2048, 904), in two commits.
std::shared_ptr<morvenic_api::dataset> written_dataset()
{
    storage::credentials_map creds;
    // The random suffix gives each call its own path, so the datasets made for successive cases do
    // not meet in the in-memory storage.
    const auto url = "mem://pgstats-" + base::random_string(12, "0123456789abcdef") + "/";
    auto ds = await(
        morvenic_api::create(url, {{"n", morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}))}},
                             creds, std::nullopt, false, [](morvenic_api::dataset* p) { delete p; }));
    for (std::int64_t first = 0; first < rows; first += 2500) {
        icm::vector<std::int64_t> n;
        for (std::int64_t i = first; i < first + 2500; ++i) {
            // i is the row number in the whole dataset, not in the batch, so the pattern runs on
            // across the commit: row 2499 holds 49 and row 2500 holds -50.
            n.push_back(i % 100 - 50);
        }
        await(ds->append_rows({{"n", nd::impl::make_vector_array(std::move(n))}}));
        await(ds->commit("rows"));
    }
    return ds;
}

// The base fixture installs a main queue before the test body and drains it in TearDown, by which
// time the body's own datasets, sources and database have been destroyed.
class scan_statistics : public scan_test::with_main_queue {
protected:
    // The engine's plan of a GROUP BY over n: fixed-range grouping needs
    // bounds of n.
    bool groups_by_range(scan_test::scan_database& db, const std::string& scan)
    {
        // EXPLAIN plans the query without running it, so this looks only at what the optimizer
        // chose. The check depends on the operator's name as DuckDB prints it in the plan.
        auto plan = db.ok("EXPLAIN SELECT n, count(*) FROM " + scan + " GROUP BY n");
        return plan->ToString().find("PERFECT_HASH_GROUP_BY") != std::string::npos;
    }
};

TEST_F(scan_statistics, bounds_are_given_only_while_the_stored_records_cover_every_row)
{
    struct case_t {
        const char* name;
        // A plain function pointer, so the lambdas in the table must not capture anything; all
        // they work on is the dataset passed in.
        void (*change)(morvenic_api::dataset&);
        bool bounded;
    };
    const std::vector<case_t> cases = {
        {"committed rows", [](morvenic_api::dataset&) {}, true},
        {"a committed deletion",
         [](morvenic_api::dataset& ds) {
             // These are the first and last rows of the first 2048-row block, holding -50 and -3.
             // Removing rows cannot widen a range, so the recorded bounds still hold for the rows
             // that remain.
             ds.delete_rows(std::vector<std::int64_t>{0, 2047});
             await(ds.commit("deleted"));
         },
         true},
        {"an uncommitted update",
         [](morvenic_api::dataset& ds) { await(ds.update_row(7, "n", nd::array(std::int64_t{900}))); }, false},
        {"a committed update",
         [](morvenic_api::dataset& ds) {
             // Row 7 held -43 and now holds 900, far above the old maximum of 49. Committing the
             // update does not bring the bounds back: the case still expects a plan without them.
             await(ds.update_row(7, "n", nd::array(std::int64_t{900})));
             await(ds.commit("updated"));
         },
         false},
        {"uncommitted rows",
         [](morvenic_api::dataset& ds) {
             // One row below the old minimum of -50. A plan using the old bounds would have no
             // slot for it.
             icm::vector<std::int64_t> n{std::int64_t{-900}};
             await(ds.append_rows({{"n", nd::impl::make_vector_array(std::move(n))}}));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ds = written_dataset();
        // The change comes before the source is built and the query planned, so planning already
        // sees the changed dataset. Each case starts from a fresh one.
        c.change(*ds);
        query_engine::dataset_view_scan_source source(ds, "morvenic");
        // Declared after the source so that it is destroyed first: its destructor unregisters the
        // source while that object still exists.
        scan_test::scan_database db;
        const auto scan = db.expose(source);
        EXPECT_EQ(groups_by_range(db, scan), c.bounded);
        // Whatever the plan, the answer is the values'.
        auto bounds = db.ok("SELECT min(n), max(n), count(*) FROM " + scan + " WHERE n > -50");
        // The expected maximum is picked by the case's name, so a case that writes 900 must have
        // "update" in its name, and no other case may.
        const bool updated = std::string(c.name).find("update") != std::string::npos;
        EXPECT_EQ(bounds->GetValue(1, 0).ToString(), updated ? "900" : "49");
        // The filter n > -50 leaves -49 as the smallest value in every case. It also removes the
        // appended -900, which is why that case needs no expectation of its own.
        EXPECT_EQ(bounds->GetValue(0, 0).ToString(), "-49");
    }
}

TEST_F(scan_statistics, a_block_outside_the_planned_bounds_fails_the_scan)
{
    auto ds = written_dataset();
    query_engine::dataset_view_scan_source source(ds, "morvenic");
    scan_test::scan_database db;
    const auto scan = db.expose(source);
    // Planned with n in [-50, 49], the grouping table has a slot for each of
    // those values only: a value written after planning must not reach it.
    auto prepared = db.connection().Prepare("SELECT n, count(*) FROM " + scan + " GROUP BY n");
    ASSERT_FALSE(prepared->HasError()) << prepared->GetError();
    // Row 3000 lies in the second block and held -50. The write has to come between Prepare and
    // Execute: made earlier, it would be known to the planner, which would then give no bounds to
    // violate.
    await(ds->update_row(3000, "n", nd::array(std::int64_t{500})));
    auto result = prepared->Execute();
    ASSERT_TRUE(result->HasError());
    // Matches only part of the message, but a part that names the column, so an unrelated
    // execution error does not pass the test.
    EXPECT_NE(result->GetError().find("changed while the query ran: column \"n\" holds a value outside the range"),
              std::string::npos)
        << result->GetError();
}

TEST_F(scan_statistics, queries_that_read_no_stored_column_answer_without_a_warning)
{
    // The engine asks for the statistics of the empty column such a query
    // projects; that column has none, which is no failure to report.
    auto ds = written_dataset();
    query_engine::dataset_view_scan_source source(ds, "morvenic");
    scan_test::scan_database db;
    const auto scan = db.expose(source);
    // Guards warnings in case the hook is called on a thread other than the test's.
    std::mutex mutex;
    std::vector<std::string> warnings;
    query_engine::set_message_hook([&](int level, const std::string&, const std::string& text) {
        if (level >= 2) {
            std::lock_guard lock(mutex);
            warnings.push_back(text);
        }
    });
    // Each run of 100 rows holds the 49 positive values 1 to 49, and there are 50 such runs, hence
    // 2450. The column has no NULL, so count(n) equals count(*).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SELECT count(*) FROM " + scan, "5000"},
        {"SELECT count(*) FROM " + scan + " WHERE n > 0", "2450"},
        {"SELECT count(*) FROM (SELECT 1 FROM " + scan + ")", "5000"},
        {"SELECT count(n) FROM " + scan, "5000"},
    };
    for (const auto& [sql, expected] : cases) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(db.ok(sql)->GetValue(0, 0).ToString(), expected);
    }
    // The hook refers to the local mutex and vector, so it must be removed before they go out of
    // scope, and before warnings is read without the lock.
    query_engine::set_message_hook(nullptr);
    EXPECT_EQ(warnings, std::vector<std::string>{});
}

TEST(scan_value_bounds, a_vector_is_within_bounds_only_when_every_row_is)
{
    struct case_t {
        const char* name;
        std::vector<std::int64_t> values;
        // Rows set to NULL.
        std::vector<duckdb::idx_t> nulls;
        // Replaces the flag in the shared base bounds. The "one below" case sets it to show that
        // allowing NULL does not loosen the range.
        bool may_hold_null;
        bool within;
    };
    const std::vector<case_t> cases = {
        {"inside, the bounds included", {-5, 0, 7}, {}, false, true},
        {"one above", {-5, 8, 7}, {}, false, false},
        {"one below", {-6, 0, 7}, {}, true, false},
        {"the last row above", {-5, 0, 7, 8}, {}, false, false},
        {"the last row below", {7, 0, -5, -6}, {}, false, false},
        {"a NULL where none may be", {-5, 0, 7}, {1}, false, false},
        {"a NULL where one may be", {-5, 0, 7}, {1}, true, true},
        {"a NULL row's stale value is not looked at", {-5, 99, 7}, {1}, true, true},
    };
    const query_engine::scan_column_bounds base{-5, 7, false};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same values are tried at four integer widths. They must all fit TINYINT, as 99 and
        // -6 do, or the cast below would fail.
        for (const auto& type : {duckdb::LogicalType::BIGINT, duckdb::LogicalType::INTEGER,
                                 duckdb::LogicalType::SMALLINT, duckdb::LogicalType::TINYINT}) {
            duckdb::Vector vector(type, c.values.size());
            for (duckdb::idx_t r = 0; r < c.values.size(); ++r) {
                vector.SetValue(r, duckdb::Value::BIGINT(c.values[r]).DefaultCastAs(type));
            }
            for (const auto r : c.nulls) {
                // Only the validity bit is cleared; the value written above stays in the data.
                // That is how the last case gets a 99 lying under a NULL.
                duckdb::FlatVector::SetNull(vector, r, true);
            }
            auto bounds = base;
            bounds.may_hold_null = c.may_hold_null;
            EXPECT_EQ(query_engine::within_bounds(bounds, vector, c.values.size()), c.within);
        }
    }
    // Unsigned columns: a value above 2^63 is above every bound.
    duckdb::Vector vector(duckdb::LogicalType::UBIGINT, 2);
    vector.SetValue(0, duckdb::Value::UBIGINT(3));
    vector.SetValue(1, duckdb::Value::UBIGINT(std::numeric_limits<std::uint64_t>::max()));
    // The count decides what is looked at: with 1 only the 3 is checked, with 2 the maximum
    // unsigned value in row 1 is checked as well.
    EXPECT_TRUE(query_engine::within_bounds({0, 7, false}, vector, 1));
    EXPECT_FALSE(query_engine::within_bounds({0, 7, false}, vector, 2));
}

// A whole block of 64-bit values with one value outside the bounds, at the
// start, the end or between: found wherever it is, whatever the width of
// the pass that looks.
TEST(scan_value_bounds, one_value_outside_a_full_block_is_found_at_any_row)
{
    constexpr duckdb::idx_t rows = 2048;
    const query_engine::scan_column_bounds bounds{-1000, 1000, false};
    // The rows sit on either side of multiples of 4 and 16, such as 3 and 4, 15 and 16, or 2031
    // and 2032, and at both ends. Row 0 also makes the last check in the inner loop pass a count
    // of 0, which is within bounds.
    for (const duckdb::idx_t row :
         {duckdb::idx_t{0}, duckdb::idx_t{3}, duckdb::idx_t{4}, duckdb::idx_t{13}, duckdb::idx_t{15}, duckdb::idx_t{16},
          duckdb::idx_t{1029}, rows - 17, rows - 16, rows - 3, rows - 1}) {
        // One step outside each bound, then the extremes of the type, where a range test written
        // as a subtraction would overflow: the maximum minus -1000 does not fit 64 bits.
        for (const std::int64_t value :
             {std::int64_t{1001}, std::int64_t{-1001}, std::numeric_limits<std::int64_t>::min(),
              std::numeric_limits<std::int64_t>::max()}) {
            SCOPED_TRACE(std::to_string(value) + " at row " + std::to_string(row));
            duckdb::Vector vector(duckdb::LogicalType::BIGINT, rows);
            auto* data = duckdb::FlatVector::GetData<std::int64_t>(vector);
            for (duckdb::idx_t r = 0; r < rows; ++r) {
                // Runs from -1000 at row 0 to 1000 at row 2000 and then starts again, so both
                // bounds occur in the block and must count as inside.
                data[r] = static_cast<std::int64_t>(r % 2001) - 1000;
            }
            // The block passes before the one value is changed, so the failure that follows can
            // come only from that row.
            EXPECT_TRUE(query_engine::within_bounds(bounds, vector, rows));
            data[row] = value;
            EXPECT_FALSE(query_engine::within_bounds(bounds, vector, rows));
            // Rows past the count given are not looked at.
            EXPECT_TRUE(query_engine::within_bounds(bounds, vector, row));
        }
        duckdb::Vector unsigned_vector(duckdb::LogicalType::UBIGINT, rows);
        auto* data = duckdb::FlatVector::GetData<std::uint64_t>(unsigned_vector);
        for (duckdb::idx_t r = 0; r < rows; ++r) {
            data[r] = r % 1001;
        }
        EXPECT_TRUE(query_engine::within_bounds({0, 1000, false}, unsigned_vector, rows));
        // The same row is overwritten twice, first with 2^63, which does not fit a signed 64-bit
        // integer, then with 1001, just past the upper bound. Each check sees a single bad value.
        data[row] = std::uint64_t{1} << 63;
        EXPECT_FALSE(query_engine::within_bounds({0, 1000, false}, unsigned_vector, rows));
        data[row] = 1001;
        EXPECT_FALSE(query_engine::within_bounds({0, 1000, false}, unsigned_vector, rows));
    }
}

} // namespace
