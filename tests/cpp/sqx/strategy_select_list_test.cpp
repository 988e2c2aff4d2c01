/*
 * Checks how a SELECT list becomes result columns: references are resolved against the sources,
 * list items are checked and paired with source columns, an expression becomes a column, and the
 * columns are gathered in a result view. The list tests use hand-built items that carry references
 * and an alias but no functor, since pairing goes by names; the expression tests compile query
 * text. Errors are compared by their full text. The column and view steps return promises, so
 * their values and errors are read after an await.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/multiple_chained_dataset.hpp"
#include "heimdall_common/scalar_column.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/compile/strategy_names.hpp"
#include "sqx/strategies/strategy_expression_column.hpp"
#include "sqx/strategies/strategy_result_view.hpp"
#include "sqx/strategies/strategy_select_list.hpp"
#include "strategy_fixture.hpp"

namespace {

using namespace strategy_test;
using sqx::impl::selection_entry;

// A star is a subscript list with no subscripts in it. It shares the entry type with expressions,
// so a case can place it anywhere in its list.
selection_entry star()
{
    return sqx::impl::subscript_list{};
}

// An expression item reading the given (qualifier, name) columns.
selection_entry item(std::vector<std::pair<std::string, std::string>> reads, std::string alias = "")
{
    sqx::tensor_functor_expression e;
    for (auto& [q, n] : reads) {
        // The number of references decides whether an alias is needed: with exactly one, the
        // column's own name can serve; with none or two, an unaliased item is refused.
        e.references.push_back({q, n, {sqx::impl::reference_kind::data}});
    }
    // An empty alias leaves the name empty, and the item then goes by its column: a.x without
    // alias is expected as "x".
    e.name = std::move(alias);
    return e;
}

// Both sources hold an x, while y is in a alone and z in b alone, so one table offers ambiguous
// and unique names. b is listed before a on purpose of the order checks: results and messages are
// expected in alias order, a first.
sqx::table two_sources()
{
    return table_of({{"b", dataset({int_column("x", {1}), int_column("z", {1})})},
                     {"a", dataset({int_column("x", {1}), int_column("y", {1})})}});
}

// The result names of the entries: a source column's alias-less name or the
// item's name.
std::vector<std::string> names_of(const std::vector<sqx::impl::select_entry>& entries)
{
    std::vector<std::string> names;
    for (const auto& e : entries) {
        // Entries from the star carry a source column; the others have a null column and are named
        // through their item, which is dereferenced without a check of its own.
        names.push_back(e.column != nullptr ? e.column->name() : sqx::impl::select_item_name(*e.item).second);
    }
    return names;
}

// Runs the three steps in the order they depend on: the list is checked first, so two stars or a
// repeated expression throw before the star's candidates are computed and the items paired.
std::vector<sqx::impl::select_entry> paired(const std::vector<selection_entry>& items, const sqx::table& t)
{
    sqx::impl::check_select_items(items);
    return sqx::impl::pair_select_items(items, t, sqx::impl::star_candidate_set(items, t));
}

// A non-empty error means the list must be refused with exactly that text; names is then not
// compared. Otherwise names gives the result order.
struct list_case {
    std::string label;
    std::vector<selection_entry> items;
    std::vector<std::string> names;
    std::string error;
};

TEST(strategy_select_list, expands_the_star_and_refuses_names_met_twice)
{
    const std::string twice = "' appears in multiple input datasets. Please specify which one should be selected.";
    // What the star leaves out is decided by result names, not by the columns read. With b.x AS y
    // and a.x AS x listed, y and x are taken, so the star adds just z and the result is y, x, z.
    // With a.y AS z, only z is taken and x still comes from both sources, which is an error.
    // Without a star, a.x and b.x clash in the same way until one gets an alias such as x2.
    const std::vector<list_case> cases = {
        {"star over a and b", {star()}, {}, "Tensor 'x" + twice},
        {"a.x hides x of both", {item({{"a", "x"}}), star()}, {"x", "y", "z"}, ""},
        {"an alias hides its own name", {item({{"a", "y"}}, "z"), star()}, {"z", "x", "y"}, "Tensor 'x" + twice},
        {"x AS y keeps x in the star", {item({{"b", "x"}}, "y"), item({{"a", "x"}}, "x"), star()}, {"y", "x", "z"}, ""},
        {"a.x and b.x", {item({{"a", "x"}}), item({{"b", "x"}})}, {}, "Tensor 'x" + twice},
        {"a.x and b.x AS x2", {item({{"a", "x"}}), item({{"b", "x"}}, "x2")}, {"x", "x2"}, ""},
        {"two columns unaliased",
         {item({{"a", "x"}, {"b", "z"}})},
         {},
         "SELECT tensor expression containing more than one tensor should be aliased."},
        {"a constant unaliased",
         {item({})},
         {},
         "SELECT tensor expression containing more than one tensor should be aliased."},
        {"a constant aliased", {item({}, "k")}, {"k"}, ""},
        {"two stars", {star(), star()}, {}, "Multiple stars are not allowed in the selection list."},
        {"one expression twice",
         {item({{"a", "y"}}), item({{"a", "y"}})},
         {},
         "Multiple expressions for tensor 'a.y' are not allowed in the selection list."},
    };
    const sqx::table t = two_sources();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (!c.error.empty()) {
            EXPECT_EQ(test_support::thrown_text<sqx::parser_error>([&] { paired(c.items, t); }), c.error);
            continue;
        }
        EXPECT_EQ(names_of(paired(c.items, t)), c.names);
    }
}

// With one source the star follows the column positions of the view and skips the score column
// even when it stands between two others: r, score, q gives r, q.
TEST(strategy_select_list, a_star_over_one_source_keeps_view_order_without_the_score_column)
{
    auto scores = heimdall_common::make_scalar_column("_order_score_", icm::vector<float>{0.5f});
    const sqx::table t =
        table_of({{"s", dataset({int_column("r", {1}), scores, int_column("q", {1})})}, {"u", dataset({scores})}});
    // Narrowed to the one source s, since the score column is shared with u and the test is about
    // a single view.
    const auto entries = paired({star()}, table_of({{"s", t.datasets.at("s")}}));
    EXPECT_EQ(names_of(entries), (std::vector<std::string>{"r", "q"}));
    // Compares pointers: the star hands on the source's own column, not a copy.
    EXPECT_EQ(entries[0].column, t.datasets.at("s")->get_column_view(0));
    // A source whose only column is the score column adds nothing.
    EXPECT_TRUE(paired({star()}, table_of({{"u", t.datasets.at("u")}})).empty());
}

// A qualified name is looked up in its source alone; a bare name must be found in one source,
// unless it is the shared key of a join.
TEST(strategy_names, resolves_references_under_alias_ambiguity_and_join_key_rules)
{
    sqx::table t = two_sources();
    EXPECT_EQ(sqx::impl::resolve_tensor(t, "a", "x"), t.datasets.at("a")->get_column_view(0));
    EXPECT_EQ(sqx::impl::resolve_tensor(t, "b", "x"), t.datasets.at("b")->get_column_view(0));
    EXPECT_EQ(sqx::impl::resolve_tensor(t, "", "y"), t.datasets.at("a")->get_column_view(1));
    EXPECT_EQ(test_support::thrown_text<sqx::parser_error>([&] { sqx::impl::resolve_tensor(t, "", "x"); }),
              "Column x appears in multiple datasets aliases - a and b. Please specify which one is used.");
    // An unknown alias is reported as such, before any word about the column.
    EXPECT_EQ(test_support::thrown_text<sqx::parser_error>([&] { sqx::impl::resolve_tensor(t, "c", "x"); }),
              "Dataset alias c in expression c.x is not found.");
    // z exists in b, but a qualified lookup does not fall back on other sources.
    EXPECT_EQ(test_support::thrown_text<sqx::tensor_does_not_exist>([&] { sqx::impl::resolve_tensor(t, "a", "z"); }),
              "Tensor \"a.z\" does not exist in the dataset. If \"a.z\" is referring to a string value, not a tensor, "
              "please wrap it in single quotes.");
    // Names are case-sensitive: X does not find x.
    EXPECT_EQ(test_support::thrown_text<sqx::tensor_does_not_exist>([&] { sqx::impl::resolve_tensor(t, "", "X"); }),
              "Tensor \"X\" does not exist in the dataset. If \"X\" is referring to a string value, not a tensor, "
              "please wrap it in single quotes.");
    // Joined on a.x = b.x: the bare key is a's column.
    t.join_left_column = "x";
    t.join_right_column = "x";
    // Both lookups must agree on the left column, here a's x, although b has one too.
    EXPECT_EQ(sqx::impl::resolve_tensor(t, "", "x"), t.datasets.at("a")->get_column_view(0));
    EXPECT_EQ(sqx::impl::find_table_column(t, "", "x"), t.datasets.at("a")->get_column_view(0));
    // Joined on keys of different names, x stays ambiguous.
    t.join_right_column = "z";
    EXPECT_THROW(sqx::impl::resolve_tensor(t, "", "x"), sqx::parser_error);
    // The third field takes part in the ordering as a signed number, so -1 sorts before 0 when
    // alias and name are equal.
    EXPECT_TRUE(query_core::data_reference({"a", "x", -1}) < query_core::data_reference({"a", "x", 0}));
}

// One source gives a view chained on that source, several give a view chained on the whole set;
// the selected columns decide the view's columns, not its sources.
TEST(strategy_result_view, chains_one_source_or_all_sources_in_alias_order)
{
    const sqx::table one = table_of({{"a", numbered_source(3)}});
    // Taken out of source order, 2 before 0, to show that the view keeps the order of the list.
    const auto c0 = one.datasets.at("a")->get_column_view(2);
    const auto c1 = one.datasets.at("a")->get_column_view(0);
    const auto view =
        test_support::await(sqx::impl::make_result_view(async::make_fulfilled_promise(std::vector{c0, c1}), one));
    auto* chained = dynamic_cast<heimdall_common::chained_dataset*>(view.get());
    ASSERT_NE(chained, nullptr);
    EXPECT_EQ(chained->source(), one.datasets.at("a"));
    ASSERT_EQ(view->columns_count(), 2);
    EXPECT_EQ(view->get_column_view(0), c0);
    EXPECT_EQ(view->get_column_view(1), c1);

    const sqx::table two = two_sources();
    // The single column comes from b, yet both sources must be chained, a before b.
    const auto joined = sqx::impl::assemble_result_view({two.datasets.at("b")->get_column_view(1)}, two);
    auto* multiple = dynamic_cast<heimdall_common::multiple_chained_dataset*>(joined.get());
    ASSERT_NE(multiple, nullptr);
    ASSERT_EQ(multiple->sources().size(), 2u);
    EXPECT_EQ(multiple->sources()[0], two.datasets.at("a"));
    EXPECT_EQ(multiple->sources()[1], two.datasets.at("b"));
    EXPECT_EQ(joined->get_column_view(0)->name(), "z");

    // A failed column promise must reach the view's promise with its own error instead of giving a
    // view without columns.
    auto failed =
        sqx::impl::make_result_view(async::make_error_promise<std::vector<std::shared_ptr<heimdall::column_view>>>(
                                        std::make_exception_ptr(std::runtime_error("column failed"))),
                                    one);
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] { test_support::await(std::move(failed)); }),
              "column failed");
}

// Compiles the expression as a one-item SELECT and wraps it in the form that
// make_expression_column takes. The first item of the selection is read, so the text must give at
// least one.
sqx::tensor_functor_expression::async_data compiled(const std::string& expression, const sqx::table& t)
{
    const auto s = compile("SELECT " + expression + " FROM t", t);
    sqx::parsing_context ctx;
    for (const auto& [alias, view] : t.datasets) {
        // The context gets the columns of every source in turn, so the generated functor can find
        // whichever the expression reads.
        for (std::int32_t i = 0; i < view->columns_count(); ++i) {
            ctx.columns.push_back(view->get_column_view(i));
        }
    }
    sqx::tensor_functor_expression::async_data data;
    const auto& e = s.selection.front().expression;
    // A function call carries its expression along without a generated functor.
    if (e.tag() == query_core::expr_tag::function) {
        // Similarity calls are served without being evaluated.
        query_core::generic_functor<nd::array>::row_functor call;
        call.expression = e;
        data.functor = std::move(call);
    } else {
        data.functor = sqx::impl::parsing_helpers::generate_functor(e, ctx);
    }
    return data;
}

// Three ways to a column are told apart: a bare reference under its own name is the source column
// itself, the same reference under another alias is computed, and a similarity call is served from
// the score column.
TEST(strategy_expression_column, serves_bare_references_scores_and_computed_columns)
{
    auto scores = heimdall_common::make_scalar_column("_order_score_", icm::vector<float>{0.5f, 0.25f});
    const sqx::table t = table_of({{"a", dataset({int_column("x", {1, 2}), scores})}});
    const sqx::table no_scores = table_of({{"a", dataset({int_column("x", {1, 2})})}});
    flow_double doubles;
    auto flow = doubles.flow();
    auto computed = int_column("computed", {7, 7});
    // Also guards the other cases: a call for anything but alias y fails the check inside.
    flow.compute_expression_column = [computed](query_core::bound_values, const query_core::generic_functor<nd::array>&,
                                                const std::vector<sqx::impl::column_reference>&,
                                                const std::string& alias, const sqx::table&) {
        EXPECT_EQ(alias, "y");
        return async::make_fulfilled_promise(std::shared_ptr<heimdall::column_view>(computed));
    };
    const std::vector<sqx::impl::column_reference> x = {{"", "x", {sqx::impl::reference_kind::data}}};
    for (const std::string alias : {"", "x"}) {
        SCOPED_TRACE(alias);
        EXPECT_EQ(test_support::await(sqx::impl::make_expression_column(compiled("x", t), alias, x, t, flow)),
                  t.datasets.at("a")->get_column_view(0));
    }
    EXPECT_EQ(test_support::await(sqx::impl::make_expression_column(compiled("x", t), "y", x, t, flow)), computed);

    for (const std::string alias : {"score", "relevance"}) {
        SCOPED_TRACE(alias);
        const auto column = test_support::await(
            sqx::impl::make_expression_column(compiled("BM25_SIMILARITY(x, 'q')", t), alias, x, t, flow));
        EXPECT_EQ(column->name(), alias);
        // Row 1 holds 0.25, so the values come from the score column and not from the computed
        // one, which holds 7.
        EXPECT_EQ(column->request_sample(1, {}).get().value<float>(0), 0.25f);
        // The source keeps its score column under its own name.
        EXPECT_EQ(scores->name(), "_order_score_");
    }
    // Without a score column the call still returns a promise; the syntax error appears on the
    // await.
    auto missing =
        sqx::impl::make_expression_column(compiled("BM25_SIMILARITY(x, 'q')", no_scores), "score", x, no_scores, flow);
    EXPECT_EQ(test_support::thrown_text<sqx::syntax_error>([&] { test_support::await(std::move(missing)); }),
              "Incorrect BM25 or MMR similarity query. It should be in form `ORDER BY BM25_SIMILARITY(column_name, "
              "'text_value') DESC LIMIT K`");
    auto failed = sqx::impl::expression_column_of(async::make_error_promise<sqx::tensor_functor_expression::async_data>(
                                                      std::make_exception_ptr(std::runtime_error("compile failed"))),
                                                  "", x, t, flow);
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] { test_support::await(std::move(failed)); }),
              "compile failed");
}

} // namespace
