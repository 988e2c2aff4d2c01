// Set operations over row selections of one dataset, and over independent
// results.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "from_fixture.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/executor/set_operations.hpp"

namespace from_test {
namespace {

using sqx::impl::row_list;

constexpr std::int64_t no_limit = std::numeric_limits<std::int64_t>::max();

row_list rows(std::initializer_list<long> values)
{
    return row_list(values);
}

view_ptr open(const std::string& url)
{
    return await(morvenic_api::open_data_source(url, {}));
}

view_ptr select(const view_ptr& base, std::initializer_list<long> picked)
{
    return heimdall_common::make_chained_dataset(base, icm::index_mapping_t<long>::list(row_list(picked)));
}

// The set operation of `query`, parsed; kept alive with its statement.
struct parsed_operation {
    std::shared_ptr<hsql::SelectStatement> statement;
    const hsql::SetOperationClause& operation() const { return *statement->set_operations->front(); }
};

parsed_operation operation_of(const std::string& query)
{
    parsed_operation p{sqx::impl::parse_query(query, false)};
    EXPECT_NE(p.statement->set_operations, nullptr);
    return p;
}

view_ptr combine(const view_ptr& l, const view_ptr& r, const std::string& query)
{
    const auto p = operation_of(query);
    return await(sqx::apply_set_operation(l, r, p.operation(), nd::array(), {}));
}

std::string combine_error(const view_ptr& l, const view_ptr& r, const std::string& query)
{
    try {
        combine(l, r, query);
    } catch (const sqx::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(set_operation_merges, sort_their_inputs_and_give_each_row_once)
{
    struct case_type {
        const char* name;
        row_list got;
        row_list expected;
    };
    const std::vector<case_type> cases = {
        {"intersection of unsorted", sqx::impl::intersect_rows(rows({5, 1, 3}), rows({3, 4, 5})), rows({3, 5})},
        {"union of unsorted", sqx::impl::union_rows(rows({5, 1}), rows({4, 1, 0})), rows({0, 1, 4, 5})},
        {"union of shared rows keeps each once", sqx::impl::union_rows(rows({5, 1}), rows({1, 5, 2})), rows({1, 2, 5})},
        {"union of repeated rows", sqx::impl::union_rows(rows({3, 1, 3}), rows({2, 2})), rows({1, 2, 3})},
        {"intersection of repeated rows", sqx::impl::intersect_rows(rows({3, 3, 1}), rows({3, 3})), rows({3})},
        {"difference of repeated rows", sqx::impl::difference_rows(rows({4, 2, 4}), rows({2})), rows({4})},
        {"difference of unsorted", sqx::impl::difference_rows(rows({4, 0, 2, 3}), rows({3, 0, 9})), rows({2, 4})},
        {"difference leaves right-only rows out", sqx::impl::difference_rows(rows({1}), rows({2, 3})), rows({1})},
        {"union with an empty side", sqx::impl::union_rows(rows({}), rows({2, 1})), rows({1, 2})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(set_operation_window, cuts_without_overflowing)
{
    struct case_type {
        std::int64_t offset;
        std::int64_t limit;
        row_list expected;
    };
    const row_list five = rows({10, 11, 12, 13, 14});
    const std::vector<case_type> cases = {
        {1, 2, rows({11, 12})},
        {0, no_limit, five},
        {3, no_limit, rows({13, 14})},
        {no_limit, no_limit, rows({})},
        {5, 1, rows({})},
        {-4, 2, rows({10, 11})},
        {2, 0, rows({})},
        {2, -1, rows({})},
        {4, 100, rows({14})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.limit));
        EXPECT_EQ(sqx::impl::cut_window(five, c.offset, c.limit), c.expected);
    }
}

TEST(set_operations, combine_selections_of_one_dataset_row_by_row)
{
    const auto base = open(make_numbers("set-one", 8, 100));
    struct case_type {
        const char* operation;
        std::vector<std::int64_t> expected;
    };
    // Left rows 6, 1, 3, 5 (not ascending), right rows 5, 2, 3.
    const std::vector<case_type> cases = {
        {"INTERSECT", {103, 105}},
        {"UNION", {101, 102, 103, 105, 106}},
        {"UNION ALL", {101, 102, 103, 103, 105, 105, 106}},
        {"INTERSECT ALL", {103, 105}},
        {"EXCEPT ALL", {101, 106}},
        {"EXCEPT", {101, 106}},
        {"UNION SELECT * FROM b LIMIT 2 OFFSET 1", {102, 103}},
        {"UNION SELECT * FROM b LIMIT 2 OFFSET 5", {}},
        {"INTERSECT SELECT * FROM b LIMIT 9223372036854775807 OFFSET 1", {105}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        std::string query = std::string("SELECT * FROM a ") + c.operation;
        if (query.find("FROM b") == std::string::npos) {
            query += " SELECT * FROM b";
        }
        const auto result = combine(select(base, {6, 1, 3, 5}), select(base, {5, 2, 3}), query);
        EXPECT_EQ(ints_of(*result, "n"), c.expected);
        if (!c.expected.empty()) {
            EXPECT_EQ(heimdall_common::original_dataset_view_over_chain(result).front().get(), base.get());
        }
    }
}

TEST(set_operations, a_statement_holding_a_row_twice_counts_it_once)
{
    const auto base = open(make_numbers("set-repeats", 8, 100));
    struct case_type {
        const char* operation;
        std::vector<std::int64_t> expected;
    };
    // The left rows 1, 3, 3, 5 are what a sample drawn with replacement can
    // leave; the right rows are 3 and 6. Each statement holds a row once:
    // UNION ALL keeps row 3 once per statement that holds it.
    const std::vector<case_type> cases = {
        {"UNION", {101, 103, 105, 106}},
        {"UNION ALL", {101, 103, 103, 105, 106}},
        {"INTERSECT", {103}},
        {"INTERSECT ALL", {103}},
        {"EXCEPT", {101, 105}},
        {"EXCEPT ALL", {101, 105}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        const auto result = combine(select(base, {1, 3, 3, 5}), select(base, {3, 6}),
                                    std::string("SELECT * FROM a ") + c.operation + " SELECT * FROM b");
        EXPECT_EQ(ints_of(*result, "n"), c.expected);
    }
}

TEST(set_operations, results_of_set_operations_keep_the_repeats_their_all_forms_count)
{
    const auto base = open(make_numbers("set-bags", 8, 100));
    struct case_type {
        const char* operation;
        sqx::operand_forms forms;
        std::vector<std::int64_t> expected;
    };
    // Left rows 1, 3, 3, 5 as a UNION ALL leaves them (row 3 held by both of
    // its statements), right rows 3, 3, 6 likewise when it is a group.
    const std::vector<case_type> cases = {
        {"UNION ALL", {true, false}, {101, 103, 103, 103, 105, 106}},
        {"UNION ALL", {true, true}, {101, 103, 103, 103, 103, 105, 106}},
        {"UNION ALL", {false, true}, {101, 103, 103, 103, 105, 106}},
        {"UNION", {true, true}, {101, 103, 105, 106}},
        {"INTERSECT ALL", {true, true}, {103, 103}},
        {"INTERSECT ALL", {true, false}, {103}},
        {"INTERSECT", {true, true}, {103}},
        {"EXCEPT ALL", {true, false}, {101, 103, 105}},
        {"EXCEPT ALL", {true, true}, {101, 105}},
        {"EXCEPT", {true, false}, {101, 105}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + (c.forms.left_combined ? ", combined left" : "") +
                     (c.forms.right_combined ? ", combined right" : ""));
        const auto p = operation_of(std::string("SELECT * FROM a ") + c.operation + " SELECT * FROM b");
        const auto result =
            await(sqx::apply_set_operation(select(base, {1, 3, 3, 5}), select(base, {3, 3, 6}), p.operation(),
                                           sqx::closing_operations{&p.operation()}, c.forms, nd::array(), {}));
        EXPECT_EQ(ints_of(*result, "n"), c.expected);
    }
}

TEST(set_operations, refuse_or_concatenate_independent_results)
{
    const auto a = open(make_numbers("set-a", 4));
    const auto b = open(make_numbers("set-b", 3, 50));
    const auto a_rows = select(a, {0, 2});
    const auto b_rows = select(b, {1});
    EXPECT_EQ(combine_error(a_rows, b_rows, "SELECT * FROM a INTERSECT SELECT * FROM b"),
              "Can't compute intersection of two independent datasets.");
    EXPECT_EQ(combine_error(a_rows, b_rows, "SELECT * FROM a EXCEPT SELECT * FROM b"),
              "Can't compute difference of two independent datasets.");
    // A concatenation keeps every row, left first; the window is not applied.
    EXPECT_EQ(ints_of(*combine(a_rows, b_rows, "SELECT * FROM a UNION SELECT * FROM b LIMIT 1"), "n"),
              (std::vector<std::int64_t>{0, 2, 51}));
    // The whole base, not a selection, is independent even over one source.
    EXPECT_EQ(combine_error(a, a_rows, "SELECT * FROM a INTERSECT SELECT * FROM a"),
              "Can't compute intersection of two independent datasets.");
}

TEST(set_operations, check_every_column_for_a_row_selection)
{
    const auto url = make_dataset(
        "set-wide", {{"n", int_type(), int_values({0, 1, 2, 3})}, {"m", int_type(), int_values({10, 11, 12, 13})}});
    const auto base = open(url);
    const auto picked = icm::index_mapping_t<long>::list(row_list{1, 2});
    // First column a selection, the second the whole column: not a set of
    // base rows.
    heimdall_common::column_list mixed;
    for (std::int32_t i = 0; i < base->columns_count(); ++i) {
        auto column = base->get_column_view(i);
        mixed.push_back(i == 0 ? heimdall_common::make_filtered_column(column, picked) : column);
    }
    const view_ptr half = std::make_shared<heimdall_common::chained_dataset>(base, std::move(mixed));
    EXPECT_EQ(combine_error(half, select(base, {1}), "SELECT * FROM a INTERSECT SELECT * FROM a"),
              "Can't compute intersection of two independent datasets.");
    EXPECT_EQ(
        ints_of(*combine(select(base, {2, 1}), select(base, {1}), "SELECT * FROM a INTERSECT SELECT * FROM a"), "m"),
        (std::vector<std::int64_t>{11}));
}

// The rows of the base showing the named columns of it, in that order.
view_ptr pick(const view_ptr& base, std::initializer_list<long> picked, const std::vector<std::string>& names)
{
    const auto selection = icm::index_mapping_t<long>::list(row_list(picked));
    heimdall_common::column_list columns;
    for (const auto& name : names) {
        columns.push_back(heimdall_common::make_filtered_column(base->column_view_named(name), selection));
    }
    return std::make_shared<heimdall_common::chained_dataset>(base, std::move(columns), true);
}

std::vector<std::string> names_of(const heimdall::dataset_view& view)
{
    std::vector<std::string> out;
    for (const auto& column : view.column_views()) {
        out.push_back(column->name());
    }
    return out;
}

TEST(set_operations, combine_one_list_of_the_base_columns_row_by_row_and_keep_it)
{
    const auto url = make_dataset("set-lists", {{"n", int_type(), int_values({0, 1, 2, 3, 4})},
                                                {"m", int_type(), int_values({10, 11, 12, 13, 14})},
                                                {"k", int_type(), int_values({20, 21, 22, 23, 24})}});
    const auto base = open(url);
    const auto other = open(make_dataset("set-lists-other", {{"m", int_type(), int_values({10, 11, 12, 13, 14})}}));
    struct case_t {
        const char* query;
        std::vector<std::string> names;
        std::vector<std::int64_t> m;
    };
    const std::vector<case_t> cases = {
        {"SELECT m FROM a UNION SELECT m FROM a", {"m"}, {10, 11, 12, 13}},
        {"SELECT m FROM a UNION ALL SELECT m FROM a", {"m"}, {10, 11, 12, 12, 13}},
        {"SELECT m FROM a INTERSECT SELECT m FROM a", {"m"}, {12}},
        {"SELECT m FROM a EXCEPT SELECT m FROM a", {"m"}, {10, 11}},
        {"SELECT k, m FROM a INTERSECT SELECT k, m FROM a", {"k", "m"}, {12}},
        {"SELECT m, k, n FROM a UNION SELECT m, k, n FROM a LIMIT 2 OFFSET 1", {"m", "k", "n"}, {11, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto result = combine(pick(base, {2, 0, 1}, c.names), pick(base, {3, 2}, c.names), c.query);
        EXPECT_EQ(names_of(*result), c.names);
        EXPECT_EQ(ints_of(*result, "m"), c.m);
        // The result is a selection showing the list again: the next step
        // combines it row by row (taking it as a set).
        const auto next = combine(result, pick(base, {4}, c.names), "SELECT * FROM a UNION SELECT * FROM a");
        EXPECT_EQ(names_of(*next), c.names);
        auto more = c.m;
        more.erase(std::unique(more.begin(), more.end()), more.end());
        more.push_back(14);
        EXPECT_EQ(ints_of(*next, "m"), more);
    }
    // Different lists, or a column that is not the base's own, keep the
    // results independent.
    EXPECT_EQ(
        combine_error(pick(base, {1}, {"m"}), pick(base, {1}, {"k"}), "SELECT * FROM a INTERSECT SELECT * FROM a"),
        "Can't compute intersection of two independent datasets.");
    EXPECT_EQ(combine_error(pick(base, {1}, {"k", "m"}), pick(base, {1}, {"m", "k"}),
                            "SELECT * FROM a EXCEPT SELECT * FROM a"),
              "Can't compute difference of two independent datasets.");
    heimdall_common::column_list foreign{heimdall_common::make_filtered_column(
        other->column_view_named("m"), icm::index_mapping_t<long>::list(row_list{1}))};
    const view_ptr borrowed = std::make_shared<heimdall_common::chained_dataset>(base, std::move(foreign), true);
    EXPECT_EQ(combine_error(borrowed, pick(base, {1}, {"m"}), "SELECT * FROM a INTERSECT SELECT * FROM a"),
              "Can't compute intersection of two independent datasets.");
    // UNION concatenates them: the same row twice.
    EXPECT_EQ(ints_of(*combine(borrowed, pick(base, {1}, {"m"}), "SELECT * FROM a UNION SELECT * FROM a"), "m"),
              (std::vector<std::int64_t>{11, 11}));
}

TEST(set_operations, fold_left_to_right_over_earlier_results)
{
    // (rows 0-4 INTERSECT rows 3-6) UNION rows 0-1: the first result is a
    // selection of the base again, so it combines row by row.
    const auto base = open(make_numbers("set-fold", 8));
    const auto p = operation_of("SELECT * FROM a INTERSECT SELECT * FROM a UNION SELECT * FROM a");
    // The parser may hang the second link on the nested statement; the fold
    // walks them in written order either way.
    std::vector<const hsql::SetOperationClause*> ops;
    for (const hsql::SelectStatement* st = p.statement.get(); st != nullptr && st->set_operations != nullptr;) {
        const hsql::SelectStatement* next = nullptr;
        for (const auto* op : *st->set_operations) {
            ops.push_back(op);
            next = op->nested;
        }
        st = ops.size() < 2 ? next : nullptr;
    }
    ASSERT_EQ(ops.size(), 2u);
    auto step = await(
        sqx::apply_set_operation(select(base, {0, 1, 2, 3, 4}), select(base, {3, 4, 5, 6}), *ops[0], nd::array(), {}));
    EXPECT_EQ(ints_of(*step, "n"), (std::vector<std::int64_t>{3, 4}));
    step = await(sqx::apply_set_operation(step, select(base, {1, 0}), *ops[1], nd::array(), {}));
    EXPECT_EQ(ints_of(*step, "n"), (std::vector<std::int64_t>{0, 1, 3, 4}));
}

TEST(set_operations, hand_an_order_by_to_the_ordering_step)
{
    const auto base = open(make_numbers("set-order", 4));
    const auto p = operation_of("SELECT * FROM a UNION SELECT * FROM a ORDER BY n DESC");
    int calls = 0;
    const sqx::set_order_function order = [&calls](view_ptr v, const hsql::SetOperationClause& op, const nd::array&) {
        ++calls;
        EXPECT_NE(op.order, nullptr);
        return async::make_fulfilled_promise(std::move(v));
    };
    const auto result =
        await(sqx::apply_set_operation(select(base, {3}), select(base, {0}), p.operation(), nd::array(), order));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ints_of(*result, "n"), (std::vector<std::int64_t>{0, 3}));
}

TEST(set_operations, take_their_window_and_order_by_from_the_closing_operations)
{
    // The outer clauses are written after a member with a chain of its own,
    // so they close the step that folds the chain's last statement, after
    // the inner ones.
    const auto base = open(make_numbers("set-closing", 8));
    const auto p = operation_of("SELECT * FROM a UNION (SELECT * FROM a UNION SELECT * FROM a ORDER BY n LIMIT 3) "
                                "ORDER BY n DESC LIMIT 2 OFFSET 1");
    const hsql::SetOperationClause& outer = p.operation();
    ASSERT_NE(outer.nested->set_operations, nullptr);
    const hsql::SetOperationClause& inner = *outer.nested->set_operations->front();
    std::vector<const hsql::SetOperationClause*> calls;
    const sqx::set_order_function order = [&calls](view_ptr v, const hsql::SetOperationClause& op, const nd::array&) {
        calls.push_back(&op);
        return async::make_fulfilled_promise(std::move(v));
    };
    // Rows 0, 1, 2, 4, 5 merged and left uncut: each clause with an ORDER
    // BY orders them, then cuts them to its window, in the ordering step;
    // the inner clause first, then the outer one.
    auto result = await(sqx::apply_set_operation(select(base, {0, 1, 2}), select(base, {4, 5}), inner,
                                                 sqx::closing_operations{&inner, &outer}, nd::array(), order));
    EXPECT_EQ(ints_of(*result, "n"), (std::vector<std::int64_t>{0, 1, 2, 4, 5}));
    EXPECT_EQ(calls, (std::vector<const hsql::SetOperationClause*>{&inner, &outer}));
    // A window before the first ORDER BY cuts the merged rows; the ordering
    // step gets the clauses from that ORDER BY on.
    calls.clear();
    const auto cut = operation_of("SELECT * FROM a UNION (SELECT * FROM a UNION SELECT * FROM a LIMIT 3) "
                                  "ORDER BY n DESC LIMIT 2 OFFSET 1");
    const hsql::SetOperationClause& cut_outer = cut.operation();
    const hsql::SetOperationClause& cut_inner = *cut_outer.nested->set_operations->front();
    result = await(sqx::apply_set_operation(select(base, {0, 1, 2}), select(base, {4, 5}), cut_inner,
                                            sqx::closing_operations{&cut_inner, &cut_outer}, nd::array(), order));
    EXPECT_EQ(ints_of(*result, "n"), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(calls, (std::vector<const hsql::SetOperationClause*>{&cut_outer}));
    // A step that closes nothing merges only: its own clauses wait for the
    // end of its member's chain.
    calls.clear();
    result = await(sqx::apply_set_operation(select(base, {0, 1, 2}), select(base, {4, 5}), outer,
                                            sqx::closing_operations{}, nd::array(), order));
    EXPECT_EQ(ints_of(*result, "n"), (std::vector<std::int64_t>{0, 1, 2, 4, 5}));
    EXPECT_TRUE(calls.empty());
}

} // namespace
} // namespace from_test
