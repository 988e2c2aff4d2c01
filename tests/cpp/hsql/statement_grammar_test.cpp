/*
 * Parses SQL texts and checks the statements they turn into, clause by clause: field values
 * directly, and expressions through their rendered text. Most tests call parse, assert that the
 * outcome is valid before following its pointers, and then look into the tree that the outcome
 * owns. Tables of cases cover the written forms of a clause and the kind given to each statement.
 * The last test also registers a recording_sink with the logger registry around its parses, to see
 * what the grammar logs.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "hsql/other_statements.hpp"
#include "parse_helpers.hpp"

namespace {

using hsql_test::parse;
using hsql_test::render;

// Gives the items separated by a comma and a space, as in "a, b", so that one comparison checks
// their number, order and content.
std::string render_all(const std::vector<hsql::Expr*>* list)
{
    return hsql_test::render_list(list);
}

// Puts nearly all the clauses into one text to show that neighbours do not take each other's
// parts. The clauses that were not written must stay null, as the last three expectations check.
TEST(statement_grammar, a_rich_query_builds_every_clause)
{
    const auto outcome = parse("SELECT x[1:3, 2], j['k'], ARRAY[1, 2] AS arr, f(a: 1, b: y) FROM ds AS d "
                               "WHERE d.label = 'cat' AND score BETWEEN 0.5 AND 1 "
                               "GROUP BY video_id ACROSS SPACE UNGROUP BY SPLIT "
                               "ORDER BY score DESC, id LIMIT 10 OFFSET 5 SAMPLE BY w REPLACE FALSE LIMIT 10 PERCENT");
    ASSERT_TRUE(outcome.valid()) << outcome.message();
    const auto& select = outcome.select();
    // An underscore marks an absent part, here the step of the slice 1:3. Braces mark a call with
    // keyed arguments, where a positional call such as count(a) keeps its parentheses.
    EXPECT_EQ(render_all(select.select_list), "x[slice(1:3:_), 2], j['k'], ARRAY[1, 2] AS arr, f{a: 1, b: y}");
    ASSERT_NE(select.from, nullptr);
    EXPECT_EQ(select.from->ref_kind, hsql::TableRefKind::name);
    EXPECT_STREQ(select.from->name, "ds");
    EXPECT_EQ(select.from->schema, nullptr);
    ASSERT_NE(select.from->alias, nullptr);
    EXPECT_STREQ(select.from->alias->name, "d");
    EXPECT_EQ(render(select.where->condition), "(and (= d.label 'cat') (between score [0.5f, 1]))");
    ASSERT_NE(select.group_by, nullptr);
    EXPECT_EQ(render_all(select.group_by->columns), "video_id");
    EXPECT_EQ(select.group_by->across, hsql::AcrossKind::space);
    EXPECT_EQ(select.group_by->having, nullptr);
    ASSERT_NE(select.ungroup, nullptr);
    EXPECT_TRUE(select.ungroup->split);
    // SPLIT is recorded as a flag with no expression; the other written forms, tested further
    // down, set the expression and leave the flag false.
    EXPECT_EQ(select.ungroup->expr, nullptr);
    ASSERT_NE(select.order, nullptr);
    ASSERT_EQ(select.order->size(), 2u);
    EXPECT_EQ((*select.order)[0]->direction, hsql::OrderDirection::descending);
    EXPECT_EQ(render((*select.order)[0]->expr), "score");
    EXPECT_EQ((*select.order)[1]->direction, hsql::OrderDirection::ascending);
    // The text has two limits. The one before SAMPLE BY fills select.limit, and the one after it
    // goes to the sample clause, with its own percent flag.
    EXPECT_EQ(render(select.limit->limit), "10");
    EXPECT_EQ(render(select.limit->offset), "5");
    ASSERT_NE(select.sample, nullptr);
    EXPECT_EQ(render(select.sample->weight), "w");
    EXPECT_FALSE(select.sample->replace);
    ASSERT_NE(select.sample->limit, nullptr);
    EXPECT_EQ(render(select.sample->limit->count), "10");
    EXPECT_TRUE(select.sample->limit->percent);
    EXPECT_EQ(select.set_operations, nullptr);
    EXPECT_EQ(select.expand, nullptr);
    EXPECT_EQ(select.distinct, nullptr);
}

TEST(statement_grammar, clauses_take_their_written_forms)
{
    struct clause_case {
        std::string text;
        bool replace;
        bool has_sample_limit;
        bool percent;
    };
    // Sampling replaces unless FALSE is written: leaving REPLACE out, writing it bare and writing
    // REPLACE TRUE all give true.
    const clause_case samples[] = {
        {"SELECT a FROM t SAMPLE BY w", true, false, false},
        {"SELECT a FROM t SAMPLE BY w REPLACE", true, false, false},
        {"SELECT a FROM t SAMPLE BY w REPLACE TRUE LIMIT 3", true, true, false},
        {"SELECT a FROM t SAMPLE BY w REPLACE FALSE LIMIT 10 PERCENT", false, true, true},
        {"SELECT a FROM t SAMPLE BY w LIMIT 4", true, true, false},
    };
    for (const auto& c : samples) {
        SCOPED_TRACE(c.text);
        const auto outcome = parse(c.text);
        ASSERT_TRUE(outcome.valid()) << outcome.message();
        ASSERT_NE(outcome.select().sample, nullptr);
        EXPECT_EQ(outcome.select().sample->replace, c.replace);
        EXPECT_EQ(outcome.select().sample->limit != nullptr, c.has_sample_limit);
        // The sample limit is null when none was written, so percent can be read just in the cases
        // that have one.
        if (c.has_sample_limit) {
            EXPECT_EQ(outcome.select().sample->limit->percent, c.percent);
        }
    }

    struct limit_case {
        std::string text;
        std::string limit;
        std::string offset;
    };
    // TOP and LIMIT fill the same field, and LIMIT wins when both are written: TOP 5 with LIMIT 10
    // gives 10. LIMIT ALL still creates the clause but leaves its limit absent, so it can carry an
    // offset, as in the case with OFFSET 4.
    const limit_case limits[] = {
        {"SELECT TOP 5 * FROM t", "5", "_"},
        {"SELECT TOP 5 * FROM t LIMIT 10", "10", "_"},
        {"SELECT a FROM t LIMIT 3", "3", "_"},
        {"SELECT a FROM t OFFSET 2", "_", "2"},
        {"SELECT a FROM t LIMIT ALL", "_", "_"},
        {"SELECT a FROM t LIMIT ALL OFFSET 4", "_", "4"},
        {"SELECT a FROM t LIMIT ? OFFSET ?", "?0", "?1"},
    };
    for (const auto& c : limits) {
        SCOPED_TRACE(c.text);
        const auto outcome = parse(c.text);
        ASSERT_TRUE(outcome.valid()) << outcome.message();
        ASSERT_NE(outcome.select().limit, nullptr);
        EXPECT_EQ(render(outcome.select().limit->limit), c.limit);
        EXPECT_EQ(render(outcome.select().limit->offset), c.offset);
    }

    const auto group = parse("SELECT a FROM t GROUP BY a, b HAVING count(a) > 1");
    ASSERT_TRUE(group.valid()) << group.message();
    EXPECT_EQ(render_all(group.select().group_by->columns), "a, b");
    EXPECT_EQ(render(group.select().group_by->having), "(> count(a) 1)");
    // Time is what a GROUP BY gets without an ACROSS part; the rich query above covers ACROSS
    // SPACE.
    EXPECT_EQ(group.select().group_by->across, hsql::AcrossKind::time);

    // Both a plain number and an array are accepted, and they arrive as the clause's expression.
    for (const char* text : {"SELECT a FROM t UNGROUP BY 3", "SELECT a FROM t UNGROUP BY ARRAY[1, 2]"}) {
        SCOPED_TRACE(text);
        const auto ungroup = parse(text);
        ASSERT_TRUE(ungroup.valid()) << ungroup.message();
        EXPECT_FALSE(ungroup.select().ungroup->split);
        EXPECT_NE(ungroup.select().ungroup->expr, nullptr);
    }

    const auto distinct = parse("SELECT DISTINCT ON (a) a, b FROM t");
    ASSERT_TRUE(distinct.valid()) << distinct.message();
    EXPECT_EQ(render_all(distinct.select().distinct->on), "a");
}

// The left statement is the root, and each right-hand statement sits in the nested field of a
// link. Where ORDER BY and LIMIT end up depends on the parentheses, so the same closing clauses
// are checked in both places.
TEST(statement_grammar, set_operations_hang_on_the_left_statement)
{
    // Without parentheses the closing clauses belong to the set operation.
    const auto plain = parse("SELECT a FROM t UNION ALL SELECT b FROM u ORDER BY b LIMIT 3");
    ASSERT_TRUE(plain.valid()) << plain.message();
    ASSERT_NE(plain.select().set_operations, nullptr);
    ASSERT_EQ(plain.select().set_operations->size(), 1u);
    const auto* link = plain.select().set_operations->front();
    EXPECT_EQ(link->set_kind, hsql::SetKind::union_);
    EXPECT_TRUE(link->all);
    ASSERT_NE(link->order, nullptr);
    ASSERT_NE(link->limit, nullptr);
    EXPECT_EQ(render(link->limit->limit), "3");
    EXPECT_STREQ(link->nested->from->name, "u");
    // The clauses must be on the link alone: a copy on either statement would order or limit that
    // side by itself.
    EXPECT_EQ(link->nested->order, nullptr);
    EXPECT_EQ(plain.select().order, nullptr);

    // After a parenthesised left side, they belong to the right-hand statement.
    const auto paren = parse("(SELECT a FROM t) UNION SELECT b FROM u ORDER BY b LIMIT 3");
    ASSERT_TRUE(paren.valid()) << paren.message();
    const auto* right = paren.select().set_operations->front();
    EXPECT_EQ(right->order, nullptr);
    EXPECT_EQ(right->limit, nullptr);
    ASSERT_NE(right->nested->order, nullptr);
    EXPECT_EQ(render(right->nested->limit->limit), "3");

    const auto chain = parse("SELECT a FROM t INTERSECT SELECT b FROM u EXCEPT SELECT c FROM v");
    ASSERT_TRUE(chain.valid()) << chain.message();
    // The chain nests to the right: the first statement holds the INTERSECT link, and the EXCEPT
    // link hangs on that link's nested statement. It is read as a INTERSECT (b EXCEPT c), not as
    // two links side by side on the root.
    const auto* first = chain.select().set_operations->front();
    EXPECT_EQ(first->set_kind, hsql::SetKind::intersect);
    ASSERT_NE(first->nested->set_operations, nullptr);
    EXPECT_EQ(first->nested->set_operations->front()->set_kind, hsql::SetKind::except);
}

// The last join written is the root, and the earlier ones lie down its left side. A comma list is
// built differently, as one flat cross product, and a natural join carries no condition.
TEST(statement_grammar, joins_chain_to_the_left)
{
    const auto outcome = parse("SELECT * FROM a JOIN b ON a.x = b.x LEFT JOIN c AS k USING (id)");
    ASSERT_TRUE(outcome.valid()) << outcome.message();
    const auto* top = outcome.select().from;
    ASSERT_EQ(top->ref_kind, hsql::TableRefKind::join);
    EXPECT_EQ(top->join->join_kind, hsql::JoinKind::left);
    // The left side is itself a join, with neither alias nor name: its column stays unqualified.
    EXPECT_EQ(render(top->join->condition), "(= id k.id)");
    ASSERT_EQ(top->join->left->ref_kind, hsql::TableRefKind::join);
    EXPECT_EQ(top->join->left->join->join_kind, hsql::JoinKind::inner);
    EXPECT_EQ(render(top->join->left->join->condition), "(= a.x b.x)");

    const auto cross = parse("SELECT * FROM a, b, (SELECT 1) s");
    ASSERT_TRUE(cross.valid()) << cross.message();
    ASSERT_EQ(cross.select().from->ref_kind, hsql::TableRefKind::cross_product);
    // Three tables give one list of three entries, not a cross product within a cross product.
    ASSERT_EQ(cross.select().from->list->size(), 3u);
    const auto* sub = (*cross.select().from->list)[2];
    EXPECT_EQ(sub->ref_kind, hsql::TableRefKind::subquery);
    EXPECT_STREQ(sub->alias->name, "s");

    const auto natural = parse("SELECT * FROM a NATURAL JOIN b");
    ASSERT_TRUE(natural.valid()) << natural.message();
    EXPECT_EQ(natural.select().from->join->join_kind, hsql::JoinKind::natural);
    EXPECT_EQ(natural.select().from->join->condition, nullptr);
}

TEST(statement_grammar, parameters_are_numbered_in_text_order_across_statements)
{
    const auto outcome = parse("SELECT ? , ? FROM t WHERE a = ?; SELECT b FROM u WHERE c IN (?, ?)");
    ASSERT_TRUE(outcome.valid()) << outcome.message();
    // Asserted, not just expected, because the loop below indexes up to 4.
    ASSERT_EQ(outcome.result->parameters.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcome.result->parameters[i]->kind, hsql::ExprKind::parameter);
        EXPECT_EQ(outcome.result->parameters[i]->int_value, static_cast<std::int64_t>(i));
        // Both integer fields carry the parameter's position in the text.
        EXPECT_EQ(outcome.result->parameters[i]->int_value2, static_cast<std::int64_t>(i));
    }
    // The numbering runs on across the semicolon: the first statement uses 0 to 2, so the second
    // begins at 3.
    EXPECT_EQ(render(outcome.select(1).where->condition), "(in c [?3, ?4])");
}

TEST(statement_grammar, statements_split_at_semicolons_with_their_lengths)
{
    const auto two = parse("SELECT 1 FROM t; SELECT 2");
    ASSERT_TRUE(two.valid()) << two.message();
    ASSERT_EQ(two.result->statements.size(), 2u);
    // Each length runs to the token that closed the statement.
    EXPECT_EQ(two.result->statements[0]->string_length, 16u);
    EXPECT_EQ(two.result->statements[1]->string_length, 9u);

    const auto trailing = parse("SELECT 1 FROM t;");
    ASSERT_TRUE(trailing.valid()) << trailing.message();
    // The closing semicolon does not start an empty second statement.
    EXPECT_EQ(trailing.result->statements.size(), 1u);
}

TEST(statement_grammar, other_statements_parse_into_their_kinds)
{
    struct kind_case {
        std::string text;
        hsql::StatementKind kind;
    };
    // Several spellings share a kind: TRUNCATE counts as a delete, DEALLOCATE as a drop and
    // DESCRIBE as a show. COPY is split by its direction, FROM giving an import and TO an export.
    // The table checks the kind and that one statement came out, not the contents.
    const kind_case cases[] = {
        {"INSERT INTO t VALUES (1, 'a')", hsql::StatementKind::insert},
        {"INSERT INTO t (a) SELECT b FROM u", hsql::StatementKind::insert},
        {"UPDATE t SET a = 1, b = b + 1 WHERE c", hsql::StatementKind::update},
        {"DELETE FROM s.t WHERE a", hsql::StatementKind::delete_},
        {"TRUNCATE t", hsql::StatementKind::delete_},
        {"CREATE TABLE IF NOT EXISTS t (a INT NOT NULL, b VARCHAR(3) NULL, c DECIMAL(5, 2), PRIMARY KEY (a))",
         hsql::StatementKind::create},
        {"CREATE TABLE t FROM TBL FILE 'x'", hsql::StatementKind::create},
        {"CREATE TABLE t AS SELECT a FROM u", hsql::StatementKind::create},
        {"CREATE INDEX i ON t (a, b)", hsql::StatementKind::create},
        {"CREATE VIEW v (a) AS SELECT a FROM u", hsql::StatementKind::create},
        {"DROP TABLE IF EXISTS t", hsql::StatementKind::drop},
        {"DROP INDEX i", hsql::StatementKind::drop},
        {"DEALLOCATE PREPARE p", hsql::StatementKind::drop},
        {"ALTER TABLE t DROP COLUMN IF EXISTS c", hsql::StatementKind::alter},
        {"PREPARE p FROM 'SELECT 1'", hsql::StatementKind::prepare},
        {"EXECUTE p (1, 'a')", hsql::StatementKind::execute},
        {"IMPORT FROM CSV FILE 'x' INTO t", hsql::StatementKind::import_},
        {"COPY t FROM 'x' WITH FORMAT bin", hsql::StatementKind::import_},
        {"COPY t TO 'x'", hsql::StatementKind::export_},
        {"SHOW TABLES", hsql::StatementKind::show},
        {"DESCRIBE t", hsql::StatementKind::show},
        {"BEGIN TRANSACTION", hsql::StatementKind::transaction},
        {"ROLLBACK", hsql::StatementKind::transaction},
        {"SELECT a FROM t FOR UPDATE OF t NOWAIT", hsql::StatementKind::select},
        {"WITH w AS (SELECT 1) SELECT a FROM w", hsql::StatementKind::select},
        {"SELECT a FROM t WITH HINT (fast, cache(1, 'x'))", hsql::StatementKind::select},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto outcome = parse(c.text);
        ASSERT_TRUE(outcome.valid()) << outcome.message();
        ASSERT_EQ(outcome.result->statements.size(), 1u);
        EXPECT_EQ(outcome.result->statements[0]->kind, c.kind);
    }

    const auto create = parse("CREATE TABLE t (a INT NOT NULL, b VARCHAR(3) NULL, PRIMARY KEY (a))");
    // The cast is unchecked and relies on the text being a CREATE statement. The reference points
    // into create's result, so create has to outlive it.
    const auto& table = static_cast<const hsql::CreateStatement&>(*create.result->statements[0]);
    // PRIMARY KEY (a) stands among the columns in the text but is kept in constraints, so two
    // columns remain.
    ASSERT_EQ(table.columns->size(), 2u);
    EXPECT_FALSE((*table.columns)[0]->nullable);
    EXPECT_TRUE((*table.columns)[1]->nullable);
    EXPECT_EQ((*table.columns)[1]->type.data_type, hsql::ColumnDataType::varchar);
    EXPECT_EQ((*table.columns)[1]->type.length, 3);
    ASSERT_EQ(table.constraints->size(), 1u);
    EXPECT_EQ(table.constraints->front()->constraint_kind, hsql::ConstraintKind::primary_key);

    const auto hinted = parse("SELECT a FROM t WITH HINT (fast, cache(1, 'x'))");
    // Hints are read through the base statement, so no cast is needed. A hint written without
    // arguments renders with empty parentheses.
    EXPECT_EQ(render_all(hinted.result->statements[0]->hints), "HINT fast(), HINT cache(1, 'x')");
}

// Keeps each logged message as one line of level, logger name and text, for a test to compare
// afterwards. A mutex guards the lines, since log may be called from whichever thread is logging.
class recording_sink : public base::logger_adapter {
public:
    std::string name() const override { return "expand-warning-test"; }
    void log(int level, const std::string& logger, const std::string& message) override
    {
        std::lock_guard lock(mutex_);
        records_.push_back(std::to_string(level) + " " + logger + " " + message);
    }
    // Returns a copy made under the lock, so the caller can go through it while logging continues.
    std::vector<std::string> records()
    {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> records_;
};

TEST(statement_grammar, expand_by_is_parsed_and_logged_as_deprecated)
{
    // Shared ownership keeps the sink, and with it the recorded lines, alive for the test after
    // the registry has let go of it.
    auto sink = std::make_shared<recording_sink>();
    base::logger_registry::add(sink);
    const auto one = parse("SELECT a FROM t EXPAND BY 2");
    const auto two = parse("SELECT a FROM t EXPAND BY 1 3 OVERLAP FALSE AS window");
    // Removed by name before the first assertion, because a failing ASSERT leaves the test at once
    // and would leave the sink registered for the tests that follow.
    base::logger_registry::remove(sink->name());

    ASSERT_TRUE(one.valid()) << one.message();
    const auto* expand = one.select().expand;
    ASSERT_NE(expand, nullptr);
    // A single number applies to both sides, so EXPAND BY 2 gives 2 before and 2 after, while 1 3
    // sets them apart. Overlap is on unless FALSE is written, and a missing name is an empty
    // string, not null.
    EXPECT_EQ(expand->before, 2);
    EXPECT_EQ(expand->after, 2);
    EXPECT_TRUE(expand->overlap);
    EXPECT_STREQ(expand->name, "");
    ASSERT_TRUE(two.valid()) << two.message();
    EXPECT_EQ(two.select().expand->before, 1);
    EXPECT_EQ(two.select().expand->after, 3);
    EXPECT_FALSE(two.select().expand->overlap);
    EXPECT_STREQ(two.select().expand->name, "window");

    const std::string warning = std::to_string(base::log_level::warning) + " " + std::string(base::logger_names::sqx) +
                                " EXPAND BY is deprecated and will be removed in a future release.";
    // Exactly one warning for each of the two parses, in the sink's own line format; a repeated or
    // additional message would make the lists differ.
    EXPECT_EQ(sink->records(), (std::vector<std::string>{warning, warning}));
}

} // namespace
