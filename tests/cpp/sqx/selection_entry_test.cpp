/*
 * Calls make_selection_entry with expressions built by hand and checks which alternative of the
 * returned variant comes back. A star gives alternative 0, a list of its subscripts, while other
 * items give alternative 1, which holds a name, the referenced columns and a promise of the
 * compiled data. Compile errors travel through that promise, so the entry has to be taken apart
 * and awaited to see them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "morvenic_core/sample_range.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_core/expr.hpp"
#include "sqx/memory_column.hpp"
#include "sqx/strategies/selection_entry.hpp"
#include "support/await_promise.hpp"

namespace {

using query_core::expr;

expr col(const std::string& name)
{
    return expr(query_core::column_expr{name, ""});
}

sqx::table table_of_a()
{
    auto a = std::make_shared<test_columns::memory_column>(
        "a", nd::impl::make_vector_array(icm::vector<std::int32_t>{1, 2, 3}),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int32, icm::shape{})));
    sqx::table t;
    t.datasets[""] =
        std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{a});
    return t;
}

TEST(make_selection_entry, stars_and_subscripted_stars)
{
    const auto t = table_of_a();
    const auto plain = sqx::impl::make_selection_entry(expr(query_core::star_expr{}), "", t, nullptr, {}, {});
    ASSERT_EQ(plain.index(), 0u);
    EXPECT_TRUE(std::get<0>(plain).empty());
    // A star with the single subscript 1 stays a star entry, and its list grows from empty to one
    // element.
    const auto sub = sqx::impl::make_selection_entry(
        query_core::make_index(expr(query_core::star_expr{}), query_core::expr_vector{expr(std::int64_t{1})}), "", t,
        nullptr, {}, {});
    ASSERT_EQ(sub.index(), 0u);
    EXPECT_EQ(std::get<0>(sub).size(), 1u);
}

TEST(make_selection_entry, computed_item_compiles_once_its_context_is_ready)
{
    const auto t = table_of_a();
    // The expression is a + a * 0. It names the column twice, but the references below must list
    // it once.
    const expr e = query_core::make_binary(
        query_core::binary_op::add, col("a"),
        query_core::make_binary(query_core::binary_op::multiply, col("a"), expr(std::int64_t{0})));
    auto entry = sqx::impl::make_selection_entry(e, "b", t, nullptr, {}, {});
    ASSERT_EQ(entry.index(), 1u);
    auto& item = std::get<1>(entry);
    EXPECT_EQ(item.name, "b");
    ASSERT_EQ(item.references.size(), 1u);
    EXPECT_EQ(item.references[0].name, "a");
    auto data = test_support::await(std::move(*item.data));
    morvenic_core::batch batch;
    // The compiled functor reads its values from this batch, so the column name has to match the
    // reference checked above.
    batch.columns.push_back({"a", nd::impl::make_vector_array(icm::vector<std::int32_t>{1, 2, 3})});
    const nd::array r = data.functor(morvenic_core::sample_range::slice(batch, 0, 3), {}, 0);
    // The third row is 3 + 3 * 0 = 3. It is read as int64, the width of the literal 0, although
    // the column is int32.
    EXPECT_EQ(r[2].value<std::int64_t>(0), 3);
}

TEST(make_selection_entry, compile_errors_fail_the_data_promise)
{
    const auto t = table_of_a();
    // An unknown column does not throw here. The call still returns a computed entry, and its
    // promise fails when awaited.
    auto unknown = sqx::impl::make_selection_entry(col("nope"), "", t, nullptr, {}, {});
    EXPECT_THROW(test_support::await(std::move(*std::get<1>(unknown).data)), std::exception);
    auto refused = sqx::impl::make_selection_entry(
        query_core::make_binary(query_core::binary_op::equal, col("a"), expr(std::string("x"))), "", t, nullptr, {},
        {});
    // A try block is used instead of EXPECT_THROW because the exact message matters. Should the
    // await succeed, ADD_FAILURE records the failure without throwing.
    try {
        test_support::await(std::move(*std::get<1>(refused).data));
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Can't compare values of dtypes: int32 and str");
    }
}

} // namespace
