/*
 * Feeds hand-built expression trees to the reference collector and to the function helpers around
 * it, and compares the outcome with literal tables. A collection yields one record with three
 * lists: columns with the ways they are read, DATA samples with a constant index, and functions
 * left to be handled as external. The functions registry is reached through one shared instance,
 * and nothing here removes a name again. A name added by one test is therefore known to the tests
 * after it, and FOO has to stay unregistered for the refusals to hold.
 */
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nd/kinds/vector_array.hpp"
#include "query_core/exception.hpp"
#include "sqx/compile/references.hpp"

namespace {

using namespace query_core;
using sqx::impl::collect_references;
using sqx::impl::reference_kind;

// Without a table the column stays unqualified, which the expected rows below write as an empty
// first string.
expr col(std::string name, std::string table = {})
{
    return column_expr{std::move(name), std::move(table)};
}
// A negative v becomes one literal, not a negation applied to a literal; the DATA cases cover both
// spellings of -1.
expr num(std::int64_t v)
{
    return expr(v);
}
expr fn(std::string name, expr_vector arguments)
{
    return make_function(std::move(name), std::move(arguments));
}

// Kinds are a set, so a column read in two ways is still one row: `SHAPE(x) + x` gives x once,
// with both data and shape.
struct column_row {
    std::string table;
    std::string name;
    std::set<reference_kind> kinds;
};

// Keeps the order of the record's columns, so comparing the result with a literal list also checks
// the order in which the columns were collected.
std::vector<column_row> columns_of(const sqx::impl::statement_references& r)
{
    std::vector<column_row> out;
    for (const auto& c : r.columns) {
        out.push_back({c.table, c.name, c.kinds});
    }
    return out;
}

// Stands in the same namespace as the type so that the comparison of two vectors inside EXPECT_EQ
// can find it.
bool operator==(const column_row& a, const column_row& b)
{
    return a.table == b.table && a.name == b.name && a.kinds == b.kinds;
}

TEST(collect_references, columns_data_samples_and_external_functions)
{
    using K = reference_kind;
    struct case_type {
        const char* query;
        expr e;
        std::vector<column_row> columns;
        std::vector<data_reference> data_calls;
        std::vector<sqx::impl::external_function_reference> functions;
    };
    // Entries are query text, tree, columns, data calls and external functions. DATA(img, 3) twice
    // leaves one data call and no column, while DATA(img, 'a') has no integer index, so img
    // becomes a plain data column and DATA an external function of two arguments. COUNT is listed
    // once per argument count: two calls with one argument and one with two give two entries. In
    // the subscript case the slice's own column s is not listed, although the plain subscript i
    // is.
    const std::vector<case_type> cases = {
        {"1 + 2", make_binary(binary_op::add, num(1), num(2)), {}, {}, {}},
        {"SHAPE(x + y)",
         fn("SHAPE", {make_binary(binary_op::add, col("x"), col("y"))}),
         {{"", "x", {K::shape}}, {"", "y", {K::shape}}},
         {},
         {}},
        {"SHAPE(x) + x",
         make_binary(binary_op::add, fn("SHAPE", {col("x")}), col("x")),
         {{"", "x", {K::data, K::shape}}},
         {},
         {}},
        {"SAMPLE_INFO(t.img)", fn("SAMPLE_INFO", {col("img", "t")}), {{"t", "img", {K::sample_info}}}, {}, {}},
        {"DATA(img, 3) twice",
         make_binary(binary_op::add, fn("DATA", {col("img"), num(3)}), fn("DATA", {col("img"), num(3)})),
         {},
         {{"", "img", 3}},
         {}},
        {"DATA(img, -1) counts from the end",
         fn("data", {col("img"), query_core::make_unary(query_core::unary_op::negate, num(1))}),
         {},
         {{"", "img", -1}},
         {}},
        {"DATA(img, 'a')",
         fn("DATA", {col("img"), expr(std::string("a"))}),
         {{"", "img", {K::data}}},
         {},
         {{"DATA", 2}}},
        {"count(x) twice and count(x, y)",
         make_binary(binary_op::add, make_binary(binary_op::add, fn("COUNT", {col("x")}), fn("COUNT", {col("x")})),
                     fn("COUNT", {col("x"), col("y")})),
         {{"", "x", {K::data}}, {"", "y", {K::data}}},
         {},
         {{"COUNT", 1}, {"COUNT", 2}}},
        {"subscripts and operands",
         make_ternary(ternary_op::between, make_index(col("v"), {col("i"), make_slice(col("s"), num(1), expr())}),
                      make_key(col("j"), "k"), make_dynamic_index(col("w"), col("d"))),
         {{"", "v", {K::data}}, {"", "i", {K::data}}, {"", "j", {K::data}}, {"", "w", {K::data}}, {"", "d", {K::data}}},
         {},
         {}},
        {"array constructor elements are not walked",
         make_binary(binary_op::in, col("x"), make_list({col("y")})),
         {{"", "x", {K::data}}},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // This overload starts from an empty record for each case, so nothing carries over from
        // the case before.
        const auto r = collect_references(c.e);
        EXPECT_EQ(columns_of(r), c.columns);
        EXPECT_EQ(r.data_calls, c.data_calls);
        EXPECT_EQ(r.external_functions, c.functions);
    }
}

TEST(collect_references, the_expressions_of_a_statement_share_one_record)
{
    // WHERE a > 0 ORDER BY SAMPLE_INFO(a)['score'] with a DATA sample in the select list.
    sqx::impl::statement_references r;
    // The kind passed in is how a column is read when no enclosing function says otherwise; here a
    // is compared directly and gets data.
    collect_references(make_binary(binary_op::greater, col("a"), num(0)), reference_kind::data, r);
    // SAMPLE_INFO overrides the data kind passed in, and the new kind joins the entry a already
    // has instead of opening a second one.
    collect_references(make_key(fn("SAMPLE_INFO", {col("a")}), "score"), reference_kind::data, r);
    // The sample of t.b goes to the data calls alone, which is why the column list still has one
    // entry below.
    collect_references(fn("DATA", {col("b", "t"), num(-1)}), reference_kind::data, r);
    ASSERT_EQ(r.columns.size(), 1U);
    EXPECT_EQ(r.columns[0].kinds, (std::set<reference_kind>{reference_kind::data, reference_kind::sample_info}));
    EXPECT_EQ(r.data_calls, (std::vector<data_reference>{{"t", "b", -1}}));
    EXPECT_TRUE(r.external_functions.empty());
}

TEST(collect_references, pair_calls_of_unknown_functions_are_refused)
{
    // Arguments given as pairs have no plain list that an external function entry could count, and
    // the call is refused instead of being recorded.
    const expr call = make_function("FOO", expr_pair_vector{{col("a"), num(1)}});
    EXPECT_THROW((void)collect_references(call), query_core::exception);
}

TEST(collect_references, user_functions_are_not_external)
{
    // Registration has to come before the collection: the collector looks the name up while it
    // walks, and an unknown MY_SCORE would be listed as external like COUNT above.
    sqx::impl::global_functions_registry::instance().add("MY_SCORE", sqx::impl::user_function{1, {}});
    const auto r = collect_references(fn("MY_SCORE", {col("x")}));
    EXPECT_TRUE(r.external_functions.empty());
}

TEST(function_checks, names_lookups_and_argument_counts)
{
    const auto& lower = make_function("lower", expr_vector{col("x")}).get<function_expr>();
    EXPECT_EQ(sqx::impl::canonical_function_name(lower), "LOWER");
    ASSERT_NE(sqx::impl::find_global_function("SHAPE"), nullptr);
    EXPECT_EQ(sqx::impl::find_global_function("SHAPE")->arity, 1);
    // The lookup is case-sensitive and holds upper-case names, so a name from a query must go
    // through canonical_function_name first.
    EXPECT_EQ(sqx::impl::find_global_function("shape"), nullptr);
    EXPECT_EQ(sqx::impl::find_global_function("FOO"), nullptr);

    const expr two = fn("SHAPE", {col("x"), col("y")});
    try {
        sqx::impl::check_argument_count("SHAPE", two.get<function_expr>(), 1);
        FAIL() << "expected a refusal";
    } catch (const query_core::expr_error& e) {
        EXPECT_STREQ(e.what(), "Function 'SHAPE' requires 1 arguments, but 2 is provided.");
    }
    // The any_arity marker turns the count check off, for plain arguments and for pairs alike.
    EXPECT_NO_THROW(
        sqx::impl::check_argument_count("ANY", two.get<function_expr>(), sqx::impl::global_function::any_arity));
    const expr pairs = make_function("SHAPE", expr_pair_vector{{col("a"), num(1)}});
    EXPECT_NO_THROW(
        sqx::impl::check_argument_count("ANY", pairs.get<function_expr>(), sqx::impl::global_function::any_arity));
    // One pair does not count as one argument: a fixed arity of 1 still refuses the call.
    EXPECT_THROW(sqx::impl::check_argument_count("SHAPE", pairs.get<function_expr>(), 1), query_core::exception);
}

TEST(function_checks, data_form_and_its_lookup)
{
    struct case_type {
        const char* query;
        expr e;
        bool is_data;
    };
    // A data call needs a column first and an integer second, in that order and with nothing
    // missing. The case of the name does not matter.
    const std::vector<case_type> cases = {
        {"DATA(img, 3)", fn("DATA", {col("img"), num(3)}), true},
        {"data(img, 3)", fn("data", {col("img"), num(3)}), true},
        {"DATA(img, 'a')", fn("DATA", {col("img"), expr(std::string("a"))}), false},
        {"DATA(img)", fn("DATA", {col("img")}), false},
        {"DATA(3, img)", fn("DATA", {num(3), col("img")}), false},
        {"img", col("img"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(sqx::impl::is_data_call(c.e), c.is_data);
    }
    // The index is kept as written, so -2 stays -2 in the key and is not resolved against a
    // length.
    const expr call = fn("DATA", {col("img", "t"), num(-2)});
    const auto key = sqx::impl::data_call_key(call.get<function_expr>());
    EXPECT_EQ(key, (data_reference{"t", "img", -2}));
    const data_map data = {{key, nd::array(std::int64_t{77})}};
    // data_lookup first binds the key and returns a function; the map of samples is supplied only
    // when that function is called.
    EXPECT_EQ(sqx::impl::data_lookup(key)(data).value<std::int64_t>(0), 77);
}

TEST(function_checks, parameter_values_by_set_and_position)
{
    // Two parameter sets of two values each.
    const nd::array parameters =
        nd::impl::make_vector_array_with_shape(icm::vector<std::int64_t>{1, 2, 3, 4}, icm::shape{2, 2});
    // The first axis picks the set and the second the position, both from 0. The sets are {1, 2}
    // and {3, 4}, so position 1 reads 2 from set 0 and 4 from set 1.
    const auto second = sqx::impl::parameter_value_function(parameters, parameter_expr{1});
    EXPECT_EQ(second(0).value<std::int64_t>(0), 2);
    EXPECT_EQ(second(1).value<std::int64_t>(0), 4);
    // One set below the range and one just past it: with two sets, 2 is the first invalid number.
    for (const std::int64_t set : {-1, 2}) {
        SCOPED_TRACE(set);
        try {
            (void)second(set);
            ADD_FAILURE() << "expected a refusal";
        } catch (const query_core::exception& e) {
            EXPECT_STREQ(e.what(), "Parameter index out of bounds.");
        }
    }
    // Absent parameters and a position past the two values of a set are both refused; creation and
    // call sit in one expression, so either may be the step that throws.
    EXPECT_THROW((void)sqx::impl::parameter_value_function(nd::array(), parameter_expr{0})(0), query_core::exception);
    EXPECT_THROW((void)sqx::impl::parameter_value_function(parameters, parameter_expr{2})(0), query_core::exception);
}

TEST(global_functions_registry, registration_and_lookups_from_several_threads)
{
    auto& registry = sqx::impl::global_functions_registry::instance();
    // A start gate: the threads spin until it opens, so that their registrations overlap instead
    // of running one after another as the threads are created.
    std::atomic<bool> go{false};
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            for (int i = 0; i < 200; ++i) {
                // The thread number is part of the name, so no two threads add the same one and
                // each lookup has a single right answer.
                const std::string name = "F" + std::to_string(t) + "_" + std::to_string(i);
                registry.add(name, sqx::impl::user_function{static_cast<std::uint32_t>(i), {}});
                // Looked up straight after the insertion while other threads still insert.
                // Comparing the argument count with i shows that the entry found is the one just
                // added, and the collection that follows reads the registry by its own route.
                const auto found = registry.find(name);
                if (!found || found->argument_count != static_cast<std::uint32_t>(i) || !registry.contains(name)) {
                    ++missing;
                }
                (void)collect_references(fn(name, {}));
            }
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    // Read after every thread has been joined, so the count is final.
    EXPECT_EQ(missing.load(), 0);
}

} // namespace
