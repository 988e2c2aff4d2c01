/*
 * Checks that query functors keep their results, flags and errors when they change form, and that
 * constant expressions reduce to numbers. A functor wraps a callable working per row or per range,
 * or a set of constants, and is called with a range, a data map and a parameter index.
 * meta_to_generic and meta_to_order wrap such a functor in one that yields typed keys. Building
 * that wrapper does not evaluate anything here: unsuitable rows and failing lazy arrays throw when
 * the wrapper is called. Ranges point at their batch, so each batch must outlive the ranges made
 * from it.
 */
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic_core/sample_range.hpp"
#include "nd/kernels/arithmetic.hpp"
#include "nd/kernels/comparison.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/exceptions.hpp"
#include "query_core/constant_number.hpp"
#include "query_core/exception.hpp"
#include "query_core/functor.hpp"
#include "query_core/order_functor.hpp"

namespace {

using query_core::data_map;
using query_core::expr;
using array_functor = query_core::generic_functor<nd::array>;

morvenic_core::batch batch_of(std::vector<std::int64_t> values)
{
    morvenic_core::batch b;
    // Row k of column x holds values[k], so a test can work out expected results straight from the
    // list it passes in.
    b.columns.push_back({"x", nd::impl::make_vector_array(icm::vector<std::int64_t>(values.begin(), values.end()))});
    return b;
}

// A per-row functor that reads column x at the row and adds 100.
array_functor plus_hundred()
{
    // The final true is the column flag. Together with the int64 type and the column x it forms
    // the description that batch_f must carry over. For a batch of {1, 2, 3}, row 1 holds 2 and
    // gives 102.
    return array_functor::row_functor(
        [](const morvenic_core::sample& s) { return nd::array(s.value(0).value<std::int64_t>(0) + 100); },
        query_core::column_expr{"x", ""}, nd::type(nd::scalar_type(nd::dtype::int64)), morvenic_core::htype::generic,
        true);
}

std::vector<std::int64_t> int_rows(const nd::array& a)
{
    std::vector<std::int64_t> out;
    // Goes row by row through operator[] and takes element 0 of each, so plain, computed and
    // repeated constant results are all compared the same way. An array of size 0 gives an empty
    // vector.
    for (std::uint64_t i = 0; i < a.size(); ++i) {
        out.push_back(a[i].value<std::int64_t>(0));
    }
    return out;
}

TEST(functor_t, constructors_set_the_flags_by_the_callable_shape)
{
    using row = query_core::functor_t<nd::array, const morvenic_core::sample&>;
    // Holds exactly one entry, because the callables below read it through begin() and would have
    // nothing to dereference in an empty map.
    const data_map data = {{query_core::data_reference{"", "x", 2}, nd::array(std::int64_t{42})}};
    const auto source = batch_of({1, 2});
    const morvenic_core::sample s{&source, 1};

    const row of_argument([](const morvenic_core::sample& r) { return r.value(0); }, expr(), nd::type(),
                          morvenic_core::htype::generic, true);
    // Uses both the map and the index: 42 from the map plus the 3 passed at the call gives 45.
    const row of_all([](const morvenic_core::sample&, const data_map& m,
                        std::int64_t p) { return nd::array(m.begin()->second.value<std::int64_t>(0) + p); },
                     expr(), nd::type(), morvenic_core::htype::generic, false);
    // The column flag is left out here and must come out false. Taking no arguments is what makes
    // a functor constant; the data map form also ignores the row, yet its result depends on the
    // data and so it is not constant.
    const row of_nothing([] { return nd::array(std::int64_t{9}); }, expr(std::int64_t{9}),
                         nd::type(nd::scalar_type(nd::dtype::int64)), morvenic_core::htype::generic);
    const row of_map([](const data_map& m) { return m.begin()->second; }, expr(), nd::type(),
                     morvenic_core::htype::generic);

    struct case_type {
        const char* what;
        // A reference, so the functors above have to stay alive as long as the table does.
        const row& f;
        std::int64_t result;
        bool column_flag;
        bool is_constant;
    };
    const std::vector<case_type> cases = {
        {"argument", of_argument, 2, true, false},
        {"argument, map and index", of_all, 45, false, false},
        {"nothing", of_nothing, 9, false, true},
        {"data map", of_map, 42, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every shape is called with the same three arguments, and those the callable does not
        // take are dropped. Row 1 of {1, 2} is 2, which tells it apart from a read of row 0.
        EXPECT_EQ(c.f(s, data, 3).value<std::int64_t>(0), c.result);
        EXPECT_EQ(c.f.column_flag, c.column_flag);
        EXPECT_EQ(c.f.is_constant, c.is_constant);
    }
}

TEST(functor_t, an_empty_callable_raises_bad_function_call)
{
    const query_core::functor_t<bool, const morvenic_core::sample&> empty;
    const auto source = batch_of({1});
    EXPECT_THROW((void)empty(morvenic_core::sample{&source, 0}, data_map{}, 0), std::bad_function_call);
}

TEST(generic_functor, every_form_evaluates_over_a_range)
{
    const auto source = batch_of({1, 2, 3, 4, 5});
    // Rows 1 to 3 of five, holding 2, 3 and 4. Starting past row 0 exposes a form that uses the
    // position in the range as if it were the row in the batch.
    const auto range = morvenic_core::sample_range{&source, icm::index_mapping_t<long>::slice(1, 4, 1)};
    const auto empty = morvenic_core::sample_range::slice(source, 2, 2);

    const array_functor range_form = array_functor::range_functor(
        [](morvenic_core::sample_range r) {
            icm::vector<std::int64_t> values;
            for (std::size_t k = 0; k < r.size(); ++k) {
                // k counts positions within the range, and r.row(k) turns it into a row of the
                // batch: here k = 0 is row 1, with the value 2.
                values.push_back(r.batch->columns[0].data[static_cast<std::uint64_t>(r.row(k))].value<std::int64_t>(0));
            }
            return nd::impl::make_vector_array(std::move(values));
        },
        expr(), nd::type(), morvenic_core::htype::generic, true);
    // One value per parameter set, so the index passed at the call picks the value: set 0 gives 7
    // and set 1 gives 8, repeated for each row of the range.
    array_functor::constants c;
    c.values.push_back(nd::array(std::int64_t{7}));
    c.values.push_back(nd::array(std::int64_t{8}));
    const array_functor constant_form(c);

    struct case_type {
        const char* what;
        array_functor f;
        std::int64_t parameter_set;
        std::vector<std::int64_t> rows;
    };
    const std::vector<case_type> cases = {
        {"per row", plus_hundred(), 0, {102, 103, 104}},
        {"range", range_form, 0, {2, 3, 4}},
        {"constants of set 1", constant_form, 1, {8, 8, 8}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(int_rows(k.f(range, data_map{}, k.parameter_set)), k.rows);
        // Converting to the batch form must not change any row, whichever form the functor started
        // from.
        EXPECT_EQ(int_rows(k.f.batch_f()(range, data_map{}, k.parameter_set)), k.rows);
        EXPECT_EQ(k.f(empty, data_map{}, k.parameter_set).size(), 0U);
    }
    // Only sets 0 and 1 exist, so index 2 is one past the end and must throw instead of reading
    // beyond the values.
    EXPECT_THROW((void)constant_form(range, data_map{}, 2), std::out_of_range);
}

TEST(generic_functor, batch_form_keeps_what_the_row_form_describes)
{
    const auto batch = plus_hundred().batch_f();
    EXPECT_TRUE(batch.column_flag);
    EXPECT_FALSE(batch.is_constant);
    EXPECT_EQ(batch.type.dtype(), nd::dtype::int64);
    EXPECT_EQ(batch.expression.get<query_core::column_expr>().name, "x");
}

TEST(generic_functor, one_functor_evaluates_on_several_threads_at_once)
{
    const auto source = batch_of({1, 2, 3, 4, 5, 6, 7, 8});
    const array_functor f = plus_hundred();
    const data_map data;
    // Holds the threads in a spin until all four have been started, so that their evaluations of
    // the shared functor overlap.
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            for (int i = 0; i < 200; ++i) {
                // Thread t reads rows t to t + 3, which hold t + 1 to t + 4. The last thread ends
                // at row 6, within the eight rows. Different ranges per thread make any mixed-up
                // state visible as wrong values.
                const auto range = morvenic_core::sample_range::slice(source, t, t + 4);
                const auto rows = int_rows(f(range, data, 0));
                if (rows != std::vector<std::int64_t>{101 + t, 102 + t, 103 + t, 104 + t}) {
                    // Mismatches are only counted here and asserted once on the main thread, after
                    // the joins.
                    ++wrong;
                }
            }
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(meta_to_generic, rows_must_hold_one_element)
{
    struct case_type {
        const char* what;
        nd::array row;
        bool converts;
        double value;
    };
    // Two items of sizes 0 and 1. The single element is not in the first item, so a conversion
    // that looks only there would miss 5.5.
    icm::vector<nd::array> one_in_total;
    one_in_total.push_back(nd::impl::make_vector_array(icm::vector<double>{}));
    one_in_total.push_back(nd::impl::make_vector_array(icm::vector<double>{5.5}));
    const std::vector<case_type> cases = {
        {"scalar", nd::array(2.5), true, 2.5},
        {"shape [1]", nd::impl::make_vector_array(icm::vector<std::int32_t>{3}), true, 3.0},
        {"shape [1, 1]", nd::impl::make_vector_array_with_shape(icm::vector<float>{4.0F}, icm::shape{1, 1}), true, 4.0},
        {"dynamic, one element in total, behind an empty item", nd::impl::make_dynamic_array(std::move(one_in_total)),
         true, 5.5},
        {"shape [2]", nd::impl::make_vector_array(icm::vector<double>{1.0, 2.0}), false, 0},
        {"shape [0]", nd::impl::make_vector_array(icm::vector<double>{}), false, 0},
    };
    const auto source = batch_of({0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const array_functor f = array_functor::row_functor([row = c.row](const morvenic_core::sample&) { return row; },
                                                           expr(), nd::type(), morvenic_core::htype::generic, false);
        const auto typed = query_core::meta_to_generic<double>(f);
        // Outside the try block below: rows of the wrong size still convert to a typed functor,
        // and the refusal comes only when that functor is evaluated.
        EXPECT_EQ(typed.tag(), 1);
        const auto range = morvenic_core::sample_range::slice(source, 0, 1);
        if (c.converts) {
            // One row in the range must give one key, whatever the shape that wraps the row's
            // single element.
            const auto values = typed(range, data_map{}, 0);
            ASSERT_EQ(values.size(), 1U);
            EXPECT_EQ(values[0], c.value);
        } else {
            try {
                (void)typed(range, data_map{}, 0);
                FAIL() << "expected a refusal";
            } catch (const query_core::exception& e) {
                EXPECT_STREQ(e.what(), "Can't convert array to scalar in ORDER/SAMPLE/GROUP expressions.");
            }
        }
    }
}

// A null row (the missing side of a join) is a missing key: NaN for floating
// keys, the largest value for integer keys, after every value in ascending
// order.
TEST(meta_to_generic, a_null_row_takes_the_missing_key)
{
    // A default-constructed array is the null row. It differs from the shape [0] row of the
    // previous test, which has a type but no elements and is refused.
    const array_functor f = array_functor::row_functor([](const morvenic_core::sample&) { return nd::array(); }, expr(),
                                                       nd::type(), morvenic_core::htype::generic, false);
    const auto source = batch_of({0});
    const auto range = morvenic_core::sample_range::slice(source, 0, 1);
    const auto as_double = query_core::meta_to_generic<double>(f)(range, data_map{}, 0);
    ASSERT_EQ(as_double.size(), 1u);
    // NaN compares unequal to everything, itself included, so this needs isnan and not an equality
    // check.
    EXPECT_TRUE(std::isnan(as_double[0]));
    const auto as_integer = query_core::meta_to_generic<std::int64_t>(f)(range, data_map{}, 0);
    ASSERT_EQ(as_integer.size(), 1u);
    EXPECT_EQ(as_integer[0], std::numeric_limits<std::int64_t>::max());
}

// Number keys keep the width of their column: ids above 2^24 stay apart
// (a float key would make 16777216 and 16777217 equal), float64 keeps its
// precision and uint64 keeps every value, past 2^63 too.
TEST(meta_to_order, number_keys_keep_the_width_of_their_values)
{
    struct case_type {
        const char* what;
        nd::array column;
        // Position of the key type in the variant returned by meta_to_order. int32 and uint8 share
        // position 5 with float64, as a double holds their values exactly, while int64 and uint64
        // have positions of their own because a double is exact only up to 2^53.
        std::size_t alternative;
        std::vector<long double> keys; // exact for every 64-bit integer
    };
    const std::vector<case_type> cases = {
        {"int64 above 2^24",
         nd::impl::make_vector_array(icm::vector<std::int64_t>{16777217, 16777216}),
         4,
         {16777217.0, 16777216.0}},
        {"int32", nd::impl::make_vector_array(icm::vector<std::int32_t>{-3, 7}), 5, {-3.0, 7.0}},
        {"uint8", nd::impl::make_vector_array(icm::vector<std::uint8_t>{200, 1}), 5, {200.0, 1.0}},
        {"uint64 past 2^63",
         nd::impl::make_vector_array(icm::vector<std::uint64_t>{9223372036854775808ULL, 1}),
         6,
         {9223372036854775808.0L, 1.0L}},
        {"uint64 near 2^64",
         nd::impl::make_vector_array(icm::vector<std::uint64_t>{18446744073709551615ULL, 18446744073709551614ULL}),
         6,
         {18446744073709551615.0L, 18446744073709551614.0L}},
        {"int64 above 2^53",
         nd::impl::make_vector_array(icm::vector<std::int64_t>{9007199254740993, 9007199254740992}),
         4,
         {9007199254740993.0L, 9007199254740992.0L}},
        {"float64", nd::impl::make_vector_array(icm::vector<double>{0.1 + 1e-12, 0.1}), 5, {0.1 + 1e-12, 0.1}},
        {"float32", nd::impl::make_vector_array(icm::vector<float>{2.5F, -1.0F}), 1, {2.5, -1.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        morvenic_core::batch b;
        b.columns.push_back({"x", c.column});
        // Returns the whole column regardless of the range, which matches because the range below
        // covers both rows. The declared dtype is taken from the column, so the key type follows
        // each case.
        const array_functor f = array_functor::range_functor(
            [](morvenic_core::sample_range r) { return r.batch->columns[0].data; }, query_core::column_expr{"x", ""},
            nd::type(nd::scalar_type(c.column.dtype())), morvenic_core::htype::generic, true);
        const auto key = query_core::meta_to_order(f);
        ASSERT_EQ(key.index(), c.alternative);
        const auto range = morvenic_core::sample_range::slice(b, 0, 2);
        std::vector<long double> got;
        std::visit(
            [&](const auto& typed) {
                using value_type = typename std::decay_t<decltype(typed(range, data_map{}, 0))>::value_type;
                // The variant also holds string and JSON keys, for which the cast to long double
                // would not compile. The index check above has already stopped the case if one of
                // those was chosen.
                if constexpr (std::is_arithmetic_v<value_type>) {
                    for (const auto v : typed(range, data_map{}, 0)) {
                        got.push_back(static_cast<long double>(v));
                    }
                }
            },
            key);
        EXPECT_EQ(got, c.keys);
        if (c.keys[0] != c.keys[1]) {
            EXPECT_NE(got[0], got[1]);
        }
    }
}

// A computed key (a lazy array over the rows) gives the same keys as its
// rows read one by one, for every key type; one whose evaluation fails
// still fails the way its row reads do.
TEST(meta_to_order, computed_keys_match_their_row_reads)
{
    // Mixes a value above 2^24, a negative, a zero and ordinary values, so that rounding and sign
    // handling both show. For example, the sum with 1 gives 16777218 in the first row.
    const nd::array x = nd::impl::make_vector_array(icm::vector<std::int64_t>{16777217, -7, 0, 1000001, 12});
    struct case_type {
        const char* what;
        nd::array keys;
    };
    const std::vector<case_type> cases = {
        {"int64 modulo", nd::mod(x, nd::array(std::int64_t{1000}))},
        {"int64 sum above 2^24", nd::add(x, nd::array(std::int64_t{1}))},
        {"float product",
         nd::multiply(nd::impl::make_vector_array(icm::vector<float>{1.5F, -2.0F, 0.0F, 3.0F, 8.0F}), nd::array(2.0F))},
        {"double quotient", nd::divide(x, nd::array(4.0))},
        {"comparison", nd::less(x, nd::array(std::int64_t{13}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Guards the purpose of the test: with an array already evaluated, the comparison below
        // would no longer exercise computed keys.
        ASSERT_TRUE(c.keys.is_lazy());
        morvenic_core::batch b;
        b.columns.push_back({"x", x});
        const array_functor f = array_functor::range_functor(
            [keys = c.keys](morvenic_core::sample_range) { return keys; }, query_core::column_expr{"x", ""},
            nd::type(nd::scalar_type(c.keys.dtype())), morvenic_core::htype::generic, true);
        const auto range = morvenic_core::sample_range::slice(b, 0, 5);
        const auto key = query_core::meta_to_order(f);
        std::visit(
            [&](const auto& typed) {
                using value_type = typename std::decay_t<decltype(typed(range, data_map{}, 0))>::value_type;
                if constexpr (std::is_arithmetic_v<value_type>) {
                    const auto got = typed(range, data_map{}, 0);
                    // A failed ASSERT returns from this lambda only, so the float comparison after
                    // the visit still runs for the case.
                    ASSERT_EQ(got.size(), 5U);
                    for (std::uint64_t i = 0; i < 5; ++i) {
                        // The expected value is read through the key's own type, so both sides
                        // undergo the same conversion.
                        EXPECT_EQ(got[i], c.keys[i].template value<value_type>(0)) << i;
                    }
                } else {
                    ADD_FAILURE() << "number keys expected";
                }
            },
            key);
        // Asks for float keys whatever the dtype of the computed array, which covers the
        // conversions that meta_to_order would not choose by itself.
        const auto as_float = query_core::meta_to_generic<float>(f)(range, data_map{}, 0);
        for (std::uint64_t i = 0; i < 5; ++i) {
            EXPECT_EQ(as_float[i], c.keys[i].value<float>(0)) << i;
        }
    }
    // Building the lazy modulo does not throw; the division by zero appears only once a row is
    // evaluated. The conversion further down is likewise outside the EXPECT_THROW, so the error
    // has to come from the evaluation.
    const nd::array by_zero = nd::mod(x, nd::array(std::int64_t{0}));
    const array_functor failing = array_functor::range_functor(
        [by_zero](morvenic_core::sample_range) { return by_zero; }, query_core::column_expr{"x", ""},
        nd::type(nd::scalar_type(nd::dtype::int64)), morvenic_core::htype::generic, true);
    morvenic_core::batch b;
    b.columns.push_back({"x", x});
    const auto typed = query_core::meta_to_generic<double>(failing);
    EXPECT_THROW((void)typed(morvenic_core::sample_range::slice(b, 0, 5), data_map{}, 0), nd::division_by_zero);
}

TEST(constant_number, literals_and_negations)
{
    using query_core::make_unary;
    using query_core::unary_op;
    const expr five_nine(5.9);
    const expr three(std::int64_t{3});
    struct case_type {
        const char* what;
        expr e;
        std::int64_t integer;
        double number;
    };
    // Integers are cut toward zero, so 5.9 gives 5 and -5.9 gives -5, not -6. The literal is
    // converted before it is negated, which is why -1e300 ends at -INT64_MAX and not at INT64_MIN.
    const std::vector<case_type> cases = {
        {"5.9", five_nine, 5, 5.9},
        {"-5.9", make_unary(unary_op::negate, five_nine), -5, -5.9},
        {"-(-3)", make_unary(unary_op::negate, make_unary(unary_op::negate, three)), 3, 3.0},
        {"1e300 saturates", expr(1e300), INT64_MAX, 1e300},
        // The negation of the saturated value.
        {"-1e300", make_unary(unary_op::negate, expr(1e300)), -INT64_MAX, -1e300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(query_core::constant_number<std::int64_t>(c.e), c.integer);
        EXPECT_EQ(query_core::constant_number<double>(c.e), c.number);
    }
}

TEST(constant_number, refusals_name_what_cannot_be_a_number)
{
    using query_core::make_unary;
    using query_core::unary_op;
    const expr x = query_core::column_expr{"x", ""};
    struct case_type {
        const char* what;
        expr e;
        const char* message;
    };
    // A negation passes on the refusal of its operand, so 'a' and -'a' share one message.
    // Operators other than negation are refused as such, even over a valid number, as NOT 1 shows.
    const std::vector<case_type> cases = {
        {"'a'", expr(std::string("a")), "Can't convert string to number."},
        {"-'a'", make_unary(unary_op::negate, expr(std::string("a"))), "Can't convert string to number."},
        {"x", x, "Tensor should be on the left side of the expression"},
        {"-x", make_unary(unary_op::negate, x), "Tensor should be on the left side of the expression"},
        {"NOT 1", make_unary(unary_op::logical_not, expr(std::int64_t{1})), "Can't get value of the expression"},
        {"-(x IS NULL)", make_unary(unary_op::negate, make_unary(unary_op::is_null, x)),
         "Can't get value of the expression"},
        {"?", query_core::parameter_expr{0}, "A parameter can't stand for a constant number; write the number itself."},
        {"-?", make_unary(unary_op::negate, query_core::parameter_expr{0}),
         "A parameter can't stand for a constant number; write the number itself."},
        {"true", expr(true), "Expected a constant number."},
        {"no expression", expr(), "Expected a constant number."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            (void)query_core::constant_number<std::int64_t>(c.e);
            FAIL() << "expected a refusal";
        } catch (const query_core::expr_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // A boolean is refused for floating targets too, and is not read as 1.0.
    EXPECT_THROW((void)query_core::constant_number<double>(expr(true)), query_core::expr_error);
}

} // namespace
