// The plainest point query texts, recognised without the engine's parser:
// every text so recognised is the point query the engine's parse of the
// same (translated) text is recognised as, column for column, literal for
// literal and limit for limit; the plainest forms are recognised; any text
// beyond them (quoted or dotted names, keywords as names, other operators,
// signs, casts, comments, a second statement) is left to the parser. Cases
// from a table, then random texts built from those pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "query_engine/point/direct_point_query.hpp"
#include "query_engine/point/point_query_rules.hpp"
#include "query_engine/translate/pg_translate.hpp"
#include "scan_test_support.hpp"

namespace {

using query_engine::point_query;

template <typename T>
std::shared_ptr<heimdall::column_view> numbers(const std::string& name, nd::dtype dtype)
{
    return std::make_shared<test_columns::memory_column>(
        name, nd::impl::make_vector_array(std::vector<T>{T(1), T(2), T(3)}),
        morvenic_core::type::make_generic(nd::type(dtype, icm::shape{})));
}

std::unique_ptr<query_engine::dataset_view_scan_source> make_source()
{
    icm::vector<nd::array> texts;
    for (const char* t : {"w5", "a", "b"}) {
        texts.push_back(nd::make_string_array(t));
    }
    std::vector<std::shared_ptr<heimdall::column_view>> columns;
    columns.push_back(numbers<std::int64_t>("id", nd::dtype::int64));
    columns.push_back(numbers<float>("x", nd::dtype::float32));
    columns.push_back(std::make_shared<test_columns::memory_column>("t", nd::impl::make_dynamic_array(std::move(texts)),
                                                                    morvenic_core::type::make_text()));
    columns.push_back(numbers<std::int32_t>("Score", nd::dtype::int32));
    columns.push_back(numbers<std::uint8_t>("u", nd::dtype::uint8));
    // A keyword of the engine as a column name: quoted it names the column,
    // unquoted the parser refuses it.
    columns.push_back(numbers<std::int64_t>("order", nd::dtype::int64));
    // A list and a JSON column: shown as they are, never the filter.
    icm::vector<nd::array> lists;
    icm::vector<nd::dict> dicts;
    for (std::int32_t r = 0; r < 3; ++r) {
        lists.push_back(nd::impl::make_vector_array(icm::vector<std::int32_t>(static_cast<std::size_t>(r), r)));
        dicts.emplace_back(icm::parse_json(R"({"a": 1})"));
    }
    columns.push_back(std::make_shared<test_columns::memory_column>(
        "l", nd::impl::make_dynamic_array(std::move(lists)),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int32, icm::shape::dynamic()))));
    columns.push_back(std::make_shared<test_columns::memory_column>("j", nd::impl::make_vector_array(std::move(dicts)),
                                                                    morvenic_core::dict_type{}));
    return scan_test::make_source(std::move(columns));
}

class point_query_text : public ::testing::Test {
protected:
    // The parsed form: the point query the engine's parse of the text is
    // recognised as; nullopt when it parses into anything else or fails.
    std::optional<point_query> parsed(const std::string& sql)
    {
        duckdb::vector<duckdb::unique_ptr<duckdb::SQLStatement>> statements;
        try {
            statements = connection.ExtractStatements(sql);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (statements.size() != 1) {
            return std::nullopt;
        }
        return query_engine::recognise_point_query(*statements.front(), *source, "morvenic");
    }

    // Both forms of the text as the session sees it (translated first);
    // fails the test when the text form recognises what the parsed one
    // does not, or something else. Whether the text form recognised it.
    bool agree(const std::string& text)
    {
        const auto sql = query_engine::translate_pg_query(text);
        const auto fast = query_engine::recognise_point_query_text(sql, *source, "morvenic");
        if (!fast) {
            return false;
        }
        const auto slow = parsed(sql);
        EXPECT_TRUE(slow.has_value()) << "recognised without the parser only: " << text;
        if (!slow) {
            return true;
        }
        EXPECT_EQ(fast->columns, slow->columns) << text;
        EXPECT_EQ(fast->filter_column, slow->filter_column) << text;
        EXPECT_EQ(fast->comparisons.size(), slow->comparisons.size()) << text;
        for (std::size_t k = 0; k < std::min(fast->comparisons.size(), slow->comparisons.size()); ++k) {
            EXPECT_EQ(fast->comparisons[k].comparison, slow->comparisons[k].comparison) << text;
            EXPECT_EQ(fast->comparisons[k].value.type(), slow->comparisons[k].value.type()) << text;
            EXPECT_EQ(fast->comparisons[k].value.ToString(), slow->comparisons[k].value.ToString()) << text;
        }
        EXPECT_EQ(fast->one_of.size(), slow->one_of.size()) << text;
        for (std::size_t k = 0; k < std::min(fast->one_of.size(), slow->one_of.size()); ++k) {
            EXPECT_EQ(fast->one_of[k].type(), slow->one_of[k].type()) << text;
            EXPECT_EQ(fast->one_of[k].ToString(), slow->one_of[k].ToString()) << text;
        }
        EXPECT_EQ(fast->limit, slow->limit) << text;
        return true;
    }

    duckdb::DuckDB database{nullptr};
    duckdb::Connection connection{database};
    std::unique_ptr<query_engine::dataset_view_scan_source> source = make_source();
};

TEST_F(point_query_text, recognises_the_plainest_texts_as_the_parser_does_and_leaves_the_rest)
{
    struct case_ {
        const char* sql;
        bool recognised;
    };
    const case_ cases[] = {
        {"SELECT id, x FROM morvenic WHERE id = 12345", true},
        {"select id,x from morvenic where id=12345", true},
        {"  SeLeCt\tid ,\n x\r\nFROM morvenic WHERE id = 0 ;  ", true},
        {"SELECT * FROM morvenic WHERE t = 'w5'", true},
        {"SELECT t, t, id FROM morvenic WHERE t = 'a b-c_%?' LIMIT 7", true},
        {"SELECT Score FROM morvenic WHERE Score = 2147483647", true},
        {"SELECT u FROM morvenic WHERE u = 255 LIMIT 0;", true},
        {"SELECT id FROM morvenic WHERE id = 999999999999999999", true},
        {"SELECT id, l, j FROM morvenic WHERE id = 5", true},
        {"SELECT j FROM morvenic WHERE t IN ('a', 'b')", true},
        {"SELECT id FROM morvenic WHERE l = 5", false},
        {"SELECT id FROM morvenic WHERE j = 'a'", false},
        {"SELECT id FROM morvenic WHERE j = 5", false},
        // An integer that does not fit the column, or a literal of another
        // kind: the engine's cast decides, as for the parsed form.
        {"SELECT u FROM morvenic WHERE u = 256", false},
        {"SELECT id FROM morvenic WHERE id = '5'", false},
        {"SELECT id FROM morvenic WHERE t = 5", false},
        {"SELECT id FROM morvenic WHERE x = 1", false},
        // Names not written as the source writes them.
        {"SELECT ID FROM morvenic WHERE id = 1", false},
        {"SELECT score FROM morvenic WHERE id = 1", false},
        {"SELECT id FROM Morvenic WHERE id = 1", false},
        {"SELECT \"id\" FROM morvenic WHERE id = 1", false},
        {"SELECT id FROM \"morvenic\" WHERE id = 1", false},
        {"SELECT morvenic.id FROM morvenic WHERE id = 1", false},
        {"SELECT id FROM main.morvenic WHERE id = 1", false},
        {"SELECT id FROM morvenic m WHERE id = 1", false},
        {"SELECT order FROM morvenic WHERE id = 1", false},
        {"SELECT \"order\" FROM morvenic WHERE id = 1", false},
        {"SELECT id FROM morvenic WHERE nothing = 1", false},
        // Ranges and short lists of literals over one column.
        {"SELECT * FROM morvenic WHERE id >= 5 AND id < 105", true},
        {"SELECT id FROM morvenic WHERE id>5 AND id<=7", true},
        {"SELECT id FROM morvenic WHERE id < 5", true},
        {"SELECT id FROM morvenic WHERE id > 5 AND id > 2 AND id <= 9 AND id = 7", true},
        {"SELECT id FROM morvenic WHERE id > 1 AND id > 2 AND id > 3 AND id > 4 AND id > 5", false},
        {"SELECT id FROM morvenic WHERE (id >= 5 AND id < 105) LIMIT 3", true},
        {"SELECT id FROM morvenic WHERE id BETWEEN 5 AND 10", true},
        {"SELECT t FROM morvenic WHERE t BETWEEN 'a' AND 'b'", true},
        {"SELECT t FROM morvenic WHERE t >= 'a' AND t < 'w'", true},
        {"SELECT id FROM morvenic WHERE id IN (1, 2, 3)", true},
        {"SELECT id FROM morvenic WHERE id IN (3,3 , 1)", true},
        {"SELECT id FROM morvenic WHERE id IN (1)", true},
        {"SELECT id FROM morvenic WHERE t IN ('a', 'w5') LIMIT 1", true},
        {"SELECT u FROM morvenic WHERE u IN (1, 256)", false},
        {"SELECT u FROM morvenic WHERE u < 256", false},
        {"SELECT id FROM morvenic WHERE id IN (1, 'a')", false},
        {"SELECT id FROM morvenic WHERE id IN ()", false},
        {"SELECT id FROM morvenic WHERE id IN (1,)", false},
        {"SELECT id FROM morvenic WHERE id NOT IN (1, 2)", false},
        {"SELECT id FROM morvenic WHERE id NOT BETWEEN 1 AND 2", false},
        {"SELECT id FROM morvenic WHERE id BETWEEN SYMMETRIC 1 AND 2", false},
        {"SELECT id FROM morvenic WHERE id > 5 AND x < 1", false},
        {"SELECT id FROM morvenic WHERE id > 5 AND Score < 1", false},
        {"SELECT id FROM morvenic WHERE id > 5 OR id < 1", false},
        {"SELECT id FROM morvenic WHERE id >= 5 AND (id < 105)", true},
        {"SELECT id FROM morvenic WHERE (id >= 5) AND (id < 105 AND id > 7)", false},
        {"SELECT id FROM morvenic WHERE x < 1", false},
        // Other operators, signs, forms of literals.
        {"SELECT id FROM morvenic WHERE id == 1", false},
        {"SELECT id FROM morvenic WHERE id <> 1", false},
        {"SELECT id FROM morvenic WHERE id >> 1", false},
        {"SELECT id FROM morvenic WHERE id =< 1", false},
        {"SELECT id FROM morvenic WHERE id != 1", false},
        {"SELECT id FROM morvenic WHERE id = -1", false},
        {"SELECT id FROM morvenic WHERE id = +1", false},
        {"SELECT id FROM morvenic WHERE id = 007", false},
        {"SELECT id FROM morvenic WHERE id = 1.0", false},
        {"SELECT id FROM morvenic WHERE id = 1e3", false},
        {"SELECT id FROM morvenic WHERE id = 0x10", false},
        {"SELECT id FROM morvenic WHERE id = 1_000", false},
        {"SELECT id FROM morvenic WHERE id = 12345678901234567890", false},
        {"SELECT id FROM morvenic WHERE id = 1::BIGINT", false},
        {"SELECT id FROM morvenic WHERE t = 'it''s'", false},
        {"SELECT id FROM morvenic WHERE t = 'a\\b'", false},
        {"SELECT id FROM morvenic WHERE t = E'a'", false},
        {"SELECT id FROM morvenic WHERE t = 'a' 'b'", false},
        {"SELECT id FROM morvenic WHERE t = '\xc3\xa9'", false},
        {"SELECT id FROM morvenic WHERE t = 'open", false},
        {"SELECT id FROM morvenic WHERE 1 = id", false},
        // Other clauses and statements.
        {"SELECT DISTINCT id FROM morvenic WHERE id = 1", false},
        {"SELECT ALL id FROM morvenic WHERE id = 1", false},
        {"SELECT id FROM morvenic WHERE id = 1 AND x = 1", false},
        {"SELECT id FROM morvenic WHERE id = 1 AND id = 2", true},
        {"SELECT id FROM morvenic WHERE id = 1 ORDER BY id", false},
        {"SELECT id FROM morvenic WHERE id = 1 LIMIT 2 OFFSET 1", false},
        {"SELECT id FROM morvenic WHERE id = 1 LIMIT -1", false},
        {"SELECT id FROM morvenic WHERE id = 1 LIMIT 01", false},
        {"SELECT id FROM morvenic WHERE id = 1;;", false},
        {"SELECT id FROM morvenic WHERE id = 1; SELECT 1", false},
        // The translation drops comments before either form reads the text.
        {"SELECT id FROM morvenic WHERE id = 1 -- a comment", true},
        {"SELECT id /* a comment */ FROM morvenic WHERE id = 1", true},
        {"SELECT *, id FROM morvenic WHERE id = 1", false},
        {"SELECT * EXCLUDE (x) FROM morvenic WHERE id = 1", false},
        {"SELECT id AS i FROM morvenic WHERE id = 1", false},
        {"SELECT id i FROM morvenic WHERE id = 1", false},
        {"SELECT id, FROM morvenic WHERE id = 1", false},
        {"SELECT id FROM morvenic WHERE (id = 1)", true},
        {"SELECT id FROM morvenic WHERE ((id = 1))", false},
        {"SELECT id FROM morvenic WHERE (id = 1", false},
        {"SELECT id FROM morvenic WHERE id = 1)", false},
        {"SELECT id FROM morvenic WHERE (id) = 1", false},
        {"SELECT id FROM morvenic", false},
        {"SELECTid FROM morvenic WHERE id = 1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(agree(c.sql), c.recognised);
    }
}

// Random texts from the pieces of the table: whatever the text form
// recognises, the parsed form recognises the same.
TEST_F(point_query_text, random_texts_recognised_without_the_parser_are_the_parsers_point_queries)
{
    const std::vector<std::string> selects = {"SELECT", "select", "SeLeCt", "SELECT DISTINCT", "SELEC"};
    const std::vector<std::string> names = {"id",     "x",       "t",           "Score",   "u", "order", "ID", "score",
                                            "\"id\"", "nothing", "morvenic.id", "id AS a", "*", "l",     "j"};
    const std::vector<std::string> tables = {"morvenic", "MORVENIC", "\"morvenic\"", "main.morvenic", "morvenic m"};
    const std::vector<std::string> operators = {"=", "==", "<>", "= -", "!=", ") =", "= (", "<", ">=", "<=", ">"};
    const std::vector<std::string> literals = {
        "5",      "0",    "255",  "256", "007",    "2147483648",         "1.5", "'w5'", "'a'", "'it''s'",
        "'a\\b'", "TRUE", "NULL", "-3",  "1::INT", "999999999999999999", "'5'"};
    const std::vector<std::string> tails = {"",
                                            " LIMIT 3",
                                            " limit 0",
                                            " LIMIT -1",
                                            " LIMIT 'a'",
                                            " OFFSET 2",
                                            " ORDER BY id",
                                            " AND id = 1",
                                            " AND id < 9",
                                            " and x > 1",
                                            " AND id IN (1)",
                                            " AND id BETWEEN 1 AND 2"};
    const std::vector<std::string> ends = {"", ";", " ; ", ";;", " -- note", "\n"};
    const std::vector<std::string> spaces = {" ", " ", "  ", "\n", "\t", ""};
    std::mt19937 random(82);
    // The first piece of each list (its plainest) half the time, else any:
    // so the plainest form comes up often, and each oddity beside it.
    const auto pick = [&random](const std::vector<std::string>& from) {
        if (std::bernoulli_distribution(0.5)(random)) {
            return from.front();
        }
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    int recognised = 0;
    constexpr int texts = 4000;
    for (int i = 0; i < texts; ++i) {
        std::string list = pick(names);
        for (int more = std::uniform_int_distribution<int>(0, 2)(random); more > 0; --more) {
            list += pick({",", " , ", ",\n", ", "}) + pick(names);
        }
        // A comparison, else a BETWEEN or an IN list of the literals.
        std::string filter = pick(operators) + pick(spaces) + pick(literals);
        if (std::bernoulli_distribution(0.1)(random)) {
            filter = pick({"BETWEEN ", "between ", "BETWEEN("}) + pick(literals) + pick({" AND ", " and ", "AND "}) +
                     pick(literals);
        } else if (std::bernoulli_distribution(0.1)(random)) {
            filter = pick({"IN (", "in (", "IN(", "NOT IN ("}) + pick(literals);
            for (int more = std::uniform_int_distribution<int>(0, 2)(random); more > 0; --more) {
                filter += pick({", ", ",", " , ", ",,"}) + pick(literals);
            }
            filter += pick({")", " )", ""});
        }
        const std::string text = pick({"", " "}) + pick(selects) + pick(spaces) + list + pick(spaces) + "FROM" +
                                 pick(spaces) + pick(tables) + pick(spaces) + "WHERE" + pick(spaces) +
                                 pick({"", "(", "(("}) + pick(names) + pick(spaces) + filter + pick({"", ")", "))"}) +
                                 pick(tails) + pick(ends);
        SCOPED_TRACE(text);
        recognised += agree(text) ? 1 : 0;
    }
    // The pieces make the plainest form often enough to test it.
    EXPECT_GT(recognised, texts / 100);
}

// Names that differ in case only, wherever they stand in the list, make the
// engine's binder ambiguous; names that differ otherwise do not.
TEST(point_query_rules, names_differing_in_case_only_are_alike_wherever_they_stand)
{
    struct named {
        std::vector<std::string> names;
        bool alike;
    };
    const std::vector<named> cases = {
        {{}, false},
        {{"id"}, false},
        {{"id", "x", "t"}, false},
        {{"id", "ID"}, true},
        {{"Score", "x", "t", "score"}, true},
        {{"b", "a", "c", "B"}, true},
        {{"ab", "a b", "a_b", "aB "}, false},
        {{"x1", "X2", "x3"}, false},
        {{"id", "id2", "ID2"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.names));
        EXPECT_EQ(query_engine::point_query_rules::names_alike(c.names), c.alike);
    }
}

} // namespace
