#pragma once

// In-memory datasets exposed to an in-memory DuckDB through morvenic_scan,
// with a main queue of the test's own so that column reads run where they run
// in the process.

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "async/main_queue.hpp"
#include "async/queue.hpp"
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/materialized_query_result.hpp"
#include "duckdb/parser/parsed_data/create_table_function_info.hpp"
#include "query_engine/scan/scan_records.hpp"
#include "query_engine/scan/scan_source.hpp"
#include "query_engine/scan/scan_source_registry.hpp"
#include "sqx/memory_column.hpp"

namespace scan_test {

inline std::unique_ptr<query_engine::dataset_view_scan_source>
make_source(std::vector<std::shared_ptr<heimdall::column_view>> columns, const std::string& name = "morvenic")
{
    return std::make_unique<query_engine::dataset_view_scan_source>(
        std::make_shared<test_columns::memory_dataset>(std::move(columns)), name);
}

// A database with morvenic_scan in its catalog and one thread; sources registered through
// it are unregistered when it goes.
class scan_database {
public:
    scan_database() : db_(nullptr), connection_(db_)
    {
        duckdb::CreateTableFunctionInfo info(query_engine::make_morvenic_scan_function());
        connection_.BeginTransaction();
        auto& context = *connection_.context;
        duckdb::Catalog::GetSystemCatalog(context).CreateTableFunction(context, info);
        connection_.Commit();
        // One engine thread, as the bridge's sessions run; tests of several
        // scan threads raise it.
        connection_.Query("SET threads = 1");
    }
    ~scan_database() { query_engine::unregister_scan_sources(*db_.instance); }
    scan_database(const scan_database&) = delete;
    scan_database& operator=(const scan_database&) = delete;

    // "morvenic_scan(<id>::UBIGINT)" for a source registered here.
    std::string expose(query_engine::scan_source& source)
    {
        query_engine::register_scan_source(*db_.instance, source);
        return "morvenic_scan(" + std::to_string(query_engine::scan_source_id(source)) + "::UBIGINT)";
    }

    duckdb::unique_ptr<duckdb::MaterializedQueryResult> query(const std::string& sql) { return connection_.Query(sql); }

    // The query's result, failing the test with the engine's error text.
    duckdb::unique_ptr<duckdb::MaterializedQueryResult> ok(const std::string& sql)
    {
        auto result = connection_.Query(sql);
        EXPECT_FALSE(result->HasError()) << sql << ": " << result->GetError();
        return result;
    }

    duckdb::DuckDB& database() { return db_; }
    duckdb::Connection& connection() { return connection_; }

private:
    duckdb::DuckDB db_;
    duckdb::Connection connection_;
};

// Installs a main queue for the test and drains it before it goes.
class with_main_queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = async::current_main_queue();
        async::set_current_main_queue(async::main_queue());
    }
    void TearDown() override
    {
        for (int pass = 0; pass < 3; ++pass) {
            auto done = std::make_shared<std::promise<void>>();
            auto finished = done->get_future();
            async::current_main_queue().submit([done] { done->set_value(); });
            finished.wait();
        }
        async::set_current_main_queue(previous_);
    }

private:
    async::queue previous_;
};

} // namespace scan_test
