/*
 * Checks that a scan source can be looked up only through the database it was registered with, and
 * only while that registration lasts. The first test ties the registration to a scoped object and
 * looks up the id during and after its life. The second registers two sources by hand and drops
 * both with a single call for the database.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "duckdb/main/database.hpp"
#include "query_engine/scan/scan_source.hpp"
#include "query_engine/scan/scan_source_registry.hpp"
#include "scan_test_support.hpp"

namespace {

TEST(scan_source_registry, finds_only_sources_registered_for_that_database)
{
    duckdb::DuckDB first(nullptr);
    duckdb::DuckDB second(nullptr);
    auto source = scan_test::make_source({});
    const auto id = query_engine::scan_source_id(*source);
    {
        query_engine::scan_source_registration registration(*first.instance, *source);
        EXPECT_EQ(query_engine::find_scan_source(*first.instance, id), source.get());
        // Another database never reaches it, whatever number its query names.
        EXPECT_EQ(query_engine::find_scan_source(*second.instance, id), nullptr);
        EXPECT_EQ(query_engine::find_scan_source(*first.instance, id + 8), nullptr);
    }
    // The source itself is still alive here, so the null result comes from the registration having
    // ended with its scope.
    EXPECT_EQ(query_engine::find_scan_source(*first.instance, id), nullptr);
}

TEST(scan_source_registry, dropping_a_database_forgets_all_its_sources)
{
    duckdb::DuckDB db(nullptr);
    auto a = scan_test::make_source({});
    auto b = scan_test::make_source({});
    query_engine::register_scan_source(*db.instance, *a);
    query_engine::register_scan_source(*db.instance, *b);
    query_engine::unregister_scan_sources(*db.instance);
    EXPECT_EQ(query_engine::find_scan_source(*db.instance, query_engine::scan_source_id(*a)), nullptr);
    EXPECT_EQ(query_engine::find_scan_source(*db.instance, query_engine::scan_source_id(*b)), nullptr);
}

} // namespace
