// What the tree relies on from the DuckDB that `make deps` unpacks: the shared
// library is the release whose headers it unpacks next to it, so code built
// against those headers calls into a library of the same layout. Nothing of
// ours calls into DuckDB yet (a query tag of its dialect is refused, see the
// container checkout tests); DuckDB's own SQL and file formats are tested by
// DuckDB, not here.
#include <duckdb.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// The release scripts/install-deps.sh fetches.
constexpr const char* pinned_release = "v1.4.1";

TEST(duckdb_install, the_linked_library_is_the_release_of_its_headers)
{
    EXPECT_STREQ(duckdb::DuckDB::LibraryVersion(), pinned_release);
    EXPECT_STREQ(duckdb_library_version(), pinned_release);
}

TEST(duckdb_install, a_program_built_on_the_headers_reads_a_result_back)
{
    // The C++ classes cross the library boundary by layout: a mismatch of
    // headers and library shows here as a crash or a wrong value.
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    auto result = con.Query("SELECT 42::INTEGER AS answer, 'forty-two' AS text");
    ASSERT_FALSE(result->HasError()) << result->GetError();
    ASSERT_EQ(result->RowCount(), 1u);
    EXPECT_EQ(result->GetValue(0, 0).GetValue<std::int32_t>(), 42);
    EXPECT_EQ(result->GetValue(1, 0).GetValue<std::string>(), "forty-two");
}

} // namespace
