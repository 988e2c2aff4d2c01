/*
 * Tests the lookup of single rows that a query names by source alias, column and row. Two
 * in-memory sources store 100 plus the row number, so a fetched value shows which row was read.
 * One test awaits the samples and compares them under the reference as written; the other checks
 * the errors for rows out of range and for columns that do not resolve to one source.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvenic_core/types/type.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/flow/referenced_samples.hpp"
#include "sqx/memory_column.hpp"

namespace {

using query_core::data_reference;

// A column whose row r holds 100 + r.
std::shared_ptr<heimdall::column_view> numbered_column(const std::string& name, std::int64_t rows)
{
    std::vector<std::int64_t> values;
    for (std::int64_t r = 0; r < rows; ++r) {
        values.push_back(100 + r);
    }
    return std::make_shared<test_columns::memory_column>(
        name, nd::impl::make_vector_array(std::move(values)),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})));
}

// The columns x and e exist only in a, y only in b, and the one named both in each, so an empty
// alias finds the first three but is ambiguous for the last.
sqx::table two_sources()
{
    sqx::table t;
    t.datasets["a"] =
        std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{
            numbered_column("x", 10), numbered_column("e", 0), numbered_column("both", 3)});
    t.datasets["b"] = std::make_shared<test_columns::memory_dataset>(
        std::vector<std::shared_ptr<heimdall::column_view>>{numbered_column("y", 4), numbered_column("both", 3)});
    return t;
}

TEST(fetch_referenced_samples, reads_each_reference_under_its_own_key)
{
    const auto tables = two_sources();
    struct case_type {
        const char* name;
        std::vector<data_reference> references;
        std::vector<std::pair<data_reference, std::int64_t>> expected;
    };
    // A negative row counts from the end: on the ten rows of x, -1 reads row 9 for 109 and -10
    // reads row 0 for 100.
    const std::vector<case_type> cases = {
        {"no references", {}, {}},
        {"a row from the start", {{"", "x", 3}}, {{{"", "x", 3}, 103}}},
        {"a negative row from the end keeps its key", {{"", "x", -1}}, {{{"", "x", -1}, 109}}},
        {"the lowest negative row", {{"a", "x", -10}}, {{{"a", "x", -10}, 100}}},
        {"signs of one row are two keys", {{"", "x", -1}, {"", "x", 9}}, {{{"", "x", -1}, 109}, {{"", "x", 9}, 109}}},
        {"a duplicate is stored once", {{"", "y", 2}, {"", "y", 2}}, {{{"", "y", 2}, 102}}},
        {"an alias picks its source's column", {{"b", "both", 1}}, {{{"b", "both", 1}, 101}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto samples = async::to_std_future(sqx::impl::fetch_referenced_samples(c.references, tables)).get();
        ASSERT_EQ(samples.size(), c.expected.size());
        for (const auto& [key, value] : c.expected) {
            ASSERT_TRUE(samples.contains(key)) << key.column << " " << key.row;
            EXPECT_EQ(samples.at(key).value<std::int64_t>(0), value);
        }
    }
}

TEST(fetch_referenced_samples, refuses_rows_outside_the_column_and_unresolved_columns)
{
    const auto tables = two_sources();
    struct case_type {
        const char* name;
        data_reference reference;
        std::string message;
    };
    // A column of n rows accepts -n to n - 1. With n = 0 those bounds print as 0 to -1, so no row
    // is accepted.
    const std::vector<case_type> out_of_range = {
        {"one past the end", {"", "x", 10}, "Index 10 is out of range. Allowed range is from -10 to 9."},
        {"one before the start", {"", "x", -11}, "Index -11 is out of range. Allowed range is from -10 to 9."},
        {"an empty column", {"", "e", 0}, "Index 0 is out of range. Allowed range is from 0 to -1."},
    };
    for (const auto& c : out_of_range) {
        SCOPED_TRACE(c.name);
        // A valid reference comes first, so one bad row must fail the whole call. The result is
        // dropped unawaited: the error has to leave the call itself.
        try {
            (void)sqx::impl::fetch_referenced_samples({{"", "x", 0}, c.reference}, tables);
            ADD_FAILURE() << "no error";
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Without an alias this name matches two sources, and the alias c below matches none; both are
    // parser errors. A column found in no source gets its own class.
    EXPECT_THROW((void)sqx::impl::fetch_referenced_samples({{"", "both", 0}}, tables), sqx::parser_error);
    EXPECT_THROW((void)sqx::impl::fetch_referenced_samples({{"c", "x", 0}}, tables), sqx::parser_error);
    EXPECT_THROW((void)sqx::impl::fetch_referenced_samples({{"", "missing", 0}}, tables), sqx::tensor_does_not_exist);
}

} // namespace
