/*
 * Checks how generate_functor compiles function calls and how the results behave when run. Calls
 * are built as expression trees, compiled against a context that knows the columns and context
 * functions, then run over a batch with a data map that supplies the samples of DATA. The tests
 * cover the refusal messages, the precedence between registered and context functions, and the
 * values and order key types of DATA. The function registry is shared by the whole process, so a
 * test that adds to it must take its entry out again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvenic_core/sample_range.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_core/expr.hpp"
#include "query_core/order_functor.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/functions/functions_registries.hpp"
#include "sqx/stand_in_column.hpp"

namespace {

using query_core::expr;
using sqx::impl::parsing_helpers::generate_functor;

expr col(const std::string& name)
{
    return expr(query_core::column_expr{name, ""});
}
expr call(const std::string& name, std::vector<expr> args)
{
    return query_core::make_function(name, query_core::expr_vector(args.begin(), args.end()));
}

// Two int32 columns, a and b, each with the rows 1 and 2, known to the context and present in the
// batch under the same names.
struct fixture {
    sqx::parsing_context ctx;
    morvenic_core::batch batch;

    fixture()
    {
        for (const char* name : {"a", "b"}) {
            ctx.columns.push_back(sqx_test::stand_in_column::make(name, nd::dtype::int32));
            batch.columns.push_back({name, nd::impl::make_vector_array(icm::vector<std::int32_t>{1, 2})});
        }
    }
    // Compiles without running, so a message returned here comes from compilation. A call that
    // compiles gives the text no error, which then fails the comparison readably.
    std::string error_of(const expr& e)
    {
        try {
            generate_functor(e, ctx);
        } catch (const std::exception& x) {
            return x.what();
        }
        return "no error";
    }
};

TEST(generate_function_call, refusals_in_resolution_order)
{
    fixture fx;
    // BM25_SIMILARITY needs exactly one column among its arguments, so none and two are both
    // refused. SHAPE is found first and then fails on its argument count. DATA with a text row, or
    // with its arguments swapped, is reported as not found, just like the unknown FOO. The last
    // case passes pairs where a plain argument list is needed.
    const std::vector<std::pair<expr, std::string>> cases = {
        {call("BM25_SIMILARITY", {expr(std::string("a")), expr(std::string("b"))}),
         "Invalid arguments for BM25_SIMILARITY. No column name found in BM25_SIMILARITY arguments."},
        {call("BM25_SIMILARITY", {col("a"), col("b")}),
         "Invalid arguments for BM25_SIMILARITY. Expected 1 column name, got: 2"},
        {call("SHAPE", {col("a"), col("b")}), "Function 'SHAPE' requires 1 arguments, but 2 is provided."},
        {call("DATA", {col("a"), expr(std::string("x"))}), "Function 'DATA' is not found."},
        {call("DATA", {expr(std::int64_t{3}), col("a")}), "Function 'DATA' is not found."},
        {call("FOO", {col("a")}), "Function 'FOO' is not found."},
        {query_core::make_function("SHAPE", query_core::expr_pair_vector{{col("a"), col("b")}}),
         "Function SHAPE has argument pairs, instead of a list of arguments"},
    };
    for (const auto& [e, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(fx.error_of(e), message);
    }
}

TEST(generate_function_call, data_reads_its_sample_from_the_data_map)
{
    fixture fx;
    const auto f = generate_functor(call("DATA", {col("a"), expr(std::int64_t{3})}), fx.ctx);
    // The call counts as constant although its value arrives only with the data map, because it
    // does not depend on the rows of the range.
    EXPECT_TRUE(f.is_constant());
    query_core::data_map data;
    // The key carries the column name and the row number of the call, so DATA(a, 3) finds this
    // entry.
    data[{"", "a", 3}] = nd::array(std::int32_t{42});
    const nd::array r = f(morvenic_core::sample_range::slice(fx.batch, 0, 2), data, 0);
    // One stored scalar answers both rows of the range.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].value<std::int32_t>(0), 42);
    // A negative row is a DATA call too, keyed by the row as written.
    const auto last = generate_functor(
        call("data", {col("a"), query_core::make_unary(query_core::unary_op::negate, expr(std::int64_t{1}))}), fx.ctx);
    // The call above is spelled in lower case and its row is a unary minus over 1, yet it is
    // looked up under -1.
    data[{"", "a", -1}] = nd::array(std::int32_t{7});
    EXPECT_EQ(last(morvenic_core::sample_range::slice(fx.batch, 0, 2), data, 0)[0].value<std::int32_t>(0), 7);
}

TEST(generate_function_call, user_functions_come_before_context_functions)
{
    fixture fx;
    // Adds row 0 of the first argument to row 1 of the second, 1 + 2 = 3, plus the bias. The bias
    // reveals which registration answered: 103 is the context's function and 3 the registry's.
    const auto sum = [](std::int64_t bias) {
        return std::function<nd::array(const nd::array&, const nd::array&)>(
            [bias](const nd::array& x, const nd::array& y) {
                return nd::array(
                    static_cast<std::int64_t>(x[0].value<std::int64_t>(0) + y[1].value<std::int64_t>(0) + bias));
            });
    };
    fx.ctx.external_functions["QF_TEST_SUM"] = sum(100);
    // The same expression is compiled again after each change below, since the function is chosen
    // at compile time.
    const expr e = call("QF_TEST_SUM", {col("a"), col("b")});
    const auto range = morvenic_core::sample_range::slice(fx.batch, 0, 2);
    EXPECT_EQ(generate_functor(e, fx.ctx)(range, {}, 0).value<std::int64_t>(0), 103);
    {
        // The registry is the process's: the registration ends with this
        // block even when a check fails, so a later run of this test in the
        // same process starts without it.
        struct unregistered_at_end {
            ~unregistered_at_end() { sqx::impl::global_functions_registry::instance().remove("QF_TEST_SUM"); }
        };
        sqx::impl::global_functions_registry::instance().add("QF_TEST_SUM", sqx::impl::user_function{2, sum(0), true});
        // The guard needs a name: an unnamed temporary would be destroyed at the end of its own
        // statement and remove the function before the check.
        const unregistered_at_end registration;
        EXPECT_EQ(generate_functor(e, fx.ctx)(range, {}, 0).value<std::int64_t>(0), 3);
    }
    // With the registry entry gone, the context's function answers again, so the registration hid
    // it without replacing it.
    EXPECT_EQ(generate_functor(e, fx.ctx)(range, {}, 0).value<std::int64_t>(0), 103);
    // A unary function given no argument is refused, not read past the end.
    fx.ctx.external_functions["QF_TEST_ONE"] =
        std::function<nd::array(const nd::array&)>([](const nd::array& x) { return x; });
    EXPECT_THROW(generate_functor(call("QF_TEST_ONE", {}), fx.ctx), std::out_of_range);
}

} // namespace

namespace {

TEST(generate_function_call, a_data_sample_is_the_right_operand_of_every_row)
{
    fixture fx;
    const expr e = query_core::make_binary(query_core::binary_op::equal, col("a"),
                                           call("DATA", {col("b"), expr(std::int64_t{0})}));
    const auto f = generate_functor(e, fx.ctx);
    query_core::data_map data;
    data[{"", "b", 0}] = nd::array(std::int32_t{2});
    const auto range = morvenic_core::sample_range::slice(fx.batch, 0, 2);
    nd::array r = f(range, data, 0);
    // Column a holds 1 and 2 and the sample is 2, so just the second row is equal.
    EXPECT_FALSE(r[0].value<bool>(0));
    EXPECT_TRUE(r[1].value<bool>(0));
    // A sample that is an array is compared with each row, not spread over
    // the rows.
    data[{"", "b", 0}] = nd::impl::make_vector_array(icm::vector<std::int32_t>{1, 2});
    // The functor is not compiled again, so the sample is looked up in the data map at each run.
    // Row value 1 against {1, 2} gives true, false, and row value 2 gives false, true.
    r = f(range, data, 0);
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(r[0].shape(), icm::shape({2}));
    EXPECT_TRUE(r[0].value<bool>(0));
    EXPECT_FALSE(r[0].value<bool>(1));
    EXPECT_FALSE(r[1].value<bool>(0));
    EXPECT_TRUE(r[1].value<bool>(1));
}

} // namespace

namespace {

TEST(generate_function_call, order_keys_of_data_samples_keep_their_width)
{
    fixture fx;
    // The column id is known to the context, while x, used further down, is left unknown on
    // purpose.
    fx.ctx.columns.push_back(sqx_test::stand_in_column::make("id", nd::dtype::int64));
    fx.batch.columns.push_back({"id", nd::impl::make_vector_array(icm::vector<std::int64_t>{0, 0})});
    // The sample of a column the statement reads keys as that column does;
    // one of a column it does not read keys as double, never as float32.
    const auto same =
        query_core::meta_to_order(generate_functor(call("DATA", {col("id"), expr(std::int64_t{0})}), fx.ctx));
    // The key type is settled at compile time, before a sample exists. Checking the alternative
    // first keeps std::get from throwing.
    ASSERT_TRUE(std::holds_alternative<query_core::generic_functor<std::int64_t>>(same));
    const auto other =
        query_core::meta_to_order(generate_functor(call("DATA", {col("x"), expr(std::int64_t{0})}), fx.ctx));
    ASSERT_TRUE(std::holds_alternative<query_core::generic_functor<double>>(other));
    query_core::data_map data;
    // 16777217 is 2^24 + 1, the smallest positive integer float32 can't represent. A key that
    // passed through float32 would come out as 16777216.
    data[{"", "id", 0}] = nd::array(std::int64_t{16777217});
    const auto keys = std::get<query_core::generic_functor<std::int64_t>>(same)(
        morvenic_core::sample_range::slice(fx.batch, 0, 2), data, 0);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], 16777217);
    data[{"", "x", 0}] = nd::array(std::int64_t{16777217});
    const auto wide = std::get<query_core::generic_functor<double>>(other)(
        morvenic_core::sample_range::slice(fx.batch, 0, 2), data, 0);
    // The sample is an int64 and its key a double, which still holds this number exactly.
    EXPECT_EQ(wide[1], 16777217.0);
}

} // namespace
