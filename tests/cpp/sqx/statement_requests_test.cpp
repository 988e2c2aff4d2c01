#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "morvenic_core/sample_range.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_core/expr.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/compile/statement_requests.hpp"
#include "sqx/stand_in_column.hpp"

namespace {

using query_core::binary_op;
using query_core::expr;
using sqx::impl::parsing_helpers::generate_functor;
using sqx_test::stand_in_column;

expr col(const std::string& name, const std::string& table = "")
{
    return expr(query_core::column_expr{name, table});
}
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
// A negative literal is a unary minus over a positive one here, so the request builders have to
// fold the sign themselves: neg(integer(3)) must end up as -3 among the request's values.
expr neg(expr e)
{
    return query_core::make_unary(query_core::unary_op::negate, std::move(e));
}
expr key(expr e, std::string k)
{
    return query_core::make_key(std::move(e), std::move(k));
}

// The order of the names sets the column positions, which the rebind test uses to move x from
// position 0 to position 2.
sqx::parsing_context context_of(std::vector<std::string> names)
{
    sqx::parsing_context ctx;
    for (const auto& n : names) {
        ctx.columns.push_back(stand_in_column::make(n, nd::dtype::int32));
    }
    return ctx;
}

// The order key is the column score, which the callers put into their context. Offset and limit
// are stored as given, so query_core::no_limit can be passed for a statement without LIMIT.
query_core::statement ordered(sqx::parsing_context& ctx, std::int64_t offset, std::int64_t limit, bool desc = false)
{
    query_core::statement s;
    s.order = query_core::meta_to_order(generate_functor(col("score"), ctx));
    s.order_descending = desc;
    s.offset = offset;
    s.limit = limit;
    return s;
}

TEST(make_top_k_request, k_follows_the_limit_and_saturates)
{
    auto ctx = context_of({"score", "x"});
    sqx::options o;
    // Set on the options so that the loop can tell that the request carries this search config
    // along.
    o.search = query_core::search_config{20, 8.0};
    struct row {
        std::string name;
        std::int64_t offset, limit;
        std::int32_t k;
        // False means that the request comes back with an empty order, which leaves an index
        // nothing to answer.
        bool has_order_expression;
    };
    // The statement's limit has 64 bits and the request's 32. Plain narrowing would turn
    // 4294967297 (2^32 + 1) into 1 and 2^31 into a negative number, so both must clamp to
    // 2147483647. An OFFSET without LIMIT and a LIMIT 0 both give k = 0 but keep the order; it is
    // dropped when neither offset nor limit is given.
    const std::vector<row> cases = {
        {"no limit, no offset", 0, query_core::no_limit, 0, false},
        {"LIMIT 5", 0, 5, 5, true},
        {"OFFSET 3 only", 3, query_core::no_limit, 0, true},
        {"LIMIT 4294967297", 0, 4294967297LL, std::numeric_limits<std::int32_t>::max(), true},
        {"LIMIT 2^31", 0, 2147483648LL, std::numeric_limits<std::int32_t>::max(), true},
        {"LIMIT 0", 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = sqx::impl::make_top_k_request(ordered(ctx, c.offset, c.limit), o);
        EXPECT_EQ(request.limit, c.k);
        EXPECT_EQ(!request.order.empty(), c.has_order_expression);
        if (c.has_order_expression) {
            EXPECT_EQ(request.config, o.search);
        }
    }
}

TEST(make_top_k_request, carries_the_filter_and_direction)
{
    auto ctx = context_of({"score", "x"});
    auto s = ordered(ctx, 0, 5, true);
    auto r = sqx::impl::make_top_k_request(s, {});
    EXPECT_TRUE(r.filter.empty());
    EXPECT_EQ(r.descending, 1);
    // The filter is set after the first request was made, so the same statement shows an empty
    // filter first and a binary expression second.
    s.filter = generate_functor(query_core::make_binary(binary_op::greater, col("x"), integer(1)), ctx);
    r = sqx::impl::make_top_k_request(s, {});
    EXPECT_EQ(r.filter.tag(), query_core::expr_tag::binary);
    // Without ORDER BY no index is asked.
    query_core::statement unordered;
    unordered.limit = 5;
    EXPECT_TRUE(sqx::impl::make_top_k_request(unordered, {}).order.empty());
}

TEST(rebind_statement, compiles_again_against_another_context)
{
    // x is at position 0 here and at position 2 in the second context. A filter still bound to
    // position 0 would read score there, and since 30, 10 and 20 are all above 1 it would keep all
    // three rows.
    auto first = context_of({"x", "score"});
    query_core::statement s;
    s.filter = generate_functor(query_core::make_binary(binary_op::greater, col("x"), integer(1)), first);
    s.order = query_core::meta_to_order(generate_functor(col("score"), first));
    s.group_by.push_back(query_core::meta_to_order(generate_functor(col("x"), first)));
    s.across_space = true;
    s.limit = 7;

    // The same names at other positions, with values to read.
    auto second = context_of({"score", "other", "x"});
    // The batch lists its columns in the order of the second context, and the slice from 0 to 3
    // covers all of its rows.
    morvenic_core::batch batch;
    batch.columns.push_back({"score", nd::impl::make_vector_array(icm::vector<std::int32_t>{30, 10, 20})});
    batch.columns.push_back({"other", nd::impl::make_vector_array(icm::vector<std::int32_t>{0, 0, 0})});
    batch.columns.push_back({"x", nd::impl::make_vector_array(icm::vector<std::int32_t>{0, 5, 2})});
    const auto t = sqx::impl::rebind_statement(s, second);
    const auto range = morvenic_core::sample_range::slice(batch, 0, 3);
    const nd::array keep = t.filter(range, {}, 0);
    // x holds 0, 5 and 2, so x > 1 keeps the second and the third row.
    EXPECT_EQ((std::vector<bool>{keep[0].value<bool>(0), keep[1].value<bool>(0), keep[2].value<bool>(0)}),
              (std::vector<bool>{false, true, true}));
    // The order functor yields one key per row in batch order and sorts nothing, so the score
    // values come back as 30, 10, 20.
    const auto keys = std::get<5>(t.order)(range, {}, 0);
    EXPECT_EQ(std::vector<double>(keys.begin(), keys.end()), (std::vector<double>{30, 10, 20}));
    EXPECT_EQ(t.group_by.size(), 1u);
    EXPECT_TRUE(t.across_space);
    EXPECT_EQ(t.limit, 7);

    // With grouping switched off in the options, rebinding drops the group keys and across_space
    // together.
    second.options.group_by_enabled = 0;
    const auto dropped = sqx::impl::rebind_statement(s, second);
    EXPECT_TRUE(dropped.group_by.empty());
    EXPECT_FALSE(dropped.across_space);

    // A statement without ORDER BY must not gain an order by being rebound.
    query_core::statement plain;
    EXPECT_FALSE(query_core::has_order(sqx::impl::rebind_statement(plain, second).order));
}

TEST(make_inverted_index_search_info, recognises_lookups_and_refuses_the_rest)
{
    using op_t = query_core::relational_operator;
    struct row {
        std::string name;
        expr filter;
        std::string column, path;
        op_t op;
        // One list for a recognised lookup and none for a refused one.
        std::size_t value_lists;
    };
    const auto bin = [](binary_op op, expr l, expr r) {
        return query_core::make_binary(op, std::move(l), std::move(r));
    };
    // Nested keys are joined with dots, so j['a']['b'] has the path a.b; a key that itself holds a
    // dot is refused, as its path would read the same. The column has to stand on the left, so 3 =
    // x is refused. One column among the items refuses a whole IN list, while literals of mixed
    // types pass as equality. x != 3 still names its column, but its operator is none.
    const std::vector<row> cases = {
        {"x BETWEEN 1 AND 2.5",
         query_core::make_ternary(query_core::ternary_op::between, col("x"), integer(1), expr(2.5)), "x", "",
         op_t::between, 1},
        {"x = -3", bin(binary_op::equal, col("x"), neg(integer(3))), "x", "", op_t::equal, 1},
        {"j['a']['b'] = 'v'", bin(binary_op::equal, key(key(col("j"), "a"), "b"), text("v")), "j", "a.b", op_t::equal,
         1},
        {"t.j['a'] > 1", bin(binary_op::greater, key(col("j", "t"), "a"), integer(1)), "t.j", "a", op_t::greater, 1},
        {"j['a.b'] = 'v'", bin(binary_op::equal, key(col("j"), "a.b"), text("v")), "", "", op_t::none, 0},
        {"j[0]['a'] = 1",
         bin(binary_op::equal, key(query_core::make_index(col("j"), query_core::expr_vector{integer(0)}), "a"),
             integer(1)),
         "", "", op_t::none, 0},
        {"x != 3", bin(binary_op::not_equal, col("x"), integer(3)), "x", "", op_t::none, 0},
        {"t.x < 2", bin(binary_op::less, col("x", "t"), integer(2)), "x", "", op_t::less, 1},
        {"x = NOT 5",
         bin(binary_op::equal, col("x"), query_core::make_unary(query_core::unary_op::logical_not, integer(5))), "", "",
         op_t::none, 0},
        {"x + 1 = 3", bin(binary_op::equal, bin(binary_op::add, col("x"), integer(1)), integer(3)), "", "", op_t::none,
         0},
        {"3 = x", bin(binary_op::equal, integer(3), col("x")), "", "", op_t::none, 0},
        {"x = y", bin(binary_op::equal, col("x"), col("y")), "", "", op_t::none, 0},
        {"x IN (1, y)", bin(binary_op::in, col("x"), list({integer(1), col("y")})), "", "", op_t::none, 0},
        {"x IN (1, 2.5, 'a')", bin(binary_op::in, col("x"), list({integer(1), expr(2.5), text("a")})), "x", "",
         op_t::equal, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = sqx::impl::make_inverted_index_search_info(c.filter, nd::array());
        EXPECT_EQ(info.column_name, c.column);
        EXPECT_EQ(info.json_path, c.path);
        EXPECT_EQ(info.op, c.op);
        EXPECT_EQ(info.values.size(), c.value_lists);
    }
    // The table above counts value lists; these two requests look at the values inside.
    const auto negative = sqx::impl::make_inverted_index_search_info(
        query_core::make_binary(binary_op::equal, col("x"), neg(integer(3))), nd::array());
    EXPECT_EQ(negative.values[0][0].value<std::int64_t>(0), -3);
    const auto range = sqx::impl::make_inverted_index_search_info(
        query_core::make_ternary(query_core::ternary_op::between, col("x"), integer(1), expr(2.5)), nd::array());
    // Each bound keeps its own type: 1 stays an int64 next to the double 2.5.
    EXPECT_EQ(range.values[0][0].dtype(), nd::dtype::int64);
    EXPECT_EQ(range.values[0][1].value<double>(0), 2.5);
}

TEST(make_text_search_info, texts_of_contains_equality_and_in)
{
    const auto contains = query_core::make_function("CONTAINS", query_core::expr_vector{col("title"), text("cat")});
    auto info = sqx::impl::make_text_search_info(contains, nd::array());
    EXPECT_EQ(info.column_name, "title");
    EXPECT_EQ(info.mode, 0);
    ASSERT_EQ(info.query_texts.size(), 1u);
    EXPECT_EQ(info.query_texts[0], (std::vector<std::string>{"cat"}));

    // The integer 3 is left out and the two texts stay, so an item that is no text does not refuse
    // the list.
    info = sqx::impl::make_text_search_info(
        query_core::make_binary(binary_op::in, col("title"), list({text("a"), text("b"), integer(3)})), nd::array());
    EXPECT_EQ(info.mode, 1);
    EXPECT_EQ(info.query_texts[0], (std::vector<std::string>{"a", "b"}));

    // One group per parameter set long enough to hold the parameter.
    nd::string_list first{"x"};
    // An empty set has no entry 0, so the parameter can be read from the first set alone and one
    // group results from two sets.
    nd::string_list second{};
    icm::vector<nd::array> sets;
    sets.push_back(nd::make_string_vector_array(std::move(first)));
    sets.push_back(nd::make_string_vector_array(std::move(second)));
    const nd::array parameters = nd::impl::make_dynamic_array(std::move(sets));
    info = sqx::impl::make_text_search_info(
        query_core::make_binary(binary_op::equal, col("title"), expr(query_core::parameter_expr{0})), parameters);
    EXPECT_EQ(info.column_name, "title");
    ASSERT_EQ(info.query_texts.size(), 1u);
    EXPECT_EQ(info.query_texts[0], (std::vector<std::string>{"x"}));

    // A comparison by order is no text lookup, so the request names no column.
    EXPECT_TRUE(
        sqx::impl::make_text_search_info(query_core::make_binary(binary_op::less, col("t"), text("a")), nd::array())
            .column_name.empty());
}

TEST(statement_search_info, without_where_is_empty)
{
    // The filter is unset and the context has neither columns nor parameters, so both overloads
    // must answer without evaluating a WHERE.
    query_core::statement s;
    sqx::parsing_context ctx;
    EXPECT_TRUE(sqx::impl::make_text_search_info(s, ctx).column_name.empty());
    EXPECT_EQ(sqx::impl::make_inverted_index_search_info(s, ctx).op, query_core::relational_operator::none);
}

} // namespace
