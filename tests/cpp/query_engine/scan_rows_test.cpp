// The blocks morvenic_scan produces, its filters, and the failures of binding
// and initialisation, as DuckDB sees them.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "duckdb/parser/parsed_data/create_scalar_function_info.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_engine/session/messages.hpp"
#include "scan_test_support.hpp"

namespace {

using scan_test::make_source;

// A scalar 64-bit integer per row; the empty shape means that a cell has no dimensions of its own.
morvenic_core::type int64_type()
{
    return morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}));
}

// Row i holds i * factor, so a test can work out expected sums by hand and recognise a row by its
// value.
nd::array row_numbers(std::int64_t count, std::int64_t factor = 1)
{
    icm::vector<std::int64_t> values;
    for (std::int64_t i = 0; i < count; ++i) {
        values.push_back(i * factor);
    }
    return nd::impl::make_vector_array(std::move(values));
}

// An int64 column that records the row ranges it is asked for and can fail
// them.
class recording_column final : public test_columns::memory_column {
public:
    recording_column(std::string name, nd::array rows) : memory_column(std::move(name), std::move(rows), int64_type())
    {
    }

    // A plain flag without a lock, so it is to be set before a scan starts.
    bool fail = false;

    std::vector<std::pair<std::int64_t, std::int64_t>> ranges() const
    {
        // A copy is returned under the lock, so the caller can compare it while later reads still
        // append to the original.
        std::lock_guard lock(mutex_);
        return ranges_;
    }

    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override
    {
        {
            // The range is recorded before the failure check, so failed reads are listed too. The
            // lock ends with this inner block and is not held during the read itself.
            std::lock_guard lock(mutex_);
            ranges_.emplace_back(start, end);
        }
        if (fail) {
            return async::make_error_promise<nd::array>(std::make_exception_ptr(std::runtime_error("rows unreadable")));
        }
        return memory_column::request_range(start, end, options, std::move(allocator));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges_;
};

// The row counts of the chunks that reach `chunk_rows(x)`, a function of
// the test database that passes x on: over a plain scan, the scan's blocks as
// the engine sees them.
class chunk_rows_function {
public:
    // Registers the function in the database's system catalog, within a transaction opened for
    // this purpose. The record of chunks is static, so it is shared by every instance and by every
    // database that has the function; tests using it at the same time would mix their counts.
    explicit chunk_rows_function(scan_test::scan_database& db)
    {
        duckdb::ScalarFunction function("chunk_rows", {duckdb::LogicalType::BIGINT}, duckdb::LogicalType::BIGINT,
                                        [](duckdb::DataChunk& args, duckdb::ExpressionState&, duckdb::Vector& result) {
                                            {
                                                std::lock_guard lock(mutex());
                                                // One entry is added per call, and the engine calls
                                                // the function once per chunk, so the list shows how
                                                // the rows were cut into chunks.
                                                seen().push_back(static_cast<std::int64_t>(args.size()));
                                            }
                                            // The input vector is passed on by reference, which
                                            // leaves the values and their layout as the scan
                                            // produced them.
                                            result.Reference(args.data[0]);
                                        });
        // Marked volatile so that the optimizer does not fold calls or treat them as
        // interchangeable, which would change the recorded counts.
        function.stability = duckdb::FunctionStability::VOLATILE;
        duckdb::CreateScalarFunctionInfo info(std::move(function));
        auto& connection = db.connection();
        connection.BeginTransaction();
        duckdb::Catalog::GetSystemCatalog(*connection.context).CreateFunction(*connection.context, info);
        connection.Commit();
        std::lock_guard lock(mutex());
        // Drops what an earlier test recorded, so the list starts empty for this database.
        seen().clear();
    }

    static std::vector<std::int64_t> chunks()
    {
        std::lock_guard lock(mutex());
        return seen();
    }

private:
    static std::mutex& mutex()
    {
        // A function-local static is initialised once, even when several threads arrive together,
        // and needs no definition outside the class.
        static std::mutex m;
        return m;
    }
    static std::vector<std::int64_t>& seen()
    {
        static std::vector<std::int64_t> v;
        return v;
    }
};

// Keeps the bridge's messages while installed.
class kept_messages {
public:
    // The hook captures `this`, so the object has to stay in place while it is installed. Each
    // message is kept as its level, a space and its text, which is why the expected line in the
    // test below starts with 1.
    kept_messages()
    {
        query_engine::set_message_hook([this](int level, const std::string&, const std::string& text) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::to_string(level) + " " + text);
        });
    }
    // Removes the hook before the members it uses are destroyed. It clears the hook and does not
    // bring back one that was installed earlier.
    ~kept_messages() { query_engine::set_message_hook(nullptr); }

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

using scan_rows = scan_test::with_main_queue;

TEST_F(scan_rows, five_thousand_rows_come_in_blocks_of_2048_2048_and_904)
{
    auto n = std::make_shared<recording_column>("n", row_numbers(5000));
    auto source = make_source({n});
    scan_test::scan_database db;
    kept_messages messages;
    chunk_rows_function chunk_rows(db);
    // The function is applied in the subquery, directly over the scan, so it sees the chunks
    // before the aggregate consumes them. The sum of 0 to 4999 is 5000 * 4999 / 2 = 12497500.
    auto result = db.ok("SELECT count(*), sum(m), min(m), max(m) FROM (SELECT chunk_rows(n) AS m FROM " +
                        db.expose(*source) + ")");
    EXPECT_EQ(result->GetValue(0, 0).ToString(), "5000");
    EXPECT_EQ(result->GetValue(1, 0).ToString(), "12497500");
    EXPECT_EQ(result->GetValue(2, 0).ToString(), "0");
    EXPECT_EQ(result->GetValue(3, 0).ToString(), "4999");
    // Two full blocks cover 4096 rows, which leaves 904 for the third. The comparison also fixes
    // their order.
    EXPECT_EQ(chunk_rows.chunks(), (std::vector<std::int64_t>{2048, 2048, 904}));
    // The blocks' values come from one read of the column's rows.
    EXPECT_EQ(n->ranges(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 5000}}));
    const auto lines = messages.lines();
    // A scan reports its start once, not once per block. The check is fatal because the next line
    // indexes the list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "1 pg_morvenic scan[start]: table=morvenic num_rows=5000 idx_search=0 td_committed_rows~=5000 "
                        "td_uncommitted_buffer_rows=0");
}

// Counting rows needs no values, so the scan must deliver its row counts without a single range
// request.
TEST_F(scan_rows, count_star_reads_no_column)
{
    auto n = std::make_shared<recording_column>("n", row_numbers(5000));
    auto source = make_source({n});
    scan_test::scan_database db;
    auto result = db.ok("SELECT count(*) FROM " + db.expose(*source));
    EXPECT_EQ(result->GetValue(0, 0).ToString(), "5000");
    EXPECT_TRUE(n->ranges().empty());
}

// Zero rows are a normal result: the scan ends at once and the query succeeds.
TEST_F(scan_rows, an_empty_source_yields_no_rows)
{
    auto source = make_source({std::make_shared<recording_column>("n", row_numbers(0))});
    scan_test::scan_database db;
    auto result = db.ok("SELECT n FROM " + db.expose(*source));
    EXPECT_EQ(result->RowCount(), 0u);
}

TEST_F(scan_rows, projections_bring_the_asked_columns_in_the_asked_order)
{
    // The factors 1, 10 and 100 make the three columns distinguishable, so a swapped or wrongly
    // chosen column shows in the values.
    auto a = std::make_shared<recording_column>("a", row_numbers(3000));
    auto b = std::make_shared<recording_column>("b", row_numbers(3000, 10));
    auto c = std::make_shared<recording_column>("c", row_numbers(3000, 100));
    auto source = make_source({a, b, c});
    scan_test::scan_database db;
    auto result = db.ok("SELECT c, a FROM " + db.expose(*source) + " ORDER BY a");
    ASSERT_EQ(result->RowCount(), 3000u);
    EXPECT_EQ(result->names, (duckdb::vector<std::string>{"c", "a"}));
    // These are the first and last rows of both blocks, 2048 rows and the remaining 952, where an
    // error in the offset between blocks would show first.
    for (duckdb::idx_t r : {0u, 2047u, 2048u, 2999u}) {
        EXPECT_EQ(result->GetValue(0, r).GetValue<std::int64_t>(), 100 * static_cast<std::int64_t>(r));
        EXPECT_EQ(result->GetValue(1, r).GetValue<std::int64_t>(), static_cast<std::int64_t>(r));
    }
    // A column that the query does not name must not be read.
    EXPECT_TRUE(b->ranges().empty());
}

TEST_F(scan_rows, pushed_filters_keep_exactly_the_matching_rows)
{
    struct filter_case {
        std::string where;
        std::int64_t count;
        std::int64_t sum;
    };
    // Since b is ten times a, conditions on b can be restated on a. The range 2040 to 2050 crosses
    // the block border at 2048 and sums to 11 * 2045 = 22495. For the pair of limits, b <= 45000
    // means a <= 4500, so 4000 to 4500 remain: 501 rows averaging 4250, or 2129250.
    const filter_case cases[] = {
        {"a > 10", 4989, 12497445},
        {"a < 10", 10, 45},
        {"a = 4999", 1, 4999},
        {"a BETWEEN 2040 AND 2050", 11, 22495},
        {"a IN (1, 3, 4500)", 3, 4504},
        {"a IN (1, 3000, 4500, 17, 99)", 5, 7617},
        {"a > 10 AND b < 100", 0, 0},
        {"a >= 4000 AND b <= 45000", 501, 2129250},
        {"a < 0", 0, 0},
    };
    auto source = make_source({std::make_shared<recording_column>("a", row_numbers(5000)),
                               std::make_shared<recording_column>("b", row_numbers(5000, 10))});
    scan_test::scan_database db;
    const auto scan = db.expose(*source);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        // A sum over no rows is NULL in SQL; coalesce turns it into 0, so the cases without
        // matches fit the same table.
        auto result = db.ok("SELECT count(*), coalesce(sum(a), 0) FROM " + scan + " WHERE " + c.where);
        EXPECT_EQ(result->GetValue(0, 0).GetValue<std::int64_t>(), c.count);
        EXPECT_EQ(result->GetValue(1, 0).GetValue<std::int64_t>(), c.sum);
    }
}

TEST_F(scan_rows, columns_outside_the_filter_are_read_only_for_blocks_that_keep_rows)
{
    auto a = std::make_shared<recording_column>("a", row_numbers(5000));
    auto b = std::make_shared<recording_column>("b", row_numbers(5000, 10));
    auto source = make_source({a, b});
    scan_test::scan_database db;
    // Rows 2100 to 2109 all lie in the second block, which covers 2048 to 4095.
    auto result = db.ok("SELECT a, b FROM " + db.expose(*source) + " WHERE a >= 2100 AND a < 2110");
    ASSERT_EQ(result->RowCount(), 10u);
    for (duckdb::idx_t r = 0; r < 10; ++r) {
        // Both columns arrive through different reads, so this ties each b to the a of its own
        // row.
        EXPECT_EQ(result->GetValue(1, r).GetValue<std::int64_t>(),
                  10 * result->GetValue(0, r).GetValue<std::int64_t>());
    }
    // The filter's column is read for all the blocks at once, the other one
    // for the stretch of the one block that keeps rows.
    EXPECT_EQ(a->ranges(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 5000}}));
    EXPECT_EQ(b->ranges(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{2100, 2110}}));
}

TEST_F(scan_rows, a_stretch_of_kept_rows_read_alone_lands_at_its_rows_of_the_block)
{
    // Kept rows close together (read as their stretch) and far apart (read
    // as the whole block): each row has its own values whichever way its
    // block was read.
    struct case_ {
        std::string where;
        std::vector<std::pair<std::int64_t, std::int64_t>> b_reads;
    };
    // The ranges exclude their end: rows 2100 to 2107 are read as {2100, 2108}. Rows 2048 and 4000
    // share a block but lie far apart, so the entire block {2048, 4096} is read. The last case
    // crosses the border at 2048 and gives one stretch in each of the two blocks.
    const std::vector<case_> cases = {
        {"a IN (2100, 2103, 2107)", {{2100, 2108}}},
        {"a = 4999", {{4999, 5000}}},
        {"a IN (2048, 4000)", {{2048, 4096}}},
        {"a >= 2040 AND a < 2056", {{2040, 2048}, {2048, 2056}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        // The columns are created anew for each case because their recorded ranges accumulate.
        auto a = std::make_shared<recording_column>("a", row_numbers(5000));
        auto b = std::make_shared<recording_column>("b", row_numbers(5000, 10));
        auto source = make_source({a, b});
        scan_test::scan_database db;
        auto result = db.ok("SELECT a, b FROM " + db.expose(*source) + " WHERE " + c.where + " ORDER BY a");
        // Without this check an empty result would skip the loop and pass.
        ASSERT_GT(result->RowCount(), 0u);
        for (duckdb::idx_t r = 0; r < result->RowCount(); ++r) {
            EXPECT_EQ(result->GetValue(1, r).GetValue<std::int64_t>(),
                      10 * result->GetValue(0, r).GetValue<std::int64_t>());
        }
        // The comparison is exact: it fails on an extra read, a wider range or another order of
        // reads.
        EXPECT_EQ(b->ranges(), c.b_reads);
    }
}

TEST_F(scan_rows, a_failing_read_fails_the_query_with_its_error)
{
    auto a = std::make_shared<recording_column>("a", row_numbers(100));
    // From here each range request returns a failed promise, and the error's text must come
    // through the engine to the query's result.
    a->fail = true;
    auto source = make_source({a});
    scan_test::scan_database db;
    auto result = db.query("SELECT sum(a) FROM " + db.expose(*source));
    ASSERT_TRUE(result->HasError());
    EXPECT_NE(result->GetError().find("rows unreadable"), std::string::npos) << result->GetError();
}

TEST_F(scan_rows, bind_refuses_what_is_not_a_live_source_of_this_database)
{
    auto source = make_source({std::make_shared<recording_column>("a", row_numbers(3))});
    const auto id = std::to_string(query_engine::scan_source_id(*source));
    scan_test::scan_database db;
    scan_test::scan_database other;
    // The source is registered with the other database while `db` is asked for it. The first case
    // therefore uses the identity of a live source and must still be refused.
    const auto registered = other.expose(*source);
    struct bind_case {
        std::string call;
        std::string error;
    };
    // Three different reasons: an identity belonging to another database, a number that names no
    // source here, and NULL, which has a message of its own.
    const bind_case cases[] = {
        {"morvenic_scan(" + id + "::UBIGINT)",
         "morvenic_scan bind failed: " + id + " is not the identity of a scan source of this session"},
        {"morvenic_scan(12345::UBIGINT)",
         "morvenic_scan bind failed: 12345 is not the identity of a scan source of this session"},
        {"morvenic_scan(NULL::UBIGINT)", "morvenic_scan bind failed: the scan source identity is NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        auto result = db.query("SELECT * FROM " + c.call);
        ASSERT_TRUE(result->HasError());
        // The refusal has to happen while the query is bound, before any scan starts, and to be
        // reported as a binder error.
        EXPECT_EQ(result->GetErrorType(), duckdb::ExceptionType::BINDER);
        EXPECT_NE(result->GetError().find(c.error), std::string::npos) << result->GetError();
    }
    // The database it was registered for reads it.
    EXPECT_EQ(other.ok("SELECT a FROM " + registered)->RowCount(), 3u);
}

TEST_F(scan_rows, bind_fails_for_a_column_type_without_engine_type)
{
    // The data is ordinary integers; the declared dtype `unknown` is what cannot be mapped to an
    // engine type.
    auto source = make_source({std::make_shared<test_columns::memory_column>(
        "odd", row_numbers(2), morvenic_core::type::make_generic(nd::type(nd::dtype::unknown, icm::shape{})))});
    scan_test::scan_database db;
    auto result = db.query("SELECT * FROM " + db.expose(*source));
    ASSERT_TRUE(result->HasError());
    EXPECT_NE(
        result->GetError().find("morvenic_scan bind failed: Unsupported morvenic dtype for DuckDB mapping: unknown"),
        std::string::npos)
        << result->GetError();
}

// A view whose schema still declares a column its dataset no longer holds.
class drifted_dataset final : public heimdall::dataset_view {
public:
    explicit drifted_dataset(std::shared_ptr<heimdall::column_view> kept) : kept_(std::move(kept)) {}

    std::shared_ptr<heimdall::schema_view> schema() const override
    {
        // Two columns are declared here while `columns_count` answers 1. That difference is what
        // marks column 1 as lost.
        heimdall::schema_view::definitions columns;
        columns.push_back({0, "kept", int64_type(), std::nullopt});
        columns.push_back({1, "lost", int64_type(), std::nullopt});
        return std::make_shared<heimdall::schema_view>(std::move(columns));
    }
    icm::json to_json() const override { return {}; }
    std::int32_t columns_count() const override { return 1; }
    // The index is ignored, so a request for column 1 would get the kept column's numbers instead
    // of an error. The tests below expect NULL there and would notice such a read.
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t) const override { return kept_; }

private:
    std::shared_ptr<heimdall::column_view> kept_;
};

// A lost column is treated in two ways: a filter on it fails the query, since its result would
// depend on values that are not stored, while merely selecting it gives NULL.
TEST_F(scan_rows, a_filter_on_a_lost_column_fails_with_the_schema_drift_text)
{
    query_engine::dataset_view_scan_source source(
        std::make_shared<drifted_dataset>(std::make_shared<recording_column>("kept", row_numbers(3))), "events");
    scan_test::scan_database db;
    const auto scan = db.expose(source);
    auto failed = db.query("SELECT kept FROM " + scan + " WHERE lost = 1");
    ASSERT_TRUE(failed->HasError());
    EXPECT_NE(failed->GetError().find(
                  "pg_morvenic: schema drift on table \"events\" \u2014 column \"lost\" is used as a filter but the "
                  "morvenic dataset does not store it (pg projects 2 columns, morvenic has 2). Typically an ADD "
                  "COLUMN not yet propagated to this backend."),
              std::string::npos)
        << failed->GetError();
    // Selected without a filter, the lost column is NULL.
    auto result = db.ok("SELECT kept, lost FROM " + scan + " ORDER BY kept");
    // The kept column must still arrive complete and correct next to the NULLs.
    ASSERT_EQ(result->RowCount(), 3u);
    EXPECT_EQ(result->GetValue(0, 2).ToString(), "2");
    EXPECT_TRUE(result->GetValue(1, 2).IsNull());
}

TEST_F(scan_rows, a_lost_column_is_null_in_every_block_whatever_reads_it)
{
    // 5,000 rows: three blocks, each of whose vectors of the lost column the
    // engine gets NULL, also when an operator flattens or groups them.
    query_engine::dataset_view_scan_source source(
        std::make_shared<drifted_dataset>(std::make_shared<recording_column>("kept", row_numbers(5000))), "events");
    scan_test::scan_database db;
    const auto scan = db.expose(source);
    // Each query yields one row. With `lost` NULL throughout, count(lost) is 0, the first coalesce
    // falls back to `kept` and sums to 12497500, and the second adds -1 for each of 5000 rows.
    // Grouping gives a single NULL group, and list_count skips NULL elements, so it answers 0 for
    // a list of 5000.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"SELECT count(*), count(lost), sum(coalesce(lost, kept)), sum(coalesce(lost, -1)) FROM " + scan,
         {"5000", "0", "12497500", "-5000"}},
        {"SELECT lost, count(*), min(kept), max(kept) FROM " + scan + " GROUP BY lost", {"NULL", "5000", "0", "4999"}},
        {"SELECT count(*) FROM " + scan + " WHERE lost IS NULL AND kept >= 0", {"5000"}},
        {"SELECT list_count(list(lost)), count(*) FROM (SELECT lost FROM " + scan + " ORDER BY kept DESC)",
         {"0", "5000"}},
    };
    for (const auto& [sql, expected] : cases) {
        SCOPED_TRACE(sql);
        auto result = db.ok(sql);
        ASSERT_EQ(result->RowCount(), 1u);
        for (std::size_t c = 0; c < expected.size(); ++c) {
            // The values are compared as text, so NULL and numbers share one table.
            EXPECT_EQ(result->GetValue(c, 0).ToString(), expected[c]) << "column " << c;
        }
    }
    // Row by row, after the rows went through a sort.
    auto rows = db.ok("SELECT kept, lost FROM " + scan + " ORDER BY kept");
    ASSERT_EQ(rows->RowCount(), 5000u);
    // A step of 97 samples all three blocks without testing every row. It ends at 4947, so the
    // last row is checked separately after the loop.
    for (duckdb::idx_t r = 0; r < rows->RowCount(); r += 97) {
        SCOPED_TRACE(r);
        EXPECT_EQ(rows->GetValue(0, r).ToString(), std::to_string(r));
        EXPECT_TRUE(rows->GetValue(1, r).IsNull());
    }
    EXPECT_TRUE(rows->GetValue(1, 4999).IsNull());
}

TEST_F(scan_rows, cardinality_reports_the_row_count_as_estimate_and_maximum)
{
    auto source = make_source({std::make_shared<recording_column>("n", row_numbers(10000))});
    // The callback is called directly with bind data made by hand, so the numbers are checked
    // before the optimizer uses them.
    morvenic_scan_bind_data data;
    data.source = source.get();
    scan_test::scan_database db;
    auto stats = morvenic_scan_cardinality(*db.connection().context, &data);
    ASSERT_TRUE(stats);
    EXPECT_TRUE(stats->has_estimated_cardinality);
    EXPECT_TRUE(stats->has_max_cardinality);
    // The estimate equals the maximum because the source knows its row count exactly.
    EXPECT_EQ(stats->estimated_cardinality, 10000u);
    EXPECT_EQ(stats->max_cardinality, 10000u);
    // Without bind data there is nothing to count, and the answer is empty instead of an error.
    EXPECT_FALSE(morvenic_scan_cardinality(*db.connection().context, nullptr));
}

TEST_F(scan_rows, statistics_are_unknown_for_known_columns_and_absent_past_the_last)
{
    auto source = make_source({std::make_shared<recording_column>("n", row_numbers(3))});
    morvenic_scan_bind_data data;
    data.source = source.get();
    // One type is listed, so column 0 is known and column 1 lies past the last.
    data.column_types = {duckdb::LogicalType::BIGINT};
    scan_test::scan_database db;
    auto& context = *db.connection().context;
    auto stats = morvenic_scan_statistics(context, &data, 0);
    ASSERT_TRUE(stats);
    // No row of this source is NULL, but the statistics must not promise that: they carry the type
    // and leave the contents open.
    EXPECT_TRUE(stats->CanHaveNull());
    EXPECT_EQ(stats->GetType(), duckdb::LogicalType::BIGINT);
    // Both an index past the last column and absent bind data are answered with no statistics.
    EXPECT_FALSE(morvenic_scan_statistics(context, &data, 1));
    EXPECT_FALSE(morvenic_scan_statistics(context, nullptr, 0));
}

TEST_F(scan_rows, an_interrupt_ends_the_scan)
{
    auto source = make_source({std::make_shared<recording_column>("n", row_numbers(5000))});
    scan_test::scan_database db;
    const auto scan = db.expose(*source);
    // The hook asks for an interrupt at its first call, so the scan stops before giving a row. The
    // query still counts as successful, with an empty result.
    query_engine::set_interrupt_hook([] { return true; });
    auto result = db.ok("SELECT n FROM " + scan);
    query_engine::set_interrupt_hook(nullptr);
    EXPECT_EQ(result->RowCount(), 0u);
    // The same scan is run again to show that an interrupt leaves nothing behind in the source or
    // the database once the hook is gone.
    EXPECT_EQ(db.ok("SELECT n FROM " + scan)->RowCount(), 5000u);
}

// The hook is installed, replaced and removed by one thread while scans on
// others ask it at every block: a scan sees either no hook or a whole one
// (never a hook destroyed under its call), one installed on another thread
// is seen by the next scan, and once it is removed scans run to the end.
TEST_F(scan_rows, the_interrupt_hook_changes_under_running_scans)
{
    constexpr std::int64_t rows = 40000;
    auto source = make_source({std::make_shared<recording_column>("n", row_numbers(rows))});
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> asked{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> scans;
    for (int t = 0; t < 3; ++t) {
        scans.emplace_back([&] {
            // Each thread has a database of its own, while the source and the hook are shared by
            // all of them.
            scan_test::scan_database db;
            const auto scan = db.expose(*source);
            while (!stop.load()) {
                // The hooks installed below never interrupt: every scan
                // gives every row.
                auto result = db.query("SELECT count(*), sum(n) FROM " + scan);
                // The full count and the sum 40000 * 39999 / 2 = 799980000 are both required, so a
                // scan cut short by a hook counts as a failure. The threads add to an atomic
                // counter, which is read after they have been joined.
                if (result->HasError() || result->GetValue(0, 0).GetValue<std::int64_t>() != rows ||
                    result->GetValue(1, 0).GetValue<std::int64_t>() != rows * (rows - 1) / 2) {
                    ++failures;
                }
            }
        });
    }
    for (int round = 0; round < 300; ++round) {
        // A hook that owns state of its own: a call made after its
        // destruction would read freed memory.
        auto owned = std::make_shared<std::int64_t>(round);
        // The lambda holds a reference to `owned`, so the integer lives as long as the hook does.
        // As `round` starts at 0, the comparison is false in each round and no scan is
        // interrupted.
        query_engine::set_interrupt_hook([owned, &asked] {
            asked.fetch_add(1);
            return *owned < 0;
        });
        std::this_thread::yield();
        // Every third round removes the hook, and the others let the next round replace it
        // directly. The running scans thus meet both an absent hook and one being exchanged for
        // another.
        if (round % 3 == 0) {
            query_engine::set_interrupt_hook(nullptr);
        }
    }
    // Installed here, asked by a scan on another thread.
    query_engine::set_interrupt_hook([&asked] {
        asked.fetch_add(1);
        return false;
    });
    const auto before = asked.load();
    std::thread later([&] {
        scan_test::scan_database db;
        const auto scan = db.expose(*source);
        EXPECT_EQ(db.ok("SELECT n FROM " + scan)->RowCount(), static_cast<std::uint64_t>(rows));
    });
    // The thread uses locals by reference, so it is joined before the counter is compared.
    later.join();
    EXPECT_GT(asked.load(), before);
    // The scan threads leave their loops after the query they are running, so they kept working
    // through all the hook changes above.
    stop.store(true);
    for (auto& s : scans) {
        s.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // This hook does interrupt. It is installed after the scan threads have been joined, because
    // they would count a shortened scan as a failure.
    query_engine::set_interrupt_hook([] { return true; });
    std::thread interrupted([&] {
        scan_test::scan_database db;
        const auto scan = db.expose(*source);
        EXPECT_EQ(db.ok("SELECT n FROM " + scan)->RowCount(), 0u);
    });
    interrupted.join();
    // Removed before the last scan, which must give every row again, and so that later tests do
    // not run under it.
    query_engine::set_interrupt_hook(nullptr);
    scan_test::scan_database db;
    EXPECT_EQ(db.ok("SELECT n FROM " + db.expose(*source))->RowCount(), static_cast<std::uint64_t>(rows));
}

// Several engine threads share one scan's cursor, and several queries run at
// once over one main queue: every row is produced exactly once.
TEST_F(scan_rows, concurrent_scans_produce_every_row_once)
{
    constexpr std::int64_t rows = 100000;
    // Column m is three times n, so its expected sum follows from that of n. A mismatch would show
    // that the columns were read at different rows.
    auto source = make_source({std::make_shared<recording_column>("n", row_numbers(rows)),
                               std::make_shared<recording_column>("m", row_numbers(rows, 3))});
    std::atomic<int> failures{0};
    std::vector<std::thread> queries;
    for (int t = 0; t < 4; ++t) {
        queries.emplace_back([&, t] {
            scan_test::scan_database db;
            // The four databases use 1, 2, 3 and 4 engine threads, which covers a scan with a
            // single reader as well as scans whose readers share the cursor.
            db.query("SET threads = " + std::to_string(1 + t));
            const auto scan = db.expose(*source);
            for (int round = 0; round < 3; ++round) {
                // The filter drops the rows with remainder 3, which are 3, 10, and so on up to
                // 99998: 14286 rows, leaving 85714. Their sum is 714307143, and 4999950000 less
                // that is 4285642857. A row given twice or left out changes the count, the sums or
                // both.
                auto result = db.query("SELECT count(*), sum(n), sum(m) FROM " + scan + " WHERE n % 7 <> 3");
                if (result->HasError() || result->GetValue(0, 0).GetValue<std::int64_t>() != 85714 ||
                    result->GetValue(1, 0).GetValue<std::int64_t>() != 4285642857 ||
                    result->GetValue(2, 0).GetValue<std::int64_t>() != 3 * 4285642857) {
                    ++failures;
                }
            }
        });
    }
    // All queries must have ended before the counter is read and before the source they scan goes
    // out of scope.
    for (auto& q : queries) {
        q.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
