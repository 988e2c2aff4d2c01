/*
 * Builds small query expressions over one JSON column, compiles them with generate_functor, and
 * compares the resulting values row by row with hand-written answers. The helper functions build
 * expression nodes, and the fixture turns JSON texts into both the column description used for
 * compiling and the batch used for running. An expression therefore passes from the helpers
 * through compilation against ctx to a functor applied to a slice of the batch. The table test
 * covers predicates that give an answer, and the tests after it cover errors and the null result
 * of a missing key.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icm/json_wrapper/const_json.hpp"
#include "morvenic_core/sample_range.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "query_core/expr.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/stand_in_column.hpp"

namespace {

using query_core::binary_op;
using query_core::expr;
using sqx::impl::parsing_helpers::generate_functor;

expr col(const std::string& name)
{
    return expr(query_core::column_expr{name, ""});
}
expr at_k()
{
    return query_core::make_key(col("meta"), "k");
}
expr text(const std::string& v)
{
    return expr(v);
}
expr integer(std::int64_t v)
{
    return expr(v);
}
expr list(std::vector<expr> items)
{
    return query_core::make_list(query_core::expr_vector(items.begin(), items.end()));
}

// A JSON column whose rows are the given documents.
struct fixture {
    sqx::parsing_context ctx;
    morvenic_core::batch batch;
    std::int64_t rows = 0;

    explicit fixture(const std::vector<std::string>& documents)
    {
        icm::vector<nd::dict> dicts;
        for (const auto& d : documents) {
            dicts.push_back(nd::dict(icm::const_json::parse(d)));
        }
        rows = static_cast<std::int64_t>(documents.size());
        // The column is entered twice, in ctx for compilation and in batch for the data, and both
        // entries carry the name "meta" that the test expressions refer to. Renaming one means
        // renaming the other and the expressions.
        ctx.columns.push_back(
            sqx_test::stand_in_column::make("meta", nd::dtype::object, {}, morvenic_core::htype::json));
        batch.columns.push_back({"meta", nd::impl::make_vector_array(std::move(dicts))});
    }

    // Compilation and execution both happen in here, so a caller that expects an exception accepts
    // one from either stage. Each result row is read as a bool, which suits predicates but not
    // value expressions such as at_k() alone.
    std::vector<bool> rows_true(const expr& e)
    {
        const auto f = generate_functor(e, ctx);
        const nd::array r = f(morvenic_core::sample_range::slice(batch, 0, rows), {}, 0);
        std::vector<bool> out;
        for (std::uint64_t i = 0; i < r.size(); ++i) {
            out.push_back(r[i].value<bool>(0));
        }
        return out;
    }
};

TEST(json_predicates, between_in_like_and_comparisons)
{
    struct row {
        std::string name;
        std::vector<std::string> documents;
        expr e;
        std::vector<bool> expected;
    };
    const auto bin = [](binary_op op, expr l, expr r) {
        return query_core::make_binary(op, std::move(l), std::move(r));
    };
    // Types matter as much as values here. BETWEEN 1 AND 5 takes true as a number but refuses the
    // string "3", and IN treats 1.0 as equal to 1 while 'a' stays case sensitive. A missing key
    // gives false for both = and !=, whereas the number 5 satisfies != 'abc'. Ordering against
    // text also accepts a number: 7 >= 'abc' holds, but "abb" fails. For IS NULL on the whole
    // document, empty containers and the empty string count as null, while 0 and false do not.
    const std::vector<row> cases = {
        {"meta['k'] BETWEEN 1 AND 5",
         {R"({"k": 3})", R"({"k": true})", R"({"k": "3"})", R"({"j": 3})"},
         query_core::make_ternary(query_core::ternary_op::between, at_k(), integer(1), integer(5)),
         {true, true, false, false}},
        {"meta['k'] IN (1, 'a')",
         {R"({"k": 1.0})", R"({"k": "a"})", R"({"k": "A"})", R"({"j": 1})"},
         bin(binary_op::in, at_k(), list({integer(1), text("a")})),
         {true, true, false, false}},
        {"meta['k'] LIKE 'a%'",
         {R"({"k": "abc"})", R"({"k": 5})"},
         bin(binary_op::like, at_k(), text("a%")),
         {true, false}},
        {"meta['k'] = 'abc'",
         {R"({"k": "abc"})", R"({"k": 5})", R"({"j": "abc"})"},
         bin(binary_op::equal, at_k(), text("abc")),
         {true, false, false}},
        {"meta['k'] != 'abc'",
         {R"({"k": "abc"})", R"({"k": 5})", R"({"j": "abc"})"},
         bin(binary_op::not_equal, at_k(), text("abc")),
         {false, true, false}},
        {"meta['k'] > 3",
         {R"({"k": 4})", R"({"k": "x"})", R"({"k": true})", R"({"k": [1]})"},
         bin(binary_op::greater, at_k(), integer(3)),
         {true, false, false, false}},
        {"3 < meta['k']", {R"({"k": 4})", R"({"k": 2})"}, bin(binary_op::less, integer(3), at_k()), {true, false}},
        {"3 <= meta['k']",
         {R"({"k": 3})", R"({"k": 2})"},
         bin(binary_op::less_equal, integer(3), at_k()),
         {true, false}},
        {"meta['k'] >= 'abc'",
         {R"({"k": 7})", R"({"k": "abb"})"},
         bin(binary_op::greater_equal, at_k(), text("abc")),
         {true, false}},
        {"meta IS NULL",
         {"{}", "[]", R"("")", "0", "false", "null"},
         query_core::make_unary(query_core::unary_op::is_null, col("meta")),
         {true, true, true, false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixture fx(c.documents);
        EXPECT_EQ(fx.rows_true(c.e), c.expected);
    }
}

TEST(json_predicates, like_without_the_key_fails_and_minus_is_refused)
{
    // The only document lacks "k". The equality cases above answer false for such a row, but LIKE
    // has to throw.
    fixture fx({R"({"j": "abc"})"});
    EXPECT_THROW(fx.rows_true(query_core::make_binary(binary_op::like, at_k(), text("a%"))), std::exception);
    // Only generate_functor is called, so the minus inside the IN list must be refused during
    // compilation, before any row is read. The message is compared in full, so rewording it breaks
    // this test.
    try {
        generate_functor(
            query_core::make_binary(binary_op::in, at_k(),
                                    list({query_core::make_unary(query_core::unary_op::negate, integer(3))})),
            fx.ctx);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Can't apply minus on string.");
    }
}

TEST(json_predicates, json_subscript_of_a_missing_key_is_null)
{
    fixture fx({R"({"k": 2})", R"({"j": 1})"});
    const auto f = generate_functor(at_k(), fx.ctx);
    const nd::array r = f(morvenic_core::sample_range::slice(fx.batch, 0, 2), {}, 0);
    // A fatal check, because the lines below index rows 0 and 1.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].value<std::int64_t>(0), 2);
    // Either form of null is accepted, so the test does not fix how the functor represents a
    // missing value.
    EXPECT_TRUE(r[1].is_null() || r[1].is_null_value());
}

} // namespace
