// Reading an ORDER BY similarity expression into what an index asks of it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query_core/exception.hpp"
#include "query_core/expr.hpp"
#include "query_core/order_similarity.hpp"

namespace {

using query_core::expr;

expr column(std::string name)
{
    return expr(query_core::column_expr{std::move(name), ""});
}
expr text(std::string value)
{
    return expr(std::move(value));
}
expr call(std::string name, query_core::expr_vector arguments)
{
    return query_core::make_function(std::move(name), std::move(arguments));
}

// Wraps an ORDER BY expression in a request whose other settings differ from the defaults checked
// further down: limit 5 against 0, accuracy factors 3 and 2.5 against 10 and 1.0. A value that was
// carried over can thus be told from one left alone.
query_core::top_k_request request_of(expr order)
{
    query_core::top_k_request request;
    request.order = std::move(order);
    request.limit = 5;
    request.descending = 1;
    request.config.accuracy_factor = 3;
    request.config.cluster_search_accuracy_factor = 2.5;
    return request;
}

// Takes the array's raw bytes as characters. The length comes from the byte span, so no terminator
// is needed.
std::string text_of(const nd::array& value)
{
    return {reinterpret_cast<const char*>(value.data().data()), value.data().size()};
}

TEST(order_similarity, reads_function_column_and_query_value)
{
    struct read_case {
        std::string name;
        expr order;
        std::string function;
        std::string column;
        // False means that query_value is left an empty callable.
        bool has_value;
    };
    // The function name comes back in upper case. A two-argument call gives a column and a value
    // only if its first argument is a bare column: with a * 2 both stay unset, though the second
    // argument is a constant. L2_NORM has a single argument, and only a subtraction splits into
    // column and query value; a sum or a lone column yields just the name.
    const std::vector<read_case> cases{
        {"a lower-case call", call("bm25_similarity", {column("t"), text("a cat")}), "BM25_SIMILARITY", "t", true},
        {"a first argument that is no column",
         call(
             "COSINE_SIMILARITY",
             {query_core::make_binary(query_core::binary_op::multiply, column("a"), expr(std::int64_t{2})), text("x")}),
         "COSINE_SIMILARITY", "", false},
        {"L2_NORM of a difference",
         call("L2_NORM", {query_core::make_binary(query_core::binary_op::subtract, column("emb"), text("a cat"))}),
         "L2_NORM", "emb", true},
        {"L2_NORM of a sum",
         call("L2_NORM", {query_core::make_binary(query_core::binary_op::add, column("emb"), text("a cat"))}),
         "L2_NORM", "", false},
        {"L2_NORM of a column", call("L2_NORM", {column("emb")}), "L2_NORM", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = sqx::parse_order_similarity(request_of(c.order));
        EXPECT_EQ(read.function_name, c.function);
        EXPECT_EQ(read.column_name, c.column);
        EXPECT_EQ(read.limit, 5);
        EXPECT_EQ(read.descending, 1);
        EXPECT_EQ(read.search_config.accuracy_factor, 3);
        EXPECT_EQ(read.search_config.cluster_search_accuracy_factor, 2.5);
        // Has to stop the test on a mismatch, because the reads below would otherwise call an
        // empty callable.
        ASSERT_EQ(static_cast<bool>(read.query_value), c.has_value);
        if (c.has_value) {
            // A constant needs neither an entry in the first argument nor a particular second one,
            // so 0 and 7 give the same text.
            EXPECT_EQ(text_of(read.query_value({}, 0)), "a cat");
            EXPECT_EQ(text_of(read.query_value({}, 7)), "a cat");
        }
    }
}

// An expression that is no function call yields a default result. Even the limit of 5 and the
// direction in the request are not carried over, so a caller can recognise this case by the empty
// function name.
TEST(order_similarity, a_plain_column_gives_the_default_value)
{
    const auto read = sqx::parse_order_similarity(request_of(column("year")));
    EXPECT_TRUE(read.function_name.empty());
    EXPECT_TRUE(read.column_name.empty());
    EXPECT_FALSE(read.query_value);
    EXPECT_EQ(read.limit, 0);
    EXPECT_EQ(read.descending, 0);
    EXPECT_EQ(read.search_config.accuracy_factor, 10);
    EXPECT_EQ(read.search_config.cluster_search_accuracy_factor, 1.0);
}

TEST(order_similarity, refusals_carry_their_texts)
{
    struct refusal_case {
        std::string name;
        expr order;
        std::string message;
    };
    // The count is checked against 1 for L2_NORM and against 2 for the others here, ABS included.
    // The name is printed in upper case even when the call was written as maxsim.
    const std::vector<refusal_case> cases{
        {"one argument to MAXSIM", call("maxsim", {column("emb")}),
         "Function 'MAXSIM' requires 2 arguments, but 1 is provided."},
        {"one argument to ABS", call("ABS", {column("x")}), "Function 'ABS' requires 2 arguments, but 1 is provided."},
        {"two arguments to L2_NORM", call("L2_NORM", {column("x"), column("y")}),
         "Function 'L2_NORM' requires 1 arguments, but 2 is provided."},
        {"a column as the query value", call("BM25_SIMILARITY", {column("t"), column("u")}),
         "Expression is not const."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)sqx::parse_order_similarity(request_of(c.order));
            // Without this line a call that does not throw would pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const query_core::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // A function can hold its arguments as pairs instead of a list. That form is refused with its
    // own text, in which the name stands without quotes.
    const auto pairs = query_core::make_function(
        "BM25_SIMILARITY", query_core::expr_pair_vector{{column("t"), text("x")}, {column("u"), text("y")}});
    try {
        (void)sqx::parse_order_similarity(request_of(pairs));
        ADD_FAILURE() << "no error";
    } catch (const query_core::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Function BM25_SIMILARITY has argument pairs, instead of a list of arguments");
    }
}

// A parameter counts as a constant while parsing, so the call succeeds and returns a reader. The
// index is looked up only when the reader runs: parameter 0 of an empty batch fails there.
TEST(order_similarity, a_parameter_outside_the_batch_fails_when_read)
{
    const auto read = sqx::parse_order_similarity(
        request_of(call("BM25_SIMILARITY", {column("t"), expr(query_core::parameter_expr{0})})));
    ASSERT_TRUE(read.query_value);
    try {
        (void)read.query_value({}, 0);
        ADD_FAILURE() << "no error";
    } catch (const query_core::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Parameter index out of bounds.");
    }
}

} // namespace
