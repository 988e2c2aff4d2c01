/*
 * Exercises the helpers behind ordering, name collection, row counting and parameter search on
 * small inputs. The ordering tests mostly pass keys through one helper that fills a cache of
 * records, sorts it and reads back a permutation of indexes, so stability shows as ties in rising
 * index order. Other tests compile short queries against small tables or link expression nodes by
 * hand. The last test runs its check in a process of its own, because what it checks can happen
 * only once per process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "hsql/expr.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "sqx/flow/query_counter.hpp"
#include "sqx/flow/strategy_flow_utilities.hpp"
#include "sqx/strategies/strategy_utilities.hpp"
#include "strategy_fixture.hpp"

namespace {

using namespace strategy_test;
using sqx::impl::order_key;

// Entry k of the result is the index of the key that sorts to place k, not the rank of key k.
// Positions start as 0, 1, 2 and so on, in step with the records, so equal keys left in rising
// order prove a stable sort.
template <typename T>
std::vector<std::int64_t> sorted_positions(const std::vector<T>& keys)
{
    sqx::impl::order_cache cache;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        sqx::order_t<long> record;
        record.value = keys[i];
        record.row = static_cast<long>(i);
        cache.records.push_back(std::move(record));
        cache.positions.push_back(static_cast<std::int64_t>(i));
    }
    sqx::impl::sort_order_by_key(cache);
    return std::vector<std::int64_t>(cache.positions.begin(), cache.positions.end());
}

std::vector<std::int64_t> identity(std::size_t n)
{
    std::vector<std::int64_t> p(n);
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = static_cast<std::int64_t>(i);
    }
    return p;
}

TEST(strategy_ordering, orders_positions_stably_by_key)
{
    EXPECT_EQ(sorted_positions(std::vector<std::int32_t>{7}), (std::vector<std::int64_t>{0}));
    // The smallest key, -3, is at index 1 and 0 is at index 3; the two fives follow as 0 then 2,
    // their input order.
    EXPECT_EQ(sorted_positions(std::vector<std::int32_t>{5, -3, 5, 0}), (std::vector<std::int64_t>{1, 3, 0, 2}));
    EXPECT_EQ(sorted_positions(std::vector<std::string>{"b", "a", "ab", ""}), (std::vector<std::int64_t>{3, 1, 2, 0}));
    // Strings compare as unsigned bytes: B (0x42), a (0x61), z (0x7A), then the UTF-8 lead byte
    // 0xC3. A signed comparison would put the accented word first.
    EXPECT_EQ(sorted_positions(std::vector<std::string>{"a", "B", "\xC3\xA9t\xC3\xA9", "z"}),
              (std::vector<std::int64_t>{1, 0, 3, 2}));
    // An unstable sort may leave a short run of equal keys alone and reorder only a longer one, so
    // several lengths are tried. With all keys equal, a stable sort has to return the identity.
    for (const std::size_t n : {2u, 14u, 15u, 16u, 1000u}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(sorted_positions(std::vector<std::int32_t>(n, 4)), identity(n));
        EXPECT_EQ(sorted_positions(std::vector<std::string>(n, "same")), identity(n));
    }
    // Ties keep production order, so DESC (the order reversed) lists the
    // later of two equal keys first.
    auto ascending = sorted_positions(std::vector<std::int32_t>{1, 2, 2});
    // The ascending order is 0, 1, 2, so reversing it puts row 2 ahead of row 1 although both keys
    // are 2.
    EXPECT_EQ(std::vector<std::int64_t>(ascending.rbegin(), ascending.rend()), (std::vector<std::int64_t>{2, 1, 0}));
}

TEST(strategy_ordering, nan_keys_tie_after_every_number)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A plain less-than on floats is false both ways for NaN, which breaks the ordering a sort
    // needs. Here -1 (index 3) and the two 2s (1, 4) come first, then the NaNs (0, 2) in input
    // order.
    EXPECT_EQ(sorted_positions(std::vector<float>{nan, 2.0f, nan, -1.0f, 2.0f}),
              (std::vector<std::int64_t>{3, 1, 4, 0, 2}));
    std::vector<float> many;
    for (int i = 0; i < 100; ++i) {
        // Every seventh key is NaN and the others fall in 0 to 10, so both numbers and NaNs have
        // many ties.
        many.push_back(i % 7 == 0 ? nan : static_cast<float>((i * 37) % 11));
    }
    const auto order = sorted_positions(many);
    // Neighbouring pairs are enough to check: if no NaN is directly followed by a number, all NaNs
    // stand at the end.
    for (std::size_t k = 1; k < order.size(); ++k) {
        const float x = many[static_cast<std::size_t>(order[k - 1])];
        const float y = many[static_cast<std::size_t>(order[k])];
        SCOPED_TRACE(k);
        EXPECT_FALSE(std::isnan(x) && !std::isnan(y));
        if (!std::isnan(x) && !std::isnan(y)) {
            EXPECT_LE(x, y);
            if (x == y) {
                EXPECT_LT(order[k - 1], order[k]);
            }
        }
        if (std::isnan(x) && std::isnan(y)) {
            EXPECT_LT(order[k - 1], order[k]);
        }
    }
}

TEST(strategy_ordering, json_keys_equal_as_json_keep_their_order)
{
    const std::vector<icm::const_json> keys = {icm::const_json::parse("1.0"), icm::const_json::parse("0"),
                                               icm::const_json::parse("1"), icm::const_json::parse("true")};
    // 1.0, 1 and true count as equal here, so after 0 they stay at 0, 2, 3. Ranking by JSON type
    // or by text would separate them.
    EXPECT_EQ(sorted_positions(keys), (std::vector<std::int64_t>{1, 0, 2, 3}));
}

TEST(strategy_ordering, compares_keys_by_alternative_then_value)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    using po = std::partial_ordering;
    struct comparison {
        order_key a;
        order_key b;
        po expected;
    };
    // Keys of different alternatives are ranked by alternative alone, so integer 5 is less than
    // float 1.0 and a string is less than any JSON value. NaN is unordered even against itself, so
    // this result alone does not give the sort its rule that NaNs tie at the end.
    const std::vector<comparison> cases = {
        {std::int32_t{5}, 1.0f, po::less},
        {std::int32_t{-3}, std::int32_t{2}, po::less},
        {nan, nan, po::unordered},
        {nan, 1.0f, po::unordered},
        {std::string("ab"), std::string("abc"), po::less},
        {std::string("\xC3\xA9"), std::string("z"), po::greater},
        {std::string("x"), icm::const_json::parse("1"), po::less},
        {icm::const_json::parse("true"), icm::const_json::parse("1"), po::equivalent},
        {icm::const_json::parse("2"), icm::const_json::parse("1"), po::greater},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sqx::impl::compare_order_keys(cases[i].a, cases[i].b), cases[i].expected);
    }
    order_key target = std::string("long text that lives on the heap");
    sqx::impl::assign_order_key(target, order_key(2.5f));
    // The target held a string, so the assignment has to switch the alternative; std::get throws
    // std::bad_variant_access if it did not.
    EXPECT_EQ(std::get<float>(target), 2.5f);
}

// A clause functor that only carries its expression, as the walk reads it.
template <typename T>
query_core::generic_functor<T> carrying(const std::string& select_item, const sqx::table& t)
{
    // Only the expression is filled in; the rest of the functor keeps its defaults, so it serves
    // for walking and not for evaluating rows.
    typename query_core::generic_functor<T>::row_functor f;
    f.expression = compile("SELECT " + select_item + " FROM t", t).selection.front().expression;
    return f;
}

TEST(strategy_names_read, collects_the_columns_each_clause_reads)
{
    const sqx::table t = table_of({{"a", dataset({int_column("x", {1}), int_column("y", {1}), int_column("g", {1})})}});
    auto s = compile("SELECT * FROM t WHERE x > 1 GROUP BY g", t);
    s.order = carrying<float>("SHAPE(y)", t);
    // The flag decides whether GROUP BY is walked as well. The ASSERT on the size guards the
    // indexing that follows.
    const auto with_groups = sqx::impl::collect_referenced_names(s, true);
    ASSERT_EQ(with_groups.columns.size(), 3u);
    EXPECT_EQ(with_groups.columns[0].name, "x");
    EXPECT_EQ(with_groups.columns[0].kinds, std::set{sqx::impl::reference_kind::data});
    EXPECT_EQ(with_groups.columns[1].name, "y");
    // y appears only inside SHAPE, so it is marked as needing its shape and not its data.
    EXPECT_EQ(with_groups.columns[1].kinds, std::set{sqx::impl::reference_kind::shape});
    EXPECT_EQ(with_groups.columns[2].name, "g");
    // g is read by GROUP BY alone, so it drops out when groups are left out, and x and y remain.
    EXPECT_EQ(sqx::impl::collect_referenced_names(s, false).columns.size(), 2u);
    // A column read directly and inside SAMPLE_INFO carries both uses.
    auto both = compile("SELECT * FROM t WHERE x > 1", t);
    both.sample_weight = carrying<double>("SAMPLE_INFO(x)", t);
    const auto uses = sqx::impl::collect_referenced_names(both, true);
    ASSERT_EQ(uses.columns.size(), 1u);
    EXPECT_EQ(uses.columns[0].kinds,
              (std::set{sqx::impl::reference_kind::data, sqx::impl::reference_kind::sample_info}));
}

TEST(strategy_row_count, is_the_shortest_source)
{
    // A minimum over no sources keeps its starting value, the largest int64, so a caller must not
    // take it for a real row count.
    EXPECT_EQ(sqx::impl::table_row_count(sqx::table{}), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(sqx::impl::table_row_count(table_of({{"a", numbered_source(7)}, {"b", numbered_source(3)}})), 3);
    // A source without columns counts as 0 rows and brings the whole table down to 0.
    EXPECT_EQ(sqx::impl::table_row_count(table_of({{"a", numbered_source(7)}, {"b", dataset({})}})), 0);
}

TEST(strategy_flow_utilities, row_count_batch_and_parameter_search)
{
    for (const std::uint32_t n : {0u, 5u}) {
        const auto batch = sqx::impl::make_row_count_batch(n);
        // The row count travels as the length of a single uint8 column, so that column has to be
        // present even for 0 rows.
        ASSERT_EQ(batch.columns.size(), 1u);
        EXPECT_EQ(batch.columns[0].name, "");
        EXPECT_EQ(batch.columns[0].data.size(), n);
        EXPECT_EQ(batch.columns[0].data.dtype(), nd::dtype::uint8);
    }
    // A null expression is answered with false, so an absent clause can be passed in directly.
    EXPECT_FALSE(sqx::impl::has_parameter(nullptr));
    hsql::Expr call(hsql::ExprKind::function_call);
    hsql::Expr literal(hsql::ExprKind::int_literal);
    hsql::Expr nested(hsql::ExprKind::operator_);
    hsql::Expr parameter(hsql::ExprKind::parameter);
    std::vector<hsql::Expr*> arguments = {&literal, &nested};
    std::vector<hsql::Expr*> empty;
    // The tree is call, with list holding literal and nested. The search has to go down through
    // list and also cope with an empty one.
    call.list = &arguments;
    nested.list = &empty;
    EXPECT_FALSE(sqx::impl::has_parameter(&call));
    // The parameter now sits two levels down, reached through list and then second; a search that
    // followed list alone would miss it.
    nested.second = &parameter;
    EXPECT_TRUE(sqx::impl::has_parameter(&call));
    // The nodes are the test's own; none may be freed by the tree.
    call.list = nullptr;
    nested.list = nullptr;
    nested.second = nullptr;
}

TEST(strategy_flow_utilities, the_query_counter_is_made_once_whatever_the_callers)
{
    // The once-only creation is the process's: a run of this test after
    // another in the same process (or after the counter tests dropped the
    // counter) would find it spent. The threadsafe style runs the check in
    // a freshly started copy of this executable, where no call came first.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process reports through its exit code: 0 when the counter stayed the same, 1 when
    // there was none, 2 when a later call replaced it.
    EXPECT_EXIT(
        {
            std::vector<std::thread> callers;
            for (int k = 0; k < 8; ++k) {
                // Eight threads make 100 calls each, so the first calls can race to create the
                // counter.
                callers.emplace_back([] {
                    for (int i = 0; i < 100; ++i) {
                        sqx::impl::ensure_query_counter();
                    }
                });
            }
            for (auto& c : callers) {
                // All callers must be done before the counter is read, or it could be seen before
                // it is made.
                c.join();
            }
            const auto counter = sqx::query_counter();
            if (counter == nullptr) {
                std::fputs("no counter after the first calls\n", stderr);
                std::_Exit(1);
            }
            // A later call leaves the counter made by the first alone.
            sqx::impl::ensure_query_counter();
            std::_Exit(sqx::query_counter() == counter ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
