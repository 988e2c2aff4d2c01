/*
 * Checks how the FROM clause of a parsed statement turns into a from_source: a variant holding a
 * name, sub query, list, join or nothing, with an optional alias beside it. The tests go from
 * query text through the parser to make_from_source, then establish which alternative is held
 * before reading its fields. Lists and joins nest further sources, so the same checks apply to
 * their parts. Refused joins are compared by the text of the parser_error they raise.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sqx/compile/exception.hpp"
#include "sqx/executor/from_source.hpp"
#include "sqx/flow/parse_query.hpp"
#include "support/await_promise.hpp"

namespace {

using namespace sqx::from_forms;

sqx::from_source from_of(const std::string& text)
{
    const auto statement = sqx::impl::parse_query(text, false);
    // The 1 switches the conversion on; with 0 the same kind of clause gives none, as the last
    // test shows. The statement is local, so the tests read the returned source after this handle
    // to it has gone.
    return sqx::impl::make_from_source(statement->from, 1);
}

TEST(make_from_source, names_sub_queries_and_lists_keep_their_aliases)
{
    const auto named = from_of("SELECT * FROM \"s3://b/ds\" AS a");
    ASSERT_TRUE(std::holds_alternative<name>(named.source));
    EXPECT_EQ(std::get<name>(named.source).text, "s3://b/ds");
    EXPECT_EQ(named.alias, std::optional<std::string>("a"));

    const auto plain = from_of("SELECT * FROM t");
    EXPECT_FALSE(plain.alias.has_value());

    // The alias s belongs to the outer source, while the sub query keeps a statement of its own.
    const auto nested = from_of("SELECT * FROM (SELECT x FROM t) AS s");
    ASSERT_TRUE(std::holds_alternative<sub_query>(nested.source));
    EXPECT_NE(std::get<sub_query>(nested.source).statement, nullptr);
    EXPECT_EQ(nested.alias, std::optional<std::string>("s"));

    const auto listed = from_of("SELECT * FROM a, b AS y, c");
    ASSERT_TRUE(std::holds_alternative<list>(listed.source));
    const auto& items = std::get<list>(listed.source).items;
    // The size must hold before the items are indexed. Items keep the order of the text, and the
    // alias of b stays on the middle item.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(std::get<name>(items[0].source).text, "a");
    EXPECT_EQ(std::get<name>(items[2].source).text, "c");
    EXPECT_EQ(items[1].alias, std::optional<std::string>("y"));
}

TEST(make_from_source, joins_take_the_columns_of_their_equality)
{
    const auto joined = from_of("SELECT * FROM a JOIN b ON a.x = b.y");
    ASSERT_TRUE(std::holds_alternative<join>(joined.source));
    const auto& j = std::get<join>(joined.source);
    EXPECT_EQ(j.left_table, "a");
    EXPECT_EQ(j.right_table, "b");
    EXPECT_EQ(j.left_column, "x");
    EXPECT_EQ(j.right_column, "y");
    // A plain JOIN is recorded as kind 0.
    EXPECT_EQ(j.kind, 0);
    EXPECT_EQ(std::get<name>(j.left->source).text, "a");
    EXPECT_EQ(std::get<name>(j.right->source).text, "b");

    // The join is taken by value because the from_source it comes from is a temporary that ends
    // with this line. Columns without a qualifier leave both table names empty instead of being
    // assigned to a and b by position.
    const auto bare = std::get<join>(from_of("SELECT * FROM a JOIN b ON x = y").source);
    EXPECT_EQ(bare.left_table, "");
    EXPECT_EQ(bare.right_table, "");
}

TEST(make_from_source, refused_joins_name_their_fault)
{
    struct row {
        const char* query;
        const char* message;
    };
    // The first query fails on its operator. The second has the right operator but a literal on
    // one side, so it gets the longer message.
    const row cases[] = {
        {"SELECT * FROM a JOIN b ON a.x > b.y", "Only equality comparison is supported in join ON condition."},
        {"SELECT * FROM a JOIN b ON a.x = 1",
         "Only equality comparison between columns is supported in join ON condition."},
        {"SELECT * FROM a NATURAL JOIN b", "NATURAL JOIN is not supported."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(test_support::thrown_text<sqx::parser_error>([&] { from_of(c.query); }), c.message);
    }
}

TEST(make_from_source, switched_off_or_absent_gives_none)
{
    // The query has an alias, so its absence below shows that switching off drops the alias
    // together with the source.
    const auto statement = sqx::impl::parse_query("SELECT * FROM t AS a", false);
    const auto off = sqx::impl::make_from_source(statement->from, 0);
    EXPECT_TRUE(std::holds_alternative<none>(off.source));
    EXPECT_FALSE(off.alias.has_value());
    // A null clause gives none even with the switch on.
    EXPECT_TRUE(std::holds_alternative<none>(sqx::impl::make_from_source(nullptr, 1).source));
}

} // namespace
