/*
 * Compiles small query expressions with generate_functor and compares the rows, dtypes and error
 * messages that come out for the built-in functions and for functions added to the global
 * registry. Helpers build the expression tree. A fixture holds the columns twice, as the context
 * that names are resolved against and as batch data, then evaluates the tree over its rows.
 * Refusals are compared as message text, because they may come while compiling, while evaluating
 * or when a row is read. The registry is one shared instance, so the tests that add a name also
 * remove it. The threaded tests hold their workers on a flag so that they overlap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "icm/json_wrapper/const_json.hpp"
#include "morvenic_core/sample_range.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"
#include "query_core/expr.hpp"
#include "sqx/compile/compile_errors.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/functions/functions_registries.hpp"
#include "sqx/stand_in_column.hpp"

namespace {

using query_core::binary_op;
using query_core::expr;
using sqx::impl::parsing_helpers::generate_functor;
using sqx_test::stand_in_column;

expr col(const std::string& name)
{
    return expr(query_core::column_expr{name, ""});
}
expr integer(std::int64_t v)
{
    return expr(v);
}
expr real(double v)
{
    return expr(v);
}
expr text(const std::string& v)
{
    return expr(v);
}
// Passes the arguments as a plain list. Functions such as SUM_WEIGHT refuse this form and need the
// one built by pairs.
expr call(const std::string& name, std::vector<expr> args)
{
    return query_core::make_function(name, query_core::expr_vector(args.begin(), args.end()));
}
// Passes the arguments as condition and weight pairs, the other form a function expression can
// carry; AVG, for one, refuses it.
expr pairs(const std::string& name, std::vector<std::pair<expr, expr>> args)
{
    return query_core::make_function(name, query_core::expr_pair_vector(args.begin(), args.end()));
}
expr greater(const std::string& column, std::int64_t v)
{
    return query_core::make_binary(binary_op::greater, col(column), integer(v));
}

// Splits a flat list into equal rows: four values with rows = 2 give the shape {2, 2}. The
// division is an integer one, so rows must not be 0 and has to divide the number of values
// exactly.
template <typename T>
nd::array rows_of(std::vector<T> flat, std::int64_t rows)
{
    const auto per = static_cast<std::int64_t>(flat.size()) / rows;
    return nd::impl::make_vector_array_with_shape(icm::vector<T>(flat.begin(), flat.end()), icm::shape{rows, per});
}

// Without an explicit shape the elements themselves are the rows, so four values make a column of
// four scalar rows.
template <typename T>
nd::array values(std::vector<T> v)
{
    return nd::impl::make_vector_array(icm::vector<T>(v.begin(), v.end()));
}

// Columns with one batch of rows each; every column of a fixture has the
// same row count.
struct fixture {
    // Columns are described here for compilation, while their data sits in batch; add fills both
    // in the same order.
    sqx::parsing_context ctx;
    morvenic_core::batch batch;
    // Row count of the column added last, and the end of the slice that eval reads. Code that
    // replaces batch data directly has to set it by hand.
    std::int64_t rows = 0;

    // The size is taken before data is moved away, and the name is read before column is moved
    // into the context. Pushing to the context first would leave a null pointer to ask for the
    // name.
    fixture& add(std::shared_ptr<heimdall::column_view> column, nd::array data)
    {
        rows = static_cast<std::int64_t>(data.size());
        batch.columns.push_back({column->name(), std::move(data)});
        ctx.columns.push_back(std::move(column));
        return *this;
    }
    // Compiles the expression afresh on each call, so nothing a functor keeps carries over to the
    // next call. Tests that depend on kept state hold on to one functor instead.
    nd::array eval(const expr& e)
    {
        return generate_functor(e, ctx)(morvenic_core::sample_range::slice(batch, 0, rows), {}, 0);
    }
    // Gives the message of the exception that compiling, evaluating or reading raises, or a fixed
    // text when there is none, so that a missing refusal shows up as a failed comparison.
    std::string error_of(const expr& e)
    {
        try {
            const nd::array r = eval(e);
            // A result may compute its rows on access, so evaluating without touching them could
            // miss a refusal.
            for (std::uint64_t i = 0; i < r.size(); ++i) {
                (void)r[i];
            }
        } catch (const std::exception& x) {
            return x.what();
        }
        return "no error";
    }
};

// Four scalar rows per column. The values make a > 1 true for rows 1 and 2 and b > 5 true for rows
// 0 and 2, so that row 2 meets both conditions and row 3 neither.
fixture int_columns()
{
    fixture fx;
    fx.add(stand_in_column::make("a", nd::dtype::int32), values<std::int32_t>({0, 2, 3, 1}));
    fx.add(stand_in_column::make("b", nd::dtype::int32), values<std::int32_t>({9, 1, 7, 0}));
    return fx;
}

TEST(builtin_functions, names_resolve_whatever_their_case_and_arity_is_checked)
{
    fixture fx = int_columns();
    for (const char* name : {"sum", "Sum", "SUM", "sUm"}) {
        SCOPED_TRACE(name);
        const nd::array r = fx.eval(call(name, {col("a")}));
        ASSERT_EQ(r.size(), 4u);
        // A scalar row sums to itself, so row 2 of a stays 3.
        EXPECT_EQ(r[2].value<std::int32_t>(0), 3);
    }
    // Functions without arguments have no column to take a length from, yet must give one row for
    // each of the four rows in the slice.
    EXPECT_EQ(fx.eval(call("random", {})).size(), 4u);
    EXPECT_EQ(fx.eval(call("Row_Number", {})).size(), 4u);
    EXPECT_EQ(fx.eval(call("all", {col("a")})).size(), 4u);
    EXPECT_EQ(fx.eval(call("ANY", {col("a"), integer(0)})).size(), 4u);

    // The messages show names in upper case however the call spelled them: avg is reported as AVG
    // and nope as NOPE.
    const std::vector<std::pair<expr, std::string>> refusals = {
        {call("avg", {col("a"), col("b")}), "Function 'AVG' requires 1 arguments, but 2 is provided."},
        {call("RANDOM", {col("a")}), "Function 'RANDOM' requires 0 arguments, but 1 is provided."},
        {call("cosine_similarity", {col("a")}),
         "Function 'COSINE_SIMILARITY' requires 2 arguments, but 1 is provided."},
        {call("nope", {col("a")}), "Function 'NOPE' is not found."},
        {call("bm25_similarity", {text("a"), text("b")}),
         "Invalid arguments for BM25_SIMILARITY. No column name found in BM25_SIMILARITY arguments."},
        {call("BM25_SIMILARITY", {col("a"), col("b"), text("q")}),
         "Invalid arguments for BM25_SIMILARITY. Expected 1 column name, got: 2"},
        {call("BM25_SIMILARITY", {col("a"), text("q")}), "BM25_SIMILARITY cannot be used without index."},
        {call("ALL", {}), "vector"},
        {pairs("AVG", {{col("a"), integer(1)}}), "Function AVG has argument pairs, instead of a list of arguments"},
        {call("KEYS", {col("a")}), "Function \"KEYS\" can be called only on json value."},
    };
    for (const auto& [e, message] : refusals) {
        SCOPED_TRACE(message);
        // Searching for a part of the message lets an entry give just a fragment, as ALL without
        // arguments does.
        EXPECT_NE(fx.error_of(e).find(message), std::string::npos) << fx.error_of(e);
    }
    // ALL and ANY take a value and an optional axis, so their argument count is a maximum and not
    // an exact number.
    const std::string three = fx.error_of(call("ALL", {col("a"), integer(0), integer(1)}));
    EXPECT_NE(three.find("requires maximum 2 arguments, got: 3"), std::string::npos) << three;
}

TEST(builtin_functions, registered_functions_are_found_in_any_case_and_count_checked)
{
    fixture fx = int_columns();
    auto& registry = sqx::impl::global_functions_registry::instance();
    // The registered function refers to this local while the registry outlives the test, so the
    // name has to be removed before the counter goes out of scope.
    std::atomic<int> calls{0};
    // Registered in mixed case, called below in lower and upper case: the three spellings have to
    // reach the same entry. The 1 is the argument count that calls are checked against.
    registry.add("qf_Twice",
                 sqx::impl::user_function{1, std::function<nd::array(const nd::array&)>([&calls](const nd::array& row) {
                                              ++calls;
                                              return nd::array(row.value<std::int32_t>(0) * 2);
                                          })});
    const nd::array r = fx.eval(call("qf_twice", {col("a")}));
    // Every row once when the batch is evaluated; reads of the rows, also
    // repeated ones, call nothing more.
    EXPECT_EQ(calls.load(), 4);
    ASSERT_EQ(r.size(), 4u);
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::int32_t> got;
        for (std::uint64_t i = 0; i < r.size(); ++i) {
            got.push_back(r[i].value<std::int32_t>(0));
        }
        // Doubles of a, whose rows are 0, 2, 3 and 1.
        EXPECT_EQ(got, (std::vector<std::int32_t>{0, 4, 6, 2}));
    }
    EXPECT_EQ(calls.load(), 4);
    EXPECT_EQ(fx.error_of(call("QF_TWICE", {col("a"), col("b")})), "Function \"QF_TWICE\" requires 1arguments.");
    // Removal ignores case as well: the entry was added as qf_Twice. After it, a call is refused
    // like one to a name that was not registered.
    registry.remove("qf_twice");
    EXPECT_EQ(fx.error_of(call("QF_TWICE", {col("a")})), "Function 'QF_TWICE' is not found.");
    try {
        registry.remove("Qf_Twice");
        FAIL() << "a second removal must fail";
    } catch (const sqx::exception& e) {
        EXPECT_STREQ(e.what(), "The function with name 'QF_TWICE' does not exist.");
    }
}

// Reads row `i` of a batch result as a double whatever its dtype.
double number(const nd::array& r, std::uint64_t i)
{
    return r[i].value<double>(0);
}

// Copies the raw bytes of a string element. The length comes from the byte count, so no terminator
// is needed.
std::string text_of(const nd::array& a)
{
    const auto bytes = a.data();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(builtin_functions, values_of_reductions_norms_and_similarities)
{
    fixture fx;
    // Row 0 adds up to 200 + 55 = 255, the largest uint8, so SUM can keep the column's dtype here
    // without wrapping.
    fx.add(stand_in_column::make("u8", nd::dtype::uint8, {2}), rows_of<std::uint8_t>({200, 55, 1, 2}, 2));
    fx.add(stand_in_column::make("i32", nd::dtype::int32, {2}), rows_of<std::int32_t>({1, 2, 3, -7}, 2));
    // The second row is all zeros, which makes its norm 0. Its cosine similarity is expected to be
    // 0 too, not the NaN that a plain division by that norm would give.
    fx.add(stand_in_column::make("f", nd::dtype::float32, {2}), rows_of<float>({3, 4, 0, 0}, 2));
    fx.add(stand_in_column::make("g", nd::dtype::float32, {2}), rows_of<float>({0, 1, 1, 0}, 2));
    fx.add(stand_in_column::make("flags", nd::dtype::boolean, {2}), rows_of<bool>({false, true, false, false}, 2));

    // Expected values are doubles so that one table can serve results of different dtypes; number
    // converts each row on reading, while the dtype is compared separately.
    struct row {
        expr e;
        nd::dtype result;
        std::vector<double> expected;
    };
    // Each list has one value per row. For i32 the rows are [1 2] and [3 -7]: AVG gives 1.5 and -4
    // / 2 = -2, PROD 2 and -21, L1_NORM 3 and 3 + 7 = 10, LINF_NORM 2 and 7. For f and g, row 0
    // has the dot product 3 * 0 + 4 * 1 = 4 and the cosine 4 / (5 * 1) = 0.8.
    const std::vector<row> cases = {
        {call("SUM", {col("u8")}), nd::dtype::uint8, {255, 3}},
        {call("SUM", {col("flags")}), nd::dtype::boolean, {1, 0}},
        {call("AVG", {col("i32")}), nd::dtype::float64, {1.5, -2}},
        {call("AMIN", {col("i32")}), nd::dtype::int32, {1, -7}},
        {call("AMAX", {col("i32")}), nd::dtype::int32, {2, 3}},
        {call("PROD", {col("i32")}), nd::dtype::int32, {2, -21}},
        {call("L2_NORM", {col("f")}), nd::dtype::float32, {5, 0}},
        {call("L1_NORM", {col("i32")}), nd::dtype::float32, {3, 10}},
        {call("LINF_NORM", {col("i32")}), nd::dtype::float32, {2, 7}},
        {call("COSINE_SIMILARITY", {col("f"), col("g")}), nd::dtype::float32, {0.8, 0}},
        {call("MMR_SIMILARITY", {col("f"), col("g")}), nd::dtype::float32, {0.8, 0}},
        {call("DOT", {col("f"), col("g")}), nd::dtype::float32, {4, 0}},
        {call("ALL_STRICT", {col("i32")}), nd::dtype::boolean, {1, 1}},
        {call("ALL", {col("flags")}), nd::dtype::boolean, {0, 0}},
        {call("ANY", {col("flags")}), nd::dtype::boolean, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(query_core::function_arguments(c.e.get<query_core::function_expr>()).size());
        SCOPED_TRACE(c.e.get<query_core::function_expr>().name);
        const nd::array r = fx.eval(c.e);
        ASSERT_EQ(r.size(), c.expected.size());
        EXPECT_EQ(r.dtype(), c.result);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            // The tolerance is needed because 0.8 has no exact float32 form and differs slightly
            // from the double once it is widened.
            EXPECT_NEAR(number(r, i), c.expected[i], 1e-6) << "row " << i;
        }
    }
    // The functions whose rows are not in their argument's dtype declare the
    // dtype of their rows: an ORDER BY or GROUP BY key chosen by an integer
    // declared dtype would cut the fractions off.
    EXPECT_EQ(generate_functor(call("AVG", {col("i32")}), fx.ctx).dtype(), nd::dtype::float64);
    EXPECT_EQ(generate_functor(call("L2_NORM", {col("i32")}), fx.ctx).dtype(), nd::dtype::float32);
    EXPECT_EQ(generate_functor(call("SQRT", {col("i32")}), fx.ctx).dtype(), nd::dtype::float32);
    // Two int32 arguments declare float64, whereas the float32 columns in the table above gave
    // float32 rows.
    EXPECT_EQ(generate_functor(call("COSINE_SIMILARITY", {col("i32"), col("i32")}), fx.ctx).dtype(),
              nd::dtype::float64);
    EXPECT_EQ(generate_functor(call("SUM", {col("i32")}), fx.ctx).dtype(), nd::dtype::int32);
    // The binary builders declare the promotion of the two dtypes.
    EXPECT_EQ(generate_functor(call("DOT", {col("u8"), col("f")}), fx.ctx).dtype(), nd::dtype::float32);

    // SQRT keeps the row's shape; flat element k of the batch is element
    // k mod 2 of row k / 2, not element 0 of row k.
    const nd::array roots = fx.eval(call("SQRT", {col("f")}));
    EXPECT_EQ(roots.dtype(), nd::dtype::float32);
    // The batch lies flat as 3 4 0 0. Element 1 is the root of 4, the second value of row 0, and
    // element 2 is the root of 0, where row 1 begins.
    EXPECT_FLOAT_EQ(roots.value<float>(1), 2.0F);
    EXPECT_FLOAT_EQ(roots.value<float>(2), 0.0F);
    const nd::array absolute = fx.eval(call("ABS", {col("i32")}));
    const std::vector<std::int32_t> flat = {absolute.value<std::int32_t>(0), absolute.value<std::int32_t>(1),
                                            absolute.value<std::int32_t>(2), absolute.value<std::int32_t>(3)};
    EXPECT_EQ(flat, (std::vector<std::int32_t>{1, 2, 3, 7}));
}

// Each column holds a single row, so one read is enough to bring out the refusal of a pair.
TEST(builtin_functions, refusals_of_similarity_rows_surface_when_read)
{
    fixture fx;
    fx.add(stand_in_column::make("three", nd::dtype::uint8, {3}), rows_of<std::uint8_t>({1, 2, 3}, 1));
    fx.add(stand_in_column::make("four", nd::dtype::uint8, {4}), rows_of<std::uint8_t>({1, 2, 3, 4}, 1));
    fx.add(stand_in_column::make("two", nd::dtype::uint8, {2}), rows_of<std::uint8_t>({0xff, 0}, 1));
    // For MAXSIM, m has two dimensions but an integer dtype, and v has a float dtype but one
    // dimension. Each breaks one rule, so each reaches its own message.
    fx.add(stand_in_column::make("m", nd::dtype::int32, {2, 2}),
           nd::impl::make_vector_array_with_shape(icm::vector<std::int32_t>{1, 0, 0, 1}, icm::shape{1, 2, 2}));
    fx.add(stand_in_column::make("v", nd::dtype::float32, {2}), rows_of<float>({1, 0}, 1));

    // Three bytes against four are refused, while two against four, further down, are compared
    // chunk by chunk.
    EXPECT_EQ(fx.error_of(call("HAMMING_DISTANCE", {col("three"), col("four")})),
              "Invalid Operation: Hamming distance requires arrays of the same size");
    EXPECT_NE(fx.error_of(call("MAXSIM", {col("m"), col("m")})).find("maxsim requires float16 or float32 arrays"),
              std::string::npos);
    EXPECT_NE(fx.error_of(call("MAXSIM", {col("v"), col("v")})).find("maxsim requires 2D arrays"), std::string::npos);
    // 2 bytes against 4: one uint16 count per 2-byte chunk of the longer.
    const nd::array h = fx.eval(call("HAMMING_DISTANCE", {col("two"), col("four")}));
    ASSERT_EQ(h.size(), 1u);
    const nd::array counts = h[0];
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts.dtype(), nd::dtype::uint16);
    EXPECT_EQ(counts.value<std::uint16_t>(0), 8); // ff00 ^ 0102 = fe02: 7 + 1 bits
    EXPECT_EQ(counts.value<std::uint16_t>(1), 7); // ff00 ^ 0304 = fc04: 6 + 1 bits
}

TEST(builtin_functions, weighted_conditions_sum_and_keep_the_largest)
{
    fixture fx = int_columns(); // a = 0 2 3 1, b = 9 1 7 0
    struct row {
        expr e;
        std::vector<float> expected;
    };
    // Row 2 meets both conditions, so SUM_WEIGHT gives 0.5 + 2 = 2.5 and MAX_WEIGHT the larger
    // weight, 2. Row 3 meets none and gets 0. That 0 also takes part in the maximum: a weight of
    // -1 leaves MAX_WEIGHT at 0, whereas a sum does go down to -2. A bare column works as a
    // condition too, with nonzero meaning true, so the rows 2, 3 and 1 of a each add 3 whatever
    // their size.
    const std::vector<row> cases = {
        {pairs("SUM_WEIGHT", {{greater("a", 1), real(0.5)}, {greater("b", 5), integer(2)}}), {2, 0.5F, 2.5F, 0}},
        {pairs("MAX_WEIGHT", {{greater("a", 1), real(0.5)}, {greater("b", 5), integer(2)}}), {2, 0.5F, 2, 0}},
        {pairs("MAX_WEIGHT", {{greater("a", 1), integer(-1)}}), {0, 0, 0, 0}},
        {pairs("sum_weight", {{greater("a", 1), query_core::make_unary(query_core::unary_op::negate, integer(2))}}),
         {0, -2, -2, 0}},
        {pairs("SUM_WEIGHT", {{col("a"), integer(3)}}), {0, 3, 3, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.e.get<query_core::function_expr>().name);
        const nd::array r = fx.eval(c.e);
        // The rows are float32 even where all weights are integers.
        EXPECT_EQ(r.dtype(), nd::dtype::float32);
        ASSERT_EQ(r.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_FLOAT_EQ(r[i].value<float>(0), c.expected[i]) << "row " << i;
        }
    }
    // A weight has to be a numeric constant known when compiling: a string and a column are both
    // refused, each with its own message.
    const std::vector<std::pair<expr, std::string>> refusals = {
        {call("SUM_WEIGHT", {greater("a", 1), integer(2)}),
         "Function SUM_WEIGHT has a list of arguments, instead of argument pairs"},
        {pairs("SUM_WEIGHT", {{greater("a", 1), text("x")}}), "Can't convert string to number."},
        {pairs("MAX_WEIGHT", {{greater("a", 1), col("b")}}), "Tensor should be on the left side of the expression"},
    };
    for (const auto& [e, message] : refusals) {
        SCOPED_TRACE(message);
        EXPECT_EQ(fx.error_of(e), message);
    }
}

TEST(builtin_functions, keys_row_number_and_nonzero)
{
    fixture fx;
    icm::vector<nd::dict> dicts;
    for (const char* d : {R"({"a": 1, "b": 2})", R"({})", R"({"z": [1]})"}) {
        dicts.push_back(nd::dict(icm::const_json::parse(d)));
    }
    fx.add(stand_in_column::make("meta", nd::dtype::object, {}, morvenic_core::htype::json),
           nd::impl::make_vector_array(std::move(dicts)));
    // Rows [0 3 0 5], all zeros and all sevens: some, none and all of the elements are nonzero, so
    // the rows of the result differ in length.
    fx.add(stand_in_column::make("x", nd::dtype::int32, {4}),
           rows_of<std::int32_t>({0, 3, 0, 5, 0, 0, 0, 0, 7, 7, 7, 7}, 3));

    // The dtype and htype are read from the compiled functor, before any batch is evaluated.
    const auto keys = generate_functor(call("keys", {col("meta")}), fx.ctx);
    EXPECT_EQ(keys.dtype(), nd::dtype::str);
    EXPECT_EQ(keys.htype(), morvenic_core::htype::text);
    const nd::array k = fx.eval(call("KEYS", {col("meta")}));
    ASSERT_EQ(k.size(), 3u);
    ASSERT_EQ(k[0].size(), 2u);
    EXPECT_EQ(text_of(k[0][0]), "a");
    EXPECT_EQ(text_of(k[0][1]), "b");
    // An empty object still has its row, with no elements in it, so the row count matches the
    // input.
    EXPECT_EQ(k[1].size(), 0u);
    EXPECT_EQ(text_of(k[2][0]), "z");

    const nd::array nz = fx.eval(call("NONZERO", {col("x")}));
    ASSERT_EQ(nz.size(), 3u);
    ASSERT_EQ(nz[0].size(), 2u);
    // The rows hold int64 positions and not the values found there: 3 and 5 sit at positions 1 and
    // 3.
    EXPECT_EQ(nz[0].value<std::int64_t>(0), 1);
    EXPECT_EQ(nz[0].value<std::int64_t>(1), 3);
    EXPECT_EQ(nz[1].size(), 0u);
    EXPECT_EQ(nz[2].size(), 4u);

    // Row numbers count from the start of the batch, so a row's number is the offset plus its
    // index within the batch.
    fx.batch.offset = 100;
    const auto numbers = generate_functor(call("ROW_NUMBER", {}), fx.ctx);
    // An index list in place of a slice: rows 2 and 0, in that order, must give 100 + 2 = 102 and
    // then 100. Numbering by position in the selection would give 100 and 101.
    morvenic_core::sample_range picked{&fx.batch, icm::index_mapping_t<long>::list(icm::vector<long>{2, 0})};
    const nd::array r = numbers(picked, {}, 0);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].value<std::int64_t>(0), 102);
    EXPECT_EQ(r[1].value<std::int64_t>(0), 100);
}

// Collects the first element of each row, which must be readable as int32, so that whole results
// can be compared at once.
std::vector<std::int32_t> ints(const nd::array& r)
{
    std::vector<std::int32_t> out;
    for (std::uint64_t i = 0; i < r.size(); ++i) {
        out.push_back(r[i].value<std::int32_t>(0));
    }
    return out;
}

TEST(builtin_functions, random_keeps_a_rows_value_within_its_batch_only)
{
    fixture fx = int_columns();
    // The data is replaced directly, without add, so rows is set to 5 by hand afterwards.
    fx.batch.columns[0].data = values<std::int32_t>({0, 1, 2, 3, 4});
    fx.batch.columns[1].data = values<std::int32_t>({0, 1, 2, 3, 4});
    fx.rows = 5;
    // One functor is kept for the evaluations below, because the values it has drawn belong to it;
    // fx.eval would compile a new one each time.
    const auto random = generate_functor(call("RANDOM", {}), fx.ctx);
    const auto first = ints(random(morvenic_core::sample_range::slice(fx.batch, 0, 5), {}, 0));
    ASSERT_EQ(first.size(), 5u);
    for (const auto v : first) {
        EXPECT_GE(v, 0);
    }
    morvenic_core::sample_range picked{&fx.batch, icm::index_mapping_t<long>::list(icm::vector<long>{3, 1})};
    // The same functor reads the same batch through another selection. Rows 3 and 1 must show what
    // they showed in the full slice, so a value goes with the row and not with its place in the
    // result.
    EXPECT_EQ(ints(random(picked, {}, 0)), (std::vector<std::int32_t>{first[3], first[1]}));

    // Another batch, longer than the first: its own values, read in bounds.
    morvenic_core::batch other = fx.batch;
    // The second batch begins at offset 5, right behind the five rows of the first. With eight
    // rows, reusing the first batch's five values would read past their end.
    other.offset = 5;
    other.columns[0].data = values<std::int32_t>({0, 1, 2, 3, 4, 5, 6, 7});
    const auto longer = ints(random(morvenic_core::sample_range::slice(other, 0, 8), {}, 0));
    EXPECT_EQ(longer.size(), 8u);

    // A copy draws its own values.
    const auto copy = random;
    // The copy evaluates the very batch the original has already seen, so equal results would mean
    // that the two share their drawn values.
    const auto copied = ints(copy(morvenic_core::sample_range::slice(fx.batch, 0, 5), {}, 0));
    EXPECT_NE(copied, first);
}

TEST(builtin_functions, random_is_evaluated_from_several_threads_on_several_batches)
{
    fixture fx = int_columns();
    const auto random = generate_functor(call("RANDOM", {}), fx.ctx);
    std::vector<morvenic_core::batch> batches(4, fx.batch);
    for (std::size_t i = 0; i < batches.size(); ++i) {
        // Offsets 0, 4, 8 and 12 give the four batches of four rows separate row ranges.
        batches[i].offset = static_cast<std::int64_t>(i) * 4;
    }
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
        // The index t is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because the threads are joined before those locals
        // end.
        threads.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int round = 0; round < 200; ++round) {
                // In a given round the four threads pick four different batches, and each moves on
                // to the next one every round: thread 1 takes 1, 2, 3, 0 and so on. The shared
                // functor thus has to switch between batches all the time.
                const auto& b = batches[(t + static_cast<std::size_t>(round)) % batches.size()];
                const auto r = random(morvenic_core::sample_range::slice(b, 0, 4), {}, 0);
                // Random values cannot be predicted here, so the check is that each result has the
                // four rows of its own slice.
                if (r.size() != 4u) {
                    ++failures;
                }
            }
        });
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// One thread adds and removes a name while three others compile calls to it. A compilation may
// find the name or not, but must not end in any other way.
TEST(builtin_functions, registry_changes_race_with_compilation)
{
    fixture fx = int_columns();
    auto& registry = sqx::impl::global_functions_registry::instance();
    const auto identity = std::function<nd::array(const nd::array&)>([](const nd::array& row) { return row; });
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<int> refused_wrongly{0};
    std::thread writer([&] {
        while (!go.load()) {
            std::this_thread::yield();
        }
        // Even rounds use add. Odd rounds use insert, which must succeed on the free name and then
        // refuse the same name in upper case. Both leave a single entry, which the removal at the
        // end of the round clears, so the next round starts with the name free.
        for (int i = 0; i < 300; ++i) {
            // Registration from Python inserts; a name it finds taken stays.
            if (i % 2 == 0) {
                registry.add("QF_RACE", sqx::impl::user_function{1, identity});
            } else if (!registry.insert("qf_race", sqx::impl::user_function{1, identity}) ||
                       registry.insert("QF_RACE", sqx::impl::user_function{1, identity})) {
                ++refused_wrongly;
            }
            registry.remove("qf_race");
        }
        stop = true;
    });
    std::vector<std::thread> compilers;
    std::atomic<int> unexpected{0};
    for (int t = 0; t < 3; ++t) {
        compilers.emplace_back([&] {
            // Each thread compiles against its own copy of the context, which leaves the registry
            // as the state under contention.
            sqx::parsing_context ctx = fx.ctx;
            while (!go.load()) {
                std::this_thread::yield();
            }
            // The compilers run until the writer has finished its 300 rounds and sets stop.
            while (!stop.load()) {
                try {
                    (void)generate_functor(call("qf_race", {col("a")}), ctx);
                } catch (const sqx::function_not_found&) {
                } catch (...) {
                    ++unexpected;
                }
            }
        });
    }
    go = true;
    writer.join();
    for (auto& t : compilers) {
        t.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(refused_wrongly.load(), 0);
}

} // namespace

namespace {

// Collects one truth value per row, taken from the row's first element.
std::vector<bool> truths(const nd::array& r)
{
    std::vector<bool> out;
    for (std::uint64_t i = 0; i < r.size(); ++i) {
        out.push_back(r[i].value<bool>(0));
    }
    return out;
}

TEST(builtin_functions, contains_over_class_names_with_wildcards)
{
    fixture fx;
    // The rows have 2, 1, 0 and 1 labels, which is why they go into a dynamic array and the
    // column's shape is {-1}.
    icm::vector<nd::array> rows;
    rows.push_back(values<std::uint32_t>({1, 2}));
    rows.push_back(values<std::uint32_t>({1}));
    rows.push_back(values<std::uint32_t>({}));
    rows.push_back(values<std::uint32_t>({0}));
    fx.add(stand_in_column::make("labels", nd::dtype::uint32, {-1}, morvenic_core::htype::class_label),
           nd::impl::make_dynamic_array(std::move(rows)));
    // Labels are indices into this list, so the rows read as dog and cart, dog, nothing, and cat.
    // The key must equal the column's name.
    fx.ctx.class_names["labels"] = {"cat", "dog", "cart"};
    struct row {
        std::string pattern;
        bool per_sample;
        std::vector<bool> expected;
    };
    // A row is true when one of its labels names a matching class. ca* matches cat and cart, so
    // rows 0 and 3. c?t takes exactly one character for the question mark and leaves cart out, so
    // row 3 alone. In c.r* the dot stands for any character, which matches cart and so row 0.
    const std::vector<row> cases = {
        {"ca*", true, {true, false, false, true}},
        {"c?t", true, {false, false, false, true}},
        {"c.r*", true, {true, false, false, false}},
        // No wildcard: the element-wise test of the label values against
        // the class the string names.
        {"cat", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const auto f = generate_functor(call("contains", {col("labels"), text(c.pattern)}), fx.ctx);
        // The tag tells the two forms apart: 0 for one truth value per row, 1 for the element-wise
        // test.
        EXPECT_EQ(f.tag(), c.per_sample ? 0 : 1);
        EXPECT_EQ(f.dtype(), nd::dtype::boolean);
        if (c.per_sample) {
            EXPECT_EQ(truths(fx.eval(call("CONTAINS", {col("labels"), text(c.pattern)}))), c.expected);
        }
    }
    // A pattern that matches no class name, or is no valid expression, goes
    // to the element-wise form, where it is no class name either.
    for (const char* pattern : {"x*", "(*"}) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(fx.error_of(call("CONTAINS", {col("labels"), text(pattern)})),
                  "'" + std::string(pattern) + "' is not valid value for tensor \"labels\"");
    }
}

TEST(builtin_functions, contains_over_json_values)
{
    fixture fx;
    // The values under k are, in order, a list, a nested list, two strings, an object and a
    // number; the last document has no k at all.
    icm::vector<nd::dict> dicts;
    for (const char* d : {R"({"k": ["a", "b"]})", R"({"k": [["a"]]})", R"({"k": "abc"})", R"({"k": ""})",
                          R"({"k": {"a": 1}})", R"({"k": 1.0})", R"({"j": 1})"}) {
        dicts.push_back(nd::dict(icm::const_json::parse(d)));
    }
    fx.add(stand_in_column::make("meta", nd::dtype::object, {}, morvenic_core::htype::json),
           nd::impl::make_vector_array(std::move(dicts)));
    // Selects the value under k in each document, and that value is what CONTAINS searches.
    const expr at_k = query_core::make_key(col("meta"), "k");
    struct row {
        std::string name;
        expr needle;
        std::vector<bool> expected;
    };
    // The needle "a" is found as an element of the list and as a part of "abc", but not inside the
    // nested list nor as a key of the object. The integer 1 equals the stored 1.0, so numbers are
    // compared by value. A document without k gives false and no error.
    const std::vector<row> cases = {
        {"a", text("a"), {true, false, true, false, false, false, false}},
        {"empty", text(""), {false, false, true, true, false, false, false}},
        {"1", integer(1), {false, false, false, false, false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = generate_functor(call("CONTAINS", {at_k, c.needle}), fx.ctx);
        EXPECT_EQ(f.tag(), 0);
        EXPECT_EQ(truths(fx.eval(call("CONTAINS", {at_k, c.needle}))), c.expected);
    }
    // A negative number is no JSON needle: the element-wise form is used.
    const expr minus_one = query_core::make_unary(query_core::unary_op::negate, integer(1));
    // The minus makes the needle a unary expression and not a plain literal. Compiling is enough
    // to see which form was chosen.
    EXPECT_EQ(generate_functor(call("CONTAINS", {col("meta"), minus_one}), fx.ctx).tag(), 1);
}

} // namespace

namespace {

TEST(builtin_functions, all_and_any_fold_their_axis_at_compile_time)
{
    fixture fx;
    fx.add(stand_in_column::make("m", nd::dtype::int32, {2, 2}),
           nd::impl::make_vector_array_with_shape(icm::vector<std::int32_t>{1, 0, 1, 1}, icm::shape{1, 2, 2}));
    // Exists to be passed as an axis, which has to be a constant and not a column.
    fx.add(stand_in_column::make("n", nd::dtype::int32), values<std::int32_t>({1}));
    // ALL along the last axis (-1.7 truncates to -1): [1 0] -> false, [1 1] -> true.
    const nd::array all_rows = fx.eval(call("ALL", {col("m"), real(-1.7)}));
    ASSERT_EQ(all_rows.size(), 1u);
    EXPECT_EQ(truths(nd::eval(all_rows[0])), (std::vector<bool>{false, true}));
    // Axis 0 runs down the columns of [[1 0] [1 1]]: they hold 1 1 and 0 1, so both contain a
    // nonzero value.
    const nd::array any_rows = fx.eval(call("ANY", {col("m"), integer(0)}));
    EXPECT_EQ(truths(nd::eval(any_rows[0])), (std::vector<bool>{true, true}));
    const std::vector<std::pair<expr, std::string>> refusals = {
        {call("ALL", {col("m"), text("a")}), "Can't convert string to number."},
        {call("ANY", {col("m"), col("n")}), "Tensor should be on the left side of the expression"},
    };
    for (const auto& [e, message] : refusals) {
        SCOPED_TRACE(message);
        EXPECT_EQ(fx.error_of(e), message);
    }
}

} // namespace
