/*
 * Compiles expression trees with generate_functor and checks the declared type, the evaluated rows
 * or the refusal message. The fixture pairs the context used for compiling with the batch used for
 * running, and its helpers compile an expression anew, run it over the batch and read the rows as
 * bools. Refusals are mostly checked by compiling alone, which shows that they come before data is
 * read. Some tests pass the functor on to meta_to_order, because the declared dtype decides the
 * type of the order keys. Parameters and class names are set on the context and must be in place
 * before the compile that uses them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "morvenic_core/sample_range.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/exceptions.hpp"
#include "query_core/expr.hpp"
#include "query_core/order_functor.hpp"
#include "sqx/compile/compile_errors.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/stand_in_column.hpp"

namespace {

using query_core::binary_op;
using query_core::expr;
using sqx::impl::parsing_helpers::generate_functor;
using sqx_test::stand_in_column;

// Each element becomes one row. Copying through iterators also works for bool, whose std::vector
// packs its elements into bits.
template <typename T>
nd::array values_of(std::vector<T> v)
{
    return nd::impl::make_vector_array(icm::vector<T>(v.begin(), v.end()));
}

nd::array texts(std::vector<std::string> v)
{
    nd::string_list list(v.begin(), v.end());
    return nd::make_string_vector_array(std::move(list));
}

expr col(const std::string& name)
{
    return expr(query_core::column_expr{name, ""});
}
// The literal is an int64, and the promoted dtypes and messages expected below depend on that.
expr integer(std::int64_t v)
{
    return expr(v);
}
expr text(const std::string& v)
{
    return expr(v);
}
expr list(std::vector<expr> items)
{
    return query_core::make_list(query_core::expr_vector(items.begin(), items.end()));
}

// A parsing context and the batch its columns are read from.
struct fixture {
    sqx::parsing_context ctx;
    morvenic_core::batch batch;

    // The name is read before the column pointer is moved away. Columns of one fixture need equal
    // row counts, because evaluate takes the count from the first one.
    void add(std::shared_ptr<heimdall::column_view> column, nd::array values)
    {
        batch.columns.push_back({column->name(), std::move(values)});
        ctx.columns.push_back(std::move(column));
    }

    // Compiles on each call, so a change to the context takes effect at the next evaluation. The
    // batch needs at least one column, and k selects the parameter set.
    nd::array evaluate(const expr& e, std::int64_t k = 0)
    {
        const auto f = generate_functor(e, ctx);
        const std::int64_t n = static_cast<std::int64_t>(batch.columns.front().data.size());
        return f(morvenic_core::sample_range::slice(batch, 0, n), {}, k);
    }

    // Looks at the first value of each row and ignores further ones, so it suits expressions that
    // give one bool per row. Reading the rows may also raise errors that the run itself did not.
    std::vector<bool> rows_true(const expr& e, std::int64_t k = 0)
    {
        const nd::array r = evaluate(e, k);
        std::vector<bool> out;
        for (std::uint64_t i = 0; i < r.size(); ++i) {
            out.push_back(r[i].value<bool>(0));
        }
        return out;
    }
};

// Keeps the message and drops the exception type. The text no error stands for a normal return,
// and some tests expect exactly that.
std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(generate_functor, literals_compile_to_constants)
{
    fixture fx;
    const auto f = generate_functor(expr(1.5), fx.ctx);
    EXPECT_TRUE(f.is_constant());
    EXPECT_EQ(f.dtype(), nd::dtype::float64);
    EXPECT_EQ(generate_functor(integer(7), fx.ctx).dtype(), nd::dtype::int64);
    EXPECT_EQ(generate_functor(expr(true), fx.ctx).dtype(), nd::dtype::boolean);
    // A star is refused as a value on its own, whereas the empty expression below compiles without
    // an error to a functor with tag 0.
    EXPECT_EQ(error_of([&] { generate_functor(expr(query_core::star_expr{}), fx.ctx); }), "STAR is not supported.");
    EXPECT_EQ(generate_functor(expr(), fx.ctx).tag(), 0);
}

TEST(generate_functor, modulo_by_zero_fails_when_run_in_row_0_and_when_read_in_row_5)
{
    fixture fx;
    fx.add(stand_in_column::make("a", nd::dtype::int32), values_of<std::int32_t>({7, 8, 9, 10, 11, 12, 13}));
    fx.add(stand_in_column::make("b", nd::dtype::int32), values_of<std::int32_t>({0, 3, 4, 3, 4, 5, 6}));
    fx.add(stand_in_column::make("c", nd::dtype::int32), values_of<std::int32_t>({2, 3, 4, 3, 4, 0, 6}));
    // The zero divisor is in row 0, and the run itself throws before a result is returned.
    EXPECT_THROW(fx.evaluate(query_core::make_binary(binary_op::modulo, col("a"), col("b"))), nd::division_by_zero);
    // Here the zero is in row 5. The run succeeds and gives all seven rows, and rows 0 and 6 can
    // be read: 7 % 2 = 1 and 13 % 6 = 1.
    const nd::array r = fx.evaluate(query_core::make_binary(binary_op::modulo, col("a"), col("c")));
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0].value<std::int64_t>(0), 1);
    EXPECT_EQ(r[6].value<std::int64_t>(0), 1);
    // The division happens when the row is read, so code that consumes a result must expect this
    // exception outside the functor call.
    EXPECT_THROW((void)r[5].value<std::int64_t>(0), nd::division_by_zero);
}

TEST(generate_functor, arithmetic_declares_the_promoted_dtype)
{
    fixture fx;
    fx.add(stand_in_column::make("a", nd::dtype::int32), values_of<std::int32_t>({1, 2}));
    fx.add(stand_in_column::make("f", nd::dtype::float32), values_of<float>({0.5f, 1.5f}));
    const auto f = generate_functor(query_core::make_binary(binary_op::add, col("a"), col("f")), fx.ctx);
    // int32 with float32 promotes to float64, since float32 can't hold every int32 exactly.
    EXPECT_EQ(f.dtype(), nd::dtype::float64);
    // The int32 column is added to an int64 literal, and row 1 gives 2 + 10 = 12.
    const nd::array r = fx.evaluate(query_core::make_binary(binary_op::add, col("a"), integer(10)));
    EXPECT_EQ(r[1].value<std::int64_t>(0), 12);
}

TEST(generate_functor, true_division_declares_a_floating_dtype_so_order_keys_keep_the_fraction)
{
    fixture fx;
    fx.add(stand_in_column::make("a", nd::dtype::int64), values_of<std::int64_t>({7, 6, -7}));
    fx.add(stand_in_column::make("b", nd::dtype::int32), values_of<std::int32_t>({7, 6, -7}));
    struct case_type {
        expr e;
        nd::dtype declared;
    };
    // Dividing int64 values declares float64, and dividing int32 values declares float32. Modulo
    // of integers has no fraction to keep and stays int64.
    const std::vector<case_type> cases = {
        {query_core::make_binary(binary_op::divide, col("a"), integer(5)), nd::dtype::float64},
        {query_core::make_binary(binary_op::divide, col("b"), col("b")), nd::dtype::float32},
        {query_core::make_binary(binary_op::modulo, col("a"), integer(5)), nd::dtype::int64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.declared));
        EXPECT_EQ(generate_functor(c.e, fx.ctx).dtype(), c.declared);
    }
    // 7 / 5 and 6 / 5 are two keys, not the one integer key 1.
    const auto key = query_core::meta_to_order(generate_functor(cases[0].e, fx.ctx));
    // The double alternative follows from the declared float64; an integer dtype would have led to
    // an integer key.
    ASSERT_TRUE(std::holds_alternative<query_core::generic_functor<double>>(key));
    const auto keys =
        std::get<query_core::generic_functor<double>>(key)(morvenic_core::sample_range::slice(fx.batch, 0, 3), {}, 0);
    // The keys are 1.4, 1.2 and -1.4, so the sign and the fraction both survive.
    EXPECT_EQ(std::vector<double>(keys.begin(), keys.end()), (std::vector<double>{7.0 / 5, 6.0 / 5, -7.0 / 5}));
}

// Negating bool or unsigned values gives signed ones; the declared dtype says
// so, or the order keys of -u would be read as unsigned numbers and the
// negated values would sort as their unsigned bit patterns.
TEST(generate_functor, negation_declares_the_signed_dtype_its_values_have)
{
    fixture fx;
    // The second value is 2^63, one more than the largest int64. It is the edge case for the
    // negated keys at the end.
    fx.add(stand_in_column::make("u64", nd::dtype::uint64),
           values_of<std::uint64_t>({0, 9223372036854775808u, 4187194543836664991u, 1}));
    fx.add(stand_in_column::make("u8", nd::dtype::uint8), values_of<std::uint8_t>({0, 128, 1, 7}));
    fx.add(stand_in_column::make("flag", nd::dtype::boolean), values_of<bool>({false, true, true, false}));
    fx.add(stand_in_column::make("f32", nd::dtype::float32), values_of<float>({1, 2, 3, 4}));
    const auto neg = [](const char* name) { return query_core::make_unary(query_core::unary_op::negate, col(name)); };
    struct case_type {
        const char* column;
        nd::dtype declared;
    };
    // Unsigned columns turn into the signed type of the same width, bool becomes int8, and a
    // floating type stays as it is.
    const std::vector<case_type> cases = {
        {"u64", nd::dtype::int64},
        {"u8", nd::dtype::int8},
        {"flag", nd::dtype::int8},
        {"f32", nd::dtype::float32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        EXPECT_EQ(generate_functor(neg(c.column), fx.ctx).dtype(), c.declared);
        // The evaluated array must have the dtype that was declared, because the order key type is
        // picked from the declaration before values exist.
        EXPECT_EQ(fx.evaluate(neg(c.column)).dtype(), c.declared);
    }
    const auto key = query_core::meta_to_order(generate_functor(neg("u64"), fx.ctx));
    ASSERT_TRUE(std::holds_alternative<query_core::generic_functor<std::int64_t>>(key));
    const auto keys = std::get<query_core::generic_functor<std::int64_t>>(key)(
        morvenic_core::sample_range::slice(fx.batch, 0, 4), {}, 0);
    // The negation of 2^63 is exactly the smallest int64, so it still fits. Read as unsigned, the
    // -1 in the last row would be the largest of the four keys instead of sorting just below 0.
    EXPECT_EQ(std::vector<std::int64_t>(keys.begin(), keys.end()),
              (std::vector<std::int64_t>{0, std::numeric_limits<std::int64_t>::min(), -4187194543836664991, -1}));
}

TEST(generate_functor, is_null_over_missing_empty_and_present_rows)
{
    fixture fx;
    // The four rows are a missing value, an empty array, an array of two values and a scalar zero.
    // The first two count as null; the zero is a present value and does not.
    icm::vector<nd::array> rows;
    rows.push_back(nd::impl::make_none_array(0, nd::dtype::int32));
    rows.push_back(values_of<std::int32_t>({}));
    rows.push_back(values_of<std::int32_t>({1, 2}));
    rows.push_back(nd::array(std::int32_t{0}));
    fx.add(stand_in_column::make("x", nd::dtype::int32, {2}), nd::impl::make_dynamic_array(std::move(rows)));
    const expr e = query_core::make_unary(query_core::unary_op::is_null, col("x"));
    EXPECT_EQ(generate_functor(e, fx.ctx).dtype(), nd::dtype::boolean);
    EXPECT_EQ(fx.rows_true(e), (std::vector<bool>{true, true, false, false}));
    // Negation flips all four rows, so a null row gives false here and not a third state.
    EXPECT_EQ(fx.rows_true(query_core::make_unary(query_core::unary_op::logical_not, e)),
              (std::vector<bool>{false, false, true, true}));
}

TEST(generate_functor, in_and_between_over_several_dtypes)
{
    struct row {
        std::string name;
        expr e;
        std::vector<bool> expected;
    };
    fixture fx;
    // The value 44 is what 300 becomes when cut to eight bits. A literal narrowed to the column's
    // type would wrongly match this row.
    fx.add(stand_in_column::make("u8", nd::dtype::uint8), values_of<std::uint8_t>({44, 0, 255, 7}));
    // The smallest int64 is there for the bound -1e30, which lies below the whole int64 range and
    // so must let this row through.
    fx.add(stand_in_column::make("i64", nd::dtype::int64),
           values_of<std::int64_t>({-5, 0, std::numeric_limits<std::int64_t>::min(), 7}));
    // NaN equals nothing and lies in no range, so its row is false in both float32 cases.
    fx.add(stand_in_column::make("f32", nd::dtype::float32), values_of<float>({0.1f, NAN, 2.5f, -1.0f}));
    // The text ba sorts after b, so it falls outside BETWEEN 'a' AND 'b' although it starts with
    // the upper bound.
    fx.add(stand_in_column::make("s", nd::dtype::str), texts({"cat", "dog", "ba", "b"}));
    const auto in = [](expr x, std::vector<expr> items) {
        return query_core::make_binary(binary_op::in, std::move(x), list(std::move(items)));
    };
    const auto between = [](expr x, expr lo, expr hi) {
        return query_core::make_ternary(query_core::ternary_op::between, std::move(x), std::move(lo), std::move(hi));
    };
    // Negative literals are a unary minus over a positive one, so these cases also take that
    // operator through IN and BETWEEN.
    const auto neg = [](expr x) { return query_core::make_unary(query_core::unary_op::negate, std::move(x)); };
    // Literals beyond the column's range are accepted and compared by value: 300 matches no uint8
    // row but works as an upper bound, and 1e30 matches no int64. Fractional literals are not
    // rounded either, so BETWEEN 1.5 AND 44 keeps 44 and 7 and leaves out 0 and 255. Both bounds
    // are inclusive, as 44 and the float 2.5 show.
    const std::vector<row> cases = {
        {"u8 IN (300, 7)", in(col("u8"), {integer(300), integer(7)}), {false, false, false, true}},
        {"u8 IN (0.0, 2.5)", in(col("u8"), {expr(0.0), expr(2.5)}), {false, true, false, false}},
        {"u8 BETWEEN 0 AND 300", between(col("u8"), integer(0), integer(300)), {true, true, true, true}},
        {"u8 BETWEEN 300 AND 400", between(col("u8"), integer(300), integer(400)), {false, false, false, false}},
        {"u8 BETWEEN 1.5 AND 44", between(col("u8"), expr(1.5), integer(44)), {true, false, false, true}},
        {"i64 IN (-5, 1e30)", in(col("i64"), {neg(integer(5)), expr(1e30)}), {true, false, false, false}},
        {"i64 BETWEEN -1e30 AND 0", between(col("i64"), neg(expr(1e30)), integer(0)), {true, true, true, false}},
        // 0.1 is no float: as with f32 = 0.1, the float nearest it is not in
        // the list.
        {"f32 IN (0.1, 2.5)", in(col("f32"), {expr(0.1), expr(2.5)}), {false, false, true, false}},
        {"f32 BETWEEN -1 AND 2.5", between(col("f32"), neg(integer(1)), expr(2.5)), {true, false, true, true}},
        {"s IN ('cat', 'b')", in(col("s"), {text("cat"), text("b")}), {true, false, false, true}},
        {"s BETWEEN 'a' AND 'b'", between(col("s"), text("a"), text("b")), {false, false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fx.rows_true(c.e), c.expected);
        // A literal list serves every parameter set.
        EXPECT_EQ(fx.rows_true(c.e, 3), c.expected);
    }
}

TEST(generate_functor, in_and_between_refusals)
{
    fixture fx;
    fx.add(stand_in_column::make("u8", nd::dtype::uint8), values_of<std::uint8_t>({1}));
    fx.add(stand_in_column::make("s", nd::dtype::str), texts({"a"}));
    // The stored values don't match the declared bytes dtype, which has no effect here because
    // these expressions are compiled and not run.
    fx.add(stand_in_column::make("blob", nd::dtype::bytes), values_of<std::uint8_t>({1}));
    const auto in = [](expr x, std::vector<expr> items) {
        return query_core::make_binary(binary_op::in, std::move(x), list(std::move(items)));
    };
    // One unsuitable item spoils the list, even after a valid one: 'a' is fine for the text
    // column, 3 is not. On the unsigned column, -1 is refused for its minus sign, while the too
    // large 300 was accepted above. The last list holds a parameter although the context has no
    // parameters set.
    const std::vector<std::pair<expr, std::string>> cases = {
        {in(col("s"), {text("a"), integer(3)}), "Can't compare text tensor \"s\" with non string value."},
        {in(col("u8"), {query_core::make_unary(query_core::unary_op::negate, integer(1))}),
         "Can't apply unary minus on unsigned number."},
        {in(col("u8"), {text("cat")}), "Can't convert string 'cat' to numeric value."},
        {in(col("blob"), {integer(1)}), "Dtype bytes is not numeric."},
        {in(col("nothing"), {integer(1)}),
         "Tensor \"nothing\" does not exist in the dataset. If \"nothing\" is referring to a string value, not a "
         "tensor, please wrap it in single quotes."},
        {in(col("u8"), {expr(query_core::parameter_expr{0})}), "In operator requires array as input."},
    };
    for (const auto& [e, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(error_of([&] { generate_functor(e, fx.ctx); }), message);
    }
}

TEST(generate_functor, class_label_literals_become_class_indices)
{
    fixture fx;
    fx.add(stand_in_column::make("label", nd::dtype::uint32, {}, morvenic_core::htype::class_label),
           values_of<std::uint32_t>({1, 0, 1}));
    // The position in this list is the class index: dog is 0 and cat is 1. The rows 1, 0, 1
    // therefore equal cat in the first and third row.
    fx.ctx.class_names["label"] = {"dog", "cat"};
    EXPECT_EQ(fx.rows_true(query_core::make_binary(binary_op::equal, col("label"), text("cat"))),
              (std::vector<bool>{true, false, true}));
    // A name outside the list is refused at compile time, with the column named in the message.
    EXPECT_EQ(error_of([&] {
                  generate_functor(query_core::make_binary(binary_op::equal, col("label"), text("bird")), fx.ctx);
              }),
              "'bird' is not valid value for tensor \"label\"");
    // Compiled before the column, the literal stays text.
    EXPECT_EQ(error_of([&] {
                  // The compiles above may have left label as the current column in the context.
                  // The reset makes sure the text is compiled without a column to look its class
                  // names up in.
                  fx.ctx.current_column = -1;
                  generate_functor(query_core::make_binary(binary_op::equal, text("cat"), col("label")), fx.ctx);
              }),
              "Can't compare values of dtypes: str and uint32");
    // IN translates its items in the same way: dog becomes 0, which is the value of the second
    // row.
    EXPECT_EQ(fx.rows_true(query_core::make_binary(binary_op::in, col("label"), list({text("dog")}))),
              (std::vector<bool>{false, true, false}));
}

TEST(generate_functor, comparison_dtype_check)
{
    fixture fx;
    fx.add(stand_in_column::make("name", nd::dtype::str), texts({"a"}));
    // The message lists the dtypes in operand order, so swapping the operands in the next check
    // swaps them in the text.
    EXPECT_EQ(
        error_of([&] { generate_functor(query_core::make_binary(binary_op::equal, col("name"), integer(5)), fx.ctx); }),
        "Can't compare values of dtypes: str and int64");
    EXPECT_EQ(
        error_of([&] { generate_functor(query_core::make_binary(binary_op::equal, integer(5), col("name")), fx.ctx); }),
        "Can't compare values of dtypes: int64 and str");
    // Texts compare for equality only; an ordering fails before any row is
    // read instead of reading every row as no row.
    for (const auto op : {binary_op::less, binary_op::less_equal, binary_op::greater, binary_op::greater_equal}) {
        SCOPED_TRACE(static_cast<int>(op));
        EXPECT_EQ(error_of([&] { generate_functor(query_core::make_binary(op, col("name"), text("b")), fx.ctx); }),
                  "Dtype str is not numeric.");
    }
    // Inequality counts as an equality comparison and is allowed on texts; a differs from b, so
    // the row is true.
    EXPECT_EQ(fx.rows_true(query_core::make_binary(binary_op::not_equal, col("name"), text("b"))),
              (std::vector<bool>{true}));
}

TEST(generate_functor, like_family_and_its_refusals)
{
    fixture fx;
    fx.add(stand_in_column::make("name", nd::dtype::str), texts({"abc", "xabc", "Abc", "a_c"}));
    fx.add(stand_in_column::make("n", nd::dtype::int32), values_of<std::int32_t>({1, 2, 3, 4}));
    // The pattern must cover the whole text from its start, so xabc fails, and case counts, so Abc
    // fails.
    EXPECT_EQ(fx.rows_true(query_core::make_binary(binary_op::like, col("name"), text("ab%"))),
              (std::vector<bool>{true, false, false, false}));
    // The result is the exact complement of the one above. It is read with parameter set 2, since
    // a literal pattern serves any set.
    EXPECT_EQ(fx.rows_true(query_core::make_binary(binary_op::not_like, col("name"), text("ab%")), 2),
              (std::vector<bool>{false, true, true, true}));
    // ILIKE ignores case on both sides, so the upper-case pattern matches abc and Abc, but still
    // not xabc.
    EXPECT_EQ(fx.rows_true(query_core::make_binary(binary_op::ilike, col("name"), text("AB%"))),
              (std::vector<bool>{true, false, true, false}));
    // The underscore stands for itself here: a_c matches and abc does not.
    EXPECT_EQ(fx.rows_true(query_core::make_binary(binary_op::like, col("name"), text("a_c"))),
              (std::vector<bool>{false, false, false, true}));
    // The right side must be a literal and the left side a text column. The byte ff can't occur in
    // UTF-8, so the pattern is refused when compiled, and the message repeats it unchanged.
    const std::vector<std::pair<expr, std::string>> cases = {
        {query_core::make_binary(binary_op::like, col("name"), col("n")),
         "Like operator is applicable only on string literals."},
        {query_core::make_binary(binary_op::like, col("n"), text("x")),
         "Like operator is applicable only on textual column."},
        {query_core::make_binary(binary_op::like, col("name"), text("a\xff")),
         "Like pattern 'a\xff' is not valid: invalid UTF-8"},
    };
    for (const auto& [e, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(error_of([&] { generate_functor(e, fx.ctx); }), message);
    }
}

TEST(generate_functor, unknown_functions_are_refused_with_their_upper_case_name)
{
    fixture fx;
    fx.add(stand_in_column::make("x", nd::dtype::int32), values_of<std::int32_t>({1}));
    const expr call = query_core::make_function("FOO", query_core::expr_vector{col("x")});
    // The handler names the exact exception type, which error_of would hide. An exception of an
    // unrelated type leaves the test and fails it, and a normal return reaches ADD_FAILURE.
    try {
        generate_functor(call, fx.ctx);
        ADD_FAILURE() << "no error";
    } catch (const sqx::function_not_found& e) {
        EXPECT_STREQ(e.what(), "Function 'FOO' is not found.");
    }
}

TEST(generate_functor, context_functions_apply_to_their_arguments)
{
    fixture fx;
    fx.add(stand_in_column::make("x", nd::dtype::int32), values_of<std::int32_t>({1, 2}));
    fx.ctx.external_functions["DOUBLE"] = std::function<nd::array(const nd::array&)>(
        [](const nd::array& a) { return nd::array(static_cast<std::int64_t>(a.size() * 2)); });
    const nd::array r = fx.evaluate(query_core::make_function("DOUBLE", query_core::expr_vector{col("x")}));
    // The function was called with the column as one array of two rows, giving 2 * 2 = 4. A call
    // per row would not have seen that size.
    EXPECT_EQ(r.value<std::int64_t>(0), 4);
}

TEST(generate_functor, parameters_give_one_value_per_set)
{
    fixture fx;
    fx.add(stand_in_column::make("x", nd::dtype::int32), values_of<std::int32_t>({5, 6}));
    // Each element is one parameter set, and a parameter's number is its position within the set.
    // Parameter 0 is therefore 5 in the first set and 6 in the second.
    icm::vector<nd::array> sets;
    sets.push_back(values_of<std::int64_t>({5, 1}));
    sets.push_back(values_of<std::int64_t>({6, 2}));
    fx.ctx.parameters = nd::impl::make_dynamic_array(std::move(sets));
    const expr e = query_core::make_binary(binary_op::equal, col("x"), expr(query_core::parameter_expr{0}));
    // One compile covers both sets; the argument k picks the set when the functor runs, so x = 5
    // holds in the first row and x = 6 in the second.
    EXPECT_EQ(fx.rows_true(e, 0), (std::vector<bool>{true, false}));
    EXPECT_EQ(fx.rows_true(e, 1), (std::vector<bool>{false, true}));
    // The sets have two values each, numbered 0 and 1, so number 2 is refused when compiled.
    EXPECT_EQ(error_of([&] { generate_functor(expr(query_core::parameter_expr{2}), fx.ctx); }),
              "Please specify correct parameter value.");
}

TEST(generate_functor, static_subscripts_and_shape_checks)
{
    fixture fx;
    // The flat values form the rows {1, 2} and {3, 4}. The declared shape {2} describes one row
    // and leaves out the row count.
    fx.add(stand_in_column::make("m", nd::dtype::int32, {2}),
           nd::impl::make_vector_array_with_shape(icm::vector<std::int32_t>{1, 2, 3, 4}, icm::shape{2, 2}));
    // The subscript applies within each row, not across rows, so m[1] gives 2 and 4.
    const expr first = query_core::make_index(col("m"), query_core::expr_vector{integer(1)});
    EXPECT_EQ(fx.rows_true(query_core::make_binary(binary_op::equal, first, integer(4))),
              (std::vector<bool>{false, true}));
    const expr too_many = query_core::make_index(col("m"), query_core::expr_vector{integer(1), integer(0)});
    // A row has one dimension and two subscripts were given, which the message reports as 1 < 2.
    EXPECT_EQ(error_of([&] { generate_functor(too_many, fx.ctx); }),
              "Can't slice array more than actual dimensions. 1 < 2");
    const auto between = [](expr x) {
        return query_core::make_ternary(query_core::ternary_op::between, std::move(x), integer(1), integer(2));
    };
    // The subscript leaves one value per row: 2 lies between 1 and 2, and 4 does not. The
    // unsubscripted column below has two values per row and is refused.
    EXPECT_EQ(fx.rows_true(between(first)), (std::vector<bool>{true, false}));
    EXPECT_EQ(error_of([&] { generate_functor(between(col("m")), fx.ctx); }),
              "Non-scalar tensor 'm' can't be compared to scalar value.");
}

} // namespace

namespace {

TEST(generate_functor, dynamic_subscripts_gather_per_row)
{
    fixture fx;
    fx.add(stand_in_column::make("x", nd::dtype::int32, {3}),
           nd::impl::make_vector_array_with_shape(icm::vector<std::int32_t>{10, 11, 12, 20, 21, 22}, icm::shape{2, 3}));
    fx.add(stand_in_column::make("idx", nd::dtype::int32, {2}),
           nd::impl::make_vector_array_with_shape(icm::vector<std::int32_t>{2, 0, 1, 1}, icm::shape{2, 2}));
    // Each row of idx picks from the same row of x: {2, 0} on {10, 11, 12} gives 12, 10, and {1,
    // 1} on {20, 21, 22} gives 21 twice. Indices may repeat and need no order.
    const nd::array r = fx.evaluate(query_core::make_dynamic_index(col("x"), col("idx")));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].value<std::int32_t>(0), 12);
    EXPECT_EQ(r[0].value<std::int32_t>(1), 10);
    EXPECT_EQ(r[1].value<std::int32_t>(1), 21);

    fixture flat;
    flat.add(stand_in_column::make("x", nd::dtype::int32, {3}),
             nd::impl::make_vector_array_with_shape(icm::vector<std::int32_t>{1, 2, 3, 4, 5, 6}, icm::shape{2, 3}));
    // This column has one plain number per row, whereas the gather needs an array of indices in
    // each row.
    flat.add(stand_in_column::make("i", nd::dtype::int32), values_of<std::int32_t>({0, 1}));
    EXPECT_EQ(error_of([&] { flat.evaluate(query_core::make_dynamic_index(col("x"), col("i"))); }),
              "Indexes should be 1D array.");
}

TEST(order_keys, rows_of_several_values_are_refused)
{
    fixture fx;
    icm::vector<nd::array> rows;
    // The first row would do as a key, as it has one value; the second has two and can't become a
    // scalar.
    rows.push_back(values_of<std::int32_t>({1}));
    rows.push_back(values_of<std::int32_t>({1, 2}));
    fx.add(stand_in_column::make("x", nd::dtype::int32, {2}), nd::impl::make_dynamic_array(std::move(rows)));
    // Building the key functor succeeds despite the shape {2}, because the number of values is
    // checked when the rows are read.
    const auto key = query_core::meta_to_order(generate_functor(col("x"), fx.ctx));
    const auto range = morvenic_core::sample_range::slice(fx.batch, 0, 2);
    // The alternative is picked by its position in the variant, so this line depends on the order
    // of the key types there. The same holds for the text key below.
    EXPECT_EQ(error_of([&] { (void)std::get<5>(key)(range, {}, 0); }),
              "Can't convert array to scalar in ORDER/SAMPLE/GROUP expressions.");

    fixture text;
    text.add(stand_in_column::make("s", nd::dtype::str), texts({"b", "a"}));
    const auto text_key = query_core::meta_to_order(generate_functor(col("s"), text.ctx));
    const auto keys = std::get<2>(text_key)(morvenic_core::sample_range::slice(text.batch, 0, 2), {}, 0);
    // The keys come back in row order, b before a; producing keys does not sort them.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), (std::vector<std::string>{"b", "a"}));
}

} // namespace

namespace {

// Items may differ in dtype and length. Used once it makes a list of parameter sets; used twice,
// the inner call makes the parameters of one set and the outer call the sets.
nd::array dynamic_of(std::vector<nd::array> items)
{
    return nd::impl::make_dynamic_array(icm::vector<nd::array>(items.begin(), items.end()));
}

TEST(generate_functor, parameter_lists_of_in_and_like_give_one_entry_per_set)
{
    fixture fx;
    fx.add(stand_in_column::make("x", nd::dtype::int32), values_of<std::int32_t>({1, 2, 3}));
    fx.add(stand_in_column::make("name", nd::dtype::str), texts({"xa", "ya", "za"}));
    // Three parameter sets, each holding one list parameter.
    fx.ctx.parameters =
        dynamic_of({dynamic_of({values_of<std::int64_t>({1, 3})}), dynamic_of({values_of<std::int64_t>({2})}),
                    dynamic_of({values_of<std::int64_t>({300})})});
    // The list contains a single parameter whose value is itself a list, and the values of that
    // list become the items to compare with.
    const expr in = query_core::make_binary(binary_op::in, col("x"), list({expr(query_core::parameter_expr{0})}));
    // Set 0 holds {1, 3}, set 1 holds {2} and set 2 holds {300}, so the same functor answers with
    // other rows for each k.
    EXPECT_EQ(fx.rows_true(in, 0), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(fx.rows_true(in, 1), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(fx.rows_true(in, 2), (std::vector<bool>{false, false, false}));

    // One level of nesting is enough here, because the parameter is a single pattern and not a
    // list.
    fx.ctx.parameters = dynamic_of({texts({"x%"}), texts({"y%"})});
    const expr like = query_core::make_binary(binary_op::like, col("name"), expr(query_core::parameter_expr{0}));
    EXPECT_EQ(fx.rows_true(like, 0), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(fx.rows_true(like, 1), (std::vector<bool>{false, true, false}));

    fx.ctx.parameters = dynamic_of({texts({"x%"}), values_of<std::int64_t>({5})});
    // The first set holds a valid pattern and the second a number. Compilation still fails, so the
    // sets are checked up front rather than when one is chosen.
    EXPECT_EQ(error_of([&] { generate_functor(like, fx.ctx); }),
              "Like operator requires string literal as input parameter.");
}

} // namespace

namespace {

TEST(check_scalar_comparison, subscripted_between_operands)
{
    struct row {
        std::string name;
        // The largest and smallest shape a row may have. Where they differ, the real shape is
        // known only when rows are read.
        icm::shape max, min;
        std::vector<std::int64_t> subscripts;
        std::string error;
    };
    // One subscript reduces a row of shape (3) to a scalar, and a second has no dimension left to
    // act on. Without subscripts the smallest shape decides: a column with minimum (2) can't hold
    // a single value and is refused, while minimum (1) leaves that possible and compiles. An empty
    // shape is already a scalar.
    const std::vector<row> cases = {
        {"x[0] on (3)", {3}, {3}, {0}, ""},
        {"x[0, 0] on (3)", {3}, {3}, {0, 0}, "Tensor 'x' with max shape (3) can't be subscripted 2 times."},
        {"x on (3) min (2)", {3}, {2}, {}, "Non-scalar tensor 'x' can't be compared to scalar value."},
        {"x on (3) min (1)", {3}, {1}, {}, ""},
        {"x on ()", {}, {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture fx;
        fx.add(stand_in_column::make("x", nd::dtype::int32, c.max, morvenic_core::htype::generic, c.min),
               values_of<std::int32_t>({1}));
        query_core::expr_vector indices;
        for (auto s : c.subscripts) {
            indices.push_back(integer(s));
        }
        // With no subscripts the bare column is used, so that case doesn't go through an index
        // node at all.
        const expr operand = indices.empty() ? col("x") : query_core::make_index(col("x"), indices);
        const expr e = query_core::make_ternary(query_core::ternary_op::between, operand, integer(1), integer(2));
        const std::string got = error_of([&] { generate_functor(e, fx.ctx); });
        // An empty error in the table means that the expression compiles.
        EXPECT_EQ(got, c.error.empty() ? "no error" : c.error);
    }
}

TEST(generate_functor, static_subscript_types)
{
    fixture fx;
    // The single stored value doesn't fill the declared shape {10}, which is enough because this
    // test looks at compiled types and evaluates nothing.
    fx.add(stand_in_column::make("v", nd::dtype::int32, {10}), values_of<std::int32_t>({1}));
    fx.add(stand_in_column::make("meta", nd::dtype::object, {}, morvenic_core::htype::json),
           values_of<std::int32_t>({1}));
    const auto one = generate_functor(query_core::make_index(col("v"), query_core::expr_vector{integer(1)}), fx.ctx);
    // An integer subscript removes the dimension, leaving the empty shape of a scalar.
    EXPECT_TRUE(one.type().shape().empty());
    const auto range =
        generate_functor(query_core::make_index(
                             col("v"), query_core::expr_vector{query_core::make_slice(integer(2), integer(5), expr())}),
                         fx.ctx);
    // The slice from 2 to 5 excludes its end and has an empty step, so it keeps the dimension with
    // 5 - 2 = 3 elements.
    EXPECT_EQ(range.type().shape(), icm::shape({3}));
    const auto json = generate_functor(
        query_core::make_index(query_core::make_key(col("meta"), "a"), query_core::expr_vector{integer(0)}), fx.ctx);
    // A key followed by a subscript stays json, since the compiled type of a value inside a json
    // document is not narrowed.
    EXPECT_EQ(json.htype(), morvenic_core::htype::json);
    // The order of the operands matters: v subscripted by meta compiles, and meta subscripted by v
    // is refused below.
    EXPECT_EQ(error_of([&] { generate_functor(query_core::make_dynamic_index(col("v"), col("meta")), fx.ctx); }),
              "no error");
    EXPECT_EQ(error_of([&] { generate_functor(query_core::make_dynamic_index(col("meta"), col("v")), fx.ctx); }),
              "Can't use json as array index.");
}

} // namespace
