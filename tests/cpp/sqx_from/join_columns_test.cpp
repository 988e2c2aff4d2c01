// Finding each side's key column among a source's dataset views: by the
// qualifier that names the side, else by the unqualified names, left first.

#include <gtest/gtest.h>

#include "heimdall_common/scalar_column.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/executor/joins.hpp"

namespace {

using column_ptr = std::shared_ptr<heimdall::column_view>;

// Makes a new one-row view on each call, so two columns with the same name are still different
// objects and can be told apart by pointer.
column_ptr column(const std::string& name)
{
    return heimdall_common::make_scalar_column(name, icm::vector<long>{1});
}

// The names of an ON condition: left and right qualifiers, then columns.
struct names {
    std::string left_table;
    std::string right_table;
    std::string left_column;
    std::string right_column;
};

// Copies only the four names; the rest of the join keeps its default values, since column lookup
// is tested here without a join kind.
sqx::from_forms::join spec(const names& n)
{
    sqx::from_forms::join j;
    j.left_table = n.left_table;
    j.right_table = n.right_table;
    j.left_column = n.left_column;
    j.right_column = n.right_column;
    return j;
}

TEST(join_columns, each_side_finds_its_column_by_qualifier_or_name)
{
    // Views in map order: "m" (id, x), then "n" (id, y).
    const auto m_id = column("id");
    // Shares its name with m_id on purpose: a lookup of "id" has two candidates, and comparing
    // pointers shows which view was chosen.
    const auto n_id = column("id");
    const auto x = column("x");
    const auto y = column("y");
    sqx::table t;
    // "n" goes in before "m", so a search in insertion order would return n_id and fail the first
    // case.
    t.datasets.emplace("n", heimdall_common::make_dataset_with_columns({n_id, y}));
    t.datasets.emplace("m", heimdall_common::make_dataset_with_columns({m_id, x}));
    struct case_type {
        const char* what;
        std::string alias;
        names join;
        // 0 when the left name of the condition was matched, 1 when the right one was.
        int side;
        column_ptr found;
    };
    // In the fourth case no view holds "z", so the search goes on to "y" and reports side 1. In
    // the last, alias "s" is not the right qualifier "b", yet the unqualified left name "x" may
    // still match.
    const std::vector<case_type> cases = {
        {"the left qualifier, first view in map order", "a", names{"a", "b", "id", "x"}, 0, m_id},
        {"the right qualifier", "b", names{"a", "b", "id", "y"}, 1, y},
        {"no qualifiers: the left name first", "s", names{"", "", "x", "y"}, 0, x},
        {"no qualifiers: then the right name", "s", names{"", "", "z", "y"}, 1, y},
        {"an unqualified left name beside a qualified right one", "s", names{"", "b", "x", "y"}, 0, x},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto key = sqx::impl::resolve_join_column(t, c.alias, spec(c.join));
        EXPECT_EQ(key.side, c.side);
        EXPECT_EQ(key.column, c.found);
    }
}

TEST(join_columns, refuse_a_column_no_view_holds)
{
    sqx::table t;
    // The only column is "Id", so the rows below that ask for "id" or "ID" also show that names
    // are matched with their case.
    t.datasets.emplace("", heimdall_common::make_dataset_with_columns({column("Id")}));
    // An alias equal to a qualifier is held to that side's column alone, and the message names
    // just that column and dataset. Otherwise the message lists both names. In the third row "Id"
    // exists but belongs to "a", so a source called "s" may not use it.
    const std::vector<std::tuple<std::string, names, std::string>> cases = {
        {"a", names{"a", "b", "id", "k"}, "JOIN column id is missing in the dataset a."},
        {"b", names{"a", "b", "Id", "k"}, "JOIN column k is missing in the dataset b."},
        {"s", names{"a", "b", "Id", "k"}, "JOIN columns Id, k are missing in the dataset."},
        {"s", names{"", "", "id", "ID"}, "JOIN columns id, ID are missing in the dataset."},
        {"s", names{"", "b", "id", "Id"}, "JOIN columns id, Id are missing in the dataset."},
    };
    for (const auto& [alias, join, message] : cases) {
        SCOPED_TRACE(message);
        try {
            (void)sqx::impl::resolve_join_column(t, alias, spec(join));
            ADD_FAILURE() << "found";
        } catch (const sqx::parser_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

} // namespace
