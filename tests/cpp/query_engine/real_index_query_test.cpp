// Filters pushed into the real indexes of a committed dataset (a numeric
// inverted index and a whole-text index built at commit), held against the
// same queries over a native DuckDB table of the values written. A
// forwarding index in front of each real one counts the searches.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "duckdb/main/appender.hpp"
#include "heimdall_common/forwarding_column_view.hpp"
#include "morvenic/container/branch_settings.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvenic_core/index_type.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "pushdown_fixture.hpp"
#include "query_core/index_holder.hpp"
#include "scan_test_support.hpp"
#include "support/await_promise.hpp"
#include "support/process_queues.hpp"

namespace {

using test_support::await;

// Runs the same SQL over an indexed dataset and over a plain table with the same values, and
// compares both the rows and the number of index searches made. The fixture writes and commits the
// dataset, wraps each column and its index so that searches are counted, and exposes the wrapped
// columns as the view indexed beside the table native. A test takes the counters before a query
// and checks the difference afterwards, so a filter that quietly stops using its index fails even
// when its rows are right.
constexpr std::int64_t row_count = 5000;

// Hands every question to the real index and counts the searches.
class counting_index final : public query_core::index_holder {
public:
    explicit counting_index(std::shared_ptr<query_core::index_holder> real) : real_(std::move(real)) {}

    // Both run_query overloads add one per call, however many values the call carries, so an IN
    // list sent as one search counts once. top_k adds nothing. It is atomic because a search need
    // not run on the thread that reads the counter.
    std::atomic<int> searches{0};

    void clear() override { real_->clear(); }
    icm::vector<morvenic_core::index_type> index_types() const override { return real_->index_types(); }
    std::string index_type_name() const override { return real_->index_type_name(); }
    bool can_order_by(const query_core::top_k_request& r) const override { return real_->can_order_by(r); }
    bool supports_text_search(const query_core::text_search_info& i) const override
    {
        return real_->supports_text_search(i);
    }
    bool supports_inverted_search() const override { return real_->supports_inverted_search(); }
    async::promise<icm::vector<query_core::query_result>> top_k(const query_core::top_k_request& r,
                                                                const query_core::bound_values& v,
                                                                std::shared_ptr<const icm::roaring> rows) override
    {
        return real_->top_k(r, v, std::move(rows));
    }
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info& i) override
    {
        searches.fetch_add(1);
        return real_->run_query(i);
    }
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::inverted_index_search_info& i) override
    {
        searches.fetch_add(1);
        return real_->run_query(i);
    }

private:
    std::shared_ptr<query_core::index_holder> real_;
};

// Passes for the real column in everything the base class forwards, except that it hands out the
// counting index. Without this override the scan would reach the real index directly and the
// counters would stay at 0.
class counted_column final : public heimdall_common::forwarding_column_view {
public:
    counted_column(std::shared_ptr<heimdall::column_view> real, std::shared_ptr<counting_index> index)
        : forwarding_column_view(std::move(real))
        , index_(std::move(index))
    {
    }
    std::shared_ptr<query_core::index_holder> index_holder() override { return index_; }

private:
    std::shared_ptr<counting_index> index_;
};

class real_index_query : public ::testing::Test {
protected:
    real_index_query()
    {
        icm::vector<std::int64_t> numbers;
        nd::string_list texts;
        for (std::int64_t i = 0; i < row_count; ++i) {
            // 7919 shares no factor with 1000, so the values run through all of -300 to 699 and
            // each occurs in exactly 5 of the 5000 rows. Row 0 gives -300 and row 1 gives 919 -
            // 300 = 619.
            numbers.push_back((i * 7919) % 1000 - 300);
            // Rows 1, 51, 101 and so on hold an empty text, 100 in all. The others cycle through
            // w0 to w39: row 2 gives 26 % 40, so w26.
            texts.push_back(i % 50 == 1 ? std::string() : "w" + std::to_string((i * 13) % 40));
        }
        // The fixture is built anew for each test, and the random part keeps their in-memory
        // datasets apart.
        const std::string url = "mem://pushdown-" + base::random_string(12, "0123456789abcdef") + "/";
        storage::credentials_map creds;
        morvenic_api::schema_map schema;
        schema.emplace("n", morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})));
        schema.emplace("s", morvenic_core::type::make_text());
        dataset = await(
            morvenic_api::create(url, schema, creds, std::nullopt, false, [](morvenic_api::dataset* p) { delete p; }));
        dataset->set_indexing_mode(morvenic::indexing_mode::always);
        // The indexes are declared before any row is appended, so the commit below finds them in
        // place. Column n gets the numeric index and the other column, s, the whole-text one.
        for (std::int32_t c = 0; c < dataset->columns_count(); ++c) {
            auto column = dataset->get_column(c);
            column->create_index(column->name() == "n"
                                     ? morvenic_core::index_type{morvenic_core::morvenic_index_type::inverted_index,
                                                                 morvenic_core::index_category::numeric_index}
                                     : morvenic_core::index_type{morvenic_core::morvenic_index_type::exact_text,
                                                                 morvenic_core::index_category::text_index});
        }
        std::map<std::string, nd::array> rows;
        // The array gets a copy of the numbers, because the native table is filled from the same
        // vector further down.
        rows.emplace("n", nd::impl::make_vector_array_with_shape<std::int64_t>(icm::vector<std::int64_t>(numbers),
                                                                               icm::shape{row_count}));
        rows.emplace("s", nd::make_string_vector_array(nd::string_list(texts)));
        await(dataset->append_rows(rows));
        await(dataset->commit("rows"));

        std::vector<std::shared_ptr<heimdall::column_view>> columns;
        for (std::int32_t c = 0; c < dataset->columns_count(); ++c) {
            auto real = dataset->get_column_view(c);
            auto holder = real->index_holder();
            EXPECT_TRUE(holder) << real->name();
            auto counted = std::make_shared<counting_index>(holder);
            // The map and the column share one counting_index, so the tests read the very counter
            // that the scan advances.
            indexes[real->name()] = counted;
            columns.push_back(std::make_shared<counted_column>(real, counted));
        }
        source = scan_test::make_source(std::move(columns));
        db.ok("CREATE VIEW indexed AS SELECT * FROM " + db.expose(*source));

        db.ok("CREATE TABLE native (n BIGINT, s VARCHAR)");
        duckdb::Appender appender(db.connection(), "native");
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            appender.BeginRow();
            appender.Append(duckdb::Value::BIGINT(numbers[i]));
            // An empty text is stored here as '', while the view shows NULL for it. Queries
            // compared across the two tables must therefore not depend on the empty texts.
            appender.Append(duckdb::Value(texts[i]));
            appender.EndRow();
        }
        // Close flushes the rows still buffered in the appender, so that the queries see all of
        // them.
        appender.Close();
    }

    // Puts the table name in place of each {T} and returns the result as row texts, so one query
    // text serves both tables. The search restarts at the beginning after each replacement, so the
    // name itself must not contain {T}, or the loop would not end.
    std::vector<std::string> run(std::string sql, const std::string& table)
    {
        for (auto at = sql.find("{T}"); at != std::string::npos; at = sql.find("{T}")) {
            sql.replace(at, 3, table);
        }
        auto result = db.query(sql);
        return scan_test::row_texts(*result);
    }

    // Members are destroyed in reverse order, so the queues outlive the database, the dataset and
    // the scan source declared after them.
    test_support::process_queues queues;
    scan_test::scan_database db;
    std::shared_ptr<morvenic_api::dataset> dataset;
    std::map<std::string, std::shared_ptr<counting_index>> indexes;
    std::unique_ptr<query_engine::dataset_view_scan_source> source;
};

TEST_F(real_index_query, pushed_filters_give_the_engines_rows)
{
    struct case_t {
        const char* sql;
        int n_searches;
        int s_searches;
    };
    // The two numbers are the searches expected on n and on s. BETWEEN costs two, and so does the
    // unbroken list 1, 2, 3, while the list with gaps goes out as one search. That list takes in
    // both ends of the value range, -300 and 699, and 12345, which no row holds. The <> filter
    // makes no search and is left to the engine.
    const std::vector<case_t> cases = {
        {"SELECT count(*), sum(n) FROM {T} WHERE n > 10", 1, 0},
        {"SELECT count(*) FROM {T} WHERE n <= -250", 1, 0},
        {"SELECT count(*) FROM {T} WHERE n = 7", 1, 0},
        {"SELECT count(*) FROM {T} WHERE n BETWEEN -5 AND 5", 2, 0},
        {"SELECT n, count(*) FROM {T} WHERE n IN (-300, 0, 699, 12345) GROUP BY n ORDER BY n", 1, 0},
        {"SELECT count(*) FROM {T} WHERE n IN (1, 2, 3)", 2, 0},
        {"SELECT count(*) FROM {T} WHERE s = 'w3'", 0, 1},
        {"SELECT s, count(*) FROM {T} WHERE s IN ('w1', 'w7', 'none') GROUP BY s ORDER BY s", 0, 1},
        {"SELECT n, s FROM {T} WHERE s = 'w5' AND n > 600 ORDER BY n, s", 1, 1},
        {"SELECT count(*) FROM {T} WHERE n <> 7", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const int n_before = indexes["n"]->searches.load();
        const int s_before = indexes["s"]->searches.load();
        // The native run never touches the counting indexes, so the differences below come from
        // the indexed run alone.
        const auto expected = run(c.sql, "native");
        EXPECT_EQ(run(c.sql, "indexed"), expected);
        EXPECT_EQ(indexes["n"]->searches.load() - n_before, c.n_searches);
        EXPECT_EQ(indexes["s"]->searches.load() - s_before, c.s_searches);
    }
}

// A text column hands '' back marked null, so the scan shows NULL for it
// wherever the rows are read: the pushed match of '' (which the whole-text
// index cannot answer, holding no entry for '') and the engine's own test
// of the same rows must agree.
TEST_F(real_index_query, pushed_and_engine_tests_of_empty_texts_agree)
{
    struct case_t {
        const char* pushed;
        const char* engine;
    };
    // The engine forms wrap s in length() or a concatenation, so the filter is no longer a bare
    // column against a constant. Both forms run over the view, because the native table keeps ''
    // where the view has NULL.
    const std::vector<case_t> cases = {
        {"SELECT count(*) FROM {T} WHERE s = ''", "SELECT count(*) FROM {T} WHERE length(s) = 0"},
        {"SELECT s, count(*) FROM {T} WHERE s IN ('w2', '') GROUP BY s ORDER BY s",
         "SELECT s, count(*) FROM {T} WHERE length(s) = 0 OR s || '' = 'w2' GROUP BY s ORDER BY s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pushed);
        const int s_before = indexes["s"]->searches.load();
        EXPECT_EQ(run(c.pushed, "indexed"), run(c.engine, "indexed"));
        // Neither form may search the index. For the IN list this means that one empty text keeps
        // the whole list away from it, w2 included.
        EXPECT_EQ(indexes["s"]->searches.load(), s_before);
    }
}

} // namespace
