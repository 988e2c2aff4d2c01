/*
 * Compiles query text into statements and checks their fields, and for compiled filters, orders,
 * weights and groups the values they give over three rows. The fixture registers each column
 * twice: its name and dtype in the parsing context, which compiling reads, and its values in the
 * batch, which the compiled functors run on. Errors are compared by their message. Options are
 * switched through the fixture's context and stay switched for later compiles with the same
 * fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "morvenic_core/sample_range.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_core/packed_order_key.hpp"
#include "sqx/compile/compile_statement.hpp"
#include "sqx/flow/parse_query.hpp"
#include "sqx/stand_in_column.hpp"

namespace {

using sqx_test::stand_in_column;

struct fixture {
    sqx::parsing_context ctx;
    morvenic_core::batch batch;

    fixture()
    {
        add("a", nd::impl::make_vector_array(icm::vector<std::int32_t>{3, 1, 2}));
        add("b", nd::impl::make_vector_array(icm::vector<std::int32_t>{0, 1, 0}));
        add("w", nd::impl::make_vector_array(icm::vector<float>{0.5f, 1.0f, 2.0f}));
    }
    // Keeps the context and the batch in step. The dtype has to be read before values is moved
    // into the batch.
    void add(const std::string& name, nd::array values)
    {
        ctx.columns.push_back(stand_in_column::make(name, values.dtype()));
        batch.columns.push_back({name, std::move(values)});
    }
    query_core::statement compile(const std::string& query)
    {
        const auto s = sqx::impl::parse_query(query, false);
        return sqx::impl::compile_statement(*s, ctx);
    }
    // The 3 is the length of the fixture's columns, so the range covers rows 0 to 2.
    morvenic_core::sample_range all() const { return morvenic_core::sample_range::slice(batch, 0, 3); }
};

// Turns the message of a thrown error into a string to compare; a query that compiles gives "no
// error", so a missing error shows up as a plain mismatch.
std::string error_of(fixture& fx, const std::string& query)
{
    try {
        fx.compile(query);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(compile_statement, select_where_order_limit_offset)
{
    fixture fx;
    const auto s = fx.compile("SELECT a AS x, b FROM t WHERE a > 1 ORDER BY a DESC LIMIT 10 OFFSET 5");
    ASSERT_EQ(s.selection.size(), 2u);
    EXPECT_EQ(s.selection[0].alias, "x");
    // Without AS the alias stays empty; the column name is not copied into it.
    EXPECT_EQ(s.selection[1].alias, "");
    EXPECT_EQ(s.selection[1].expression.get<query_core::column_expr>().name, "b");
    // a is 3, 1, 2, so a > 1 keeps the first and the last row.
    const nd::array keep = s.filter(fx.all(), {}, 0);
    EXPECT_EQ((std::vector<bool>{keep[0].value<bool>(0), keep[1].value<bool>(0), keep[2].value<bool>(0)}),
              (std::vector<bool>{true, false, true}));
    ASSERT_TRUE(query_core::has_order(s.order));
    EXPECT_EQ(query_core::order_expression(s.order).get<query_core::column_expr>().name, "a");
    // A single item leaves its direction in this flag and its column in the order expression,
    // unlike the combined key of several items.
    EXPECT_TRUE(s.order_descending);
    EXPECT_EQ(s.offset, 5);
    EXPECT_EQ(s.limit, 10);
}

// The rows in the order of the combined key of several ORDER BY items: of
// number items a packed key, which orders as its words do.
std::vector<int> rows_by_key(fixture& fx, const query_core::statement& s)
{
    // std::get throws if the order holds another kind of key, so this helper suits orders whose
    // items are all numbers.
    const auto keys = std::get<query_core::generic_functor<query_core::packed_order_key>>(s.order)(fx.all(), {}, 0);
    std::vector<int> rows{0, 1, 2};
    // Sorts ascending in all cases, since the key itself carries the directions; full ties keep
    // row order.
    std::stable_sort(rows.begin(), rows.end(), [&](int x, int y) {
        return keys[static_cast<std::size_t>(x)] < keys[static_cast<std::size_t>(y)];
    });
    return rows;
}

// For "b, a DESC", rows 0 and 2 tie on b = 0 and a = 3 comes before a = 2, which gives 0, 2, then
// row 1. In "b, b DESC, a" the second b can't break a tie of the first, so a decides: 2, 0, 1.
TEST(compile_statement, several_order_items_make_one_key_of_every_item_in_its_direction)
{
    // a = 3, 1, 2; b = 0, 1, 0; w = 0.5, 1, 2.
    const std::vector<std::pair<std::string, std::vector<int>>> cases = {
        {"b, a DESC", {0, 2, 1}}, {"b DESC, a", {1, 2, 0}}, {"b, a", {2, 0, 1}},
        {"b, w DESC", {2, 0, 1}}, {"b DESC, w", {1, 0, 2}}, {"b, b DESC, a", {2, 0, 1}},
    };
    for (const auto& [items, rows] : cases) {
        SCOPED_TRACE(items);
        fixture fx;
        const auto s = fx.compile("SELECT * FROM t ORDER BY " + items);
        ASSERT_TRUE(query_core::has_order(s.order));
        // Stays false even when items say DESC: reading the whole order backwards would flip the
        // ascending items as well.
        EXPECT_FALSE(s.order_descending);
        // The key carries the directions and no expression an index could
        // take for one item.
        EXPECT_TRUE(query_core::order_expression(s.order).empty());
        // One more item than commas; "b, b DESC, a" has to give three terms, so the repeated b is
        // not dropped.
        EXPECT_EQ(s.order_terms.size(), static_cast<std::size_t>(std::count(items.begin(), items.end(), ',') + 1));
        EXPECT_EQ(rows_by_key(fx, s), rows);
    }
}

TEST(compile_statement, defaults_without_clauses)
{
    fixture fx;
    const auto s = fx.compile("SELECT * FROM t");
    ASSERT_EQ(s.selection.size(), 1u);
    // The star stays one item here and is not expanded into the columns a, b and w.
    EXPECT_EQ(s.selection[0].expression.tag(), query_core::expr_tag::star);
    EXPECT_FALSE(query_core::is_set(s.filter));
    EXPECT_FALSE(query_core::has_order(s.order));
    EXPECT_EQ(s.offset, 0);
    EXPECT_EQ(s.limit, query_core::no_limit);
    // Held as a double, the form of a percentage, so the default is 100 percent.
    EXPECT_EQ(std::get<double>(s.sample_size), 100.0);
    EXPECT_FALSE(s.sample_replace);
    EXPECT_FALSE(query_core::is_set(s.sample_weight));
    EXPECT_TRUE(std::holds_alternative<query_core::ungroup_none>(s.ungroup));
    EXPECT_TRUE(s.group_by.empty());
}

// A percentage is held as a double and a row count as an int64, so the alternative carries
// meaning: LIMIT 7 is seven rows, not seven percent.
TEST(compile_statement, sample_by_sizes_and_replacement)
{
    struct row {
        std::string query;
        query_core::sample_size_spec size;
        // SAMPLE BY turns replacement on unless REPLACE FALSE is given; a statement without the
        // clause has it off.
        bool replace;
    };
    const std::vector<row> cases = {
        {"SELECT * FROM t SAMPLE BY w", 100.0, true},
        {"SELECT * FROM t SAMPLE BY w LIMIT 20 PERCENT", 20.0, true},
        {"SELECT * FROM t SAMPLE BY w REPLACE FALSE LIMIT 7", std::int64_t{7}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        fixture fx;
        const auto s = fx.compile(c.query);
        // Comparing variants checks the alternative as well as the number.
        EXPECT_EQ(s.sample_size, c.size);
        EXPECT_EQ(s.sample_replace, c.replace);
        const auto weights = s.sample_weight(fx.all(), {}, 0);
        EXPECT_EQ(std::vector<double>(weights.begin(), weights.end()), (std::vector<double>{0.5, 1.0, 2.0}));
    }
}

TEST(compile_statement, ungroup_by_forms)
{
    fixture fx;
    EXPECT_TRUE(
        std::holds_alternative<query_core::ungroup_split>(fx.compile("SELECT * FROM t UNGROUP BY SPLIT").ungroup));
    EXPECT_EQ(std::get<std::int64_t>(fx.compile("SELECT * FROM t UNGROUP BY 2").ungroup), 2);
    EXPECT_EQ(std::get<std::vector<std::int64_t>>(fx.compile("SELECT * FROM t UNGROUP BY ARRAY[1, 3]").ungroup),
              (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(error_of(fx, "SELECT * FROM t UNGROUP BY 'a'"), "UNGROUP BY accepts only number or array");
    // Raised before the errors of GROUP BY and WHERE.
    EXPECT_EQ(error_of(fx, "SELECT * FROM t WHERE nope > 1 GROUP BY nope UNGROUP BY 'a'"),
              "UNGROUP BY accepts only number or array");
    // Comes last because the option stays off in this fixture. The argument that was an error
    // above is then ignored along with its clause.
    fx.ctx.options.ungroup_enabled = 0;
    EXPECT_TRUE(std::holds_alternative<query_core::ungroup_none>(fx.compile("SELECT * FROM t UNGROUP BY 'a'").ungroup));
}

TEST(compile_statement, group_by_across_and_the_group_option)
{
    fixture fx;
    const auto s = fx.compile("SELECT * FROM t GROUP BY a, b ACROSS SPACE");
    ASSERT_EQ(s.group_by.size(), 2u);
    EXPECT_TRUE(s.across_space);
    // Picks the alternative by its place in the variant, so a change in the order of the
    // alternatives changes what is read here. The keys are the values of b.
    const auto keys = std::get<5>(s.group_by[1])(fx.all(), {}, 0);
    EXPECT_EQ(std::vector<double>(keys.begin(), keys.end()), (std::vector<double>{0, 1, 0}));
    EXPECT_FALSE(fx.compile("SELECT * FROM t GROUP BY a").across_space);
    // With the option off the whole clause is dropped, ACROSS SPACE included, and the unknown
    // column nope raises no error.
    fx.ctx.options.group_by_enabled = 0;
    const auto dropped = fx.compile("SELECT * FROM t GROUP BY nope ACROSS SPACE");
    EXPECT_TRUE(dropped.group_by.empty());
    EXPECT_FALSE(dropped.across_space);
}

TEST(compile_statement, errors_of_the_clauses_surface)
{
    fixture fx;
    // Raised while compiling, from the dtypes alone; the filter is not run over any row.
    EXPECT_EQ(error_of(fx, "SELECT * FROM t WHERE a = 'x'"), "Can't compare values of dtypes: int32 and str");
    EXPECT_EQ(error_of(fx, "SELECT * FROM t ORDER BY foo(a)"), "Function 'FOO' is not found.");
    // Selection items are converted, not compiled: an unknown column there
    // is the executor's to report.
    EXPECT_EQ(fx.compile("SELECT nope FROM t").selection.size(), 1u);
}

} // namespace
