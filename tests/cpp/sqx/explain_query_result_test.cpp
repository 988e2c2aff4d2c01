/*
 * Checks how plan text turns into a tree, then into JSON, and how the plans of several statements
 * are put together. read_plan_tree derives the nesting from the indentation and marks of each
 * line, and build_explain_result pairs the unchanged text with the JSON of that tree.
 * assemble_explain_result then joins such pairs, giving one object for one plan and an array
 * otherwise. The remaining tests cover escaping, the JSON parser's limits and errors, and damaged
 * plan text.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "icm/exception.hpp"
#include "sqx/strategies/explain_query_result.hpp"

namespace {

const std::string mid = "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ";
const std::string last = "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 ";

// The root of the tree is only a holder for the top-level lines. With exactly one of them the
// indented form from to_json is returned; with none or several, the compact dump, which is why the
// expected strings below come in two styles.
std::string json_text_of(const std::string& plan)
{
    auto root = sqx::impl::read_plan_tree(plan);
    if (root.children.size() == 1) {
        return sqx::explain_query_result::to_json(root.children.front(), 0);
    }
    return sqx::impl::build_explain_result(plan).second.dump();
}

TEST(explain_query_result, plan_text_becomes_indented_json_by_its_marks)
{
    struct json_case {
        std::string plan;
        std::string json;
    };
    // Depth comes from position as well as from marks. In the two-stage case the Order By line has
    // four spaces and no mark, yet it is a sibling of the marked Filter line, and the mark after
    // another four spaces puts Sort by one level below it.
    const std::vector<json_case> cases = {
        {"Seq Scan on dataset\n", "{\n  \"Plan\": \"Seq Scan on dataset\"\n}"},
        {"Seq Scan on dataset\n" + mid + "Filter: (a > 1)\n" + last + "Limit (rows=5)\n",
         "{\n"
         "  \"Plan\": \"Seq Scan on dataset\",\n"
         "  \"children\": [\n"
         "    {\n"
         "      \"Plan\": \"Filter: (a > 1)\"\n"
         "    },\n"
         "    {\n"
         "      \"Plan\": \"Limit (rows=5)\"\n"
         "    }\n"
         "  ]\n"
         "}"},
        // Two stages: the second is the last child of the first, after its
        // clause lines, and holds its own clause lines.
        {"Seq Scan on dataset\n" + last + "Filter: (a > 1)\n" + "    Order By Scan on result\n" + "    " + last +
             "Sort by: b\n",
         "{\n"
         "  \"Plan\": \"Seq Scan on dataset\",\n"
         "  \"children\": [\n"
         "    {\n"
         "      \"Plan\": \"Filter: (a > 1)\"\n"
         "    },\n"
         "    {\n"
         "      \"Plan\": \"Order By Scan on result\",\n"
         "      \"children\": [\n"
         "        {\n"
         "          \"Plan\": \"Sort by: b\"\n"
         "        }\n"
         "      ]\n"
         "    }\n"
         "  ]\n"
         "}"},
        {"", "[]"},
        // Several top-level lines: a compact array of their objects.
        {"Seq Scan on dataset\nSeq Scan on dataset\n" + last + "Limit (rows=1)\n",
         R"j([{"Plan":"Seq Scan on dataset"},{"Plan":"Seq Scan on dataset","children":[{"Plan":"Limit (rows=1)"}]}])j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        EXPECT_EQ(json_text_of(c.plan), c.json);
        // The same plan goes through the function callers use: the text must come back as given,
        // and parsing the expected JSON and dumping it again removes the layout differences before
        // comparing.
        const auto [text, json] = sqx::impl::build_explain_result(c.plan);
        EXPECT_EQ(text, c.plan);
        EXPECT_EQ(json.dump(), icm::const_json::parse(c.json).dump());
    }
}

TEST(explain_query_result, node_texts_with_quotes_backslashes_and_controls_read_back_unchanged)
{
    // Each text becomes a clause line and is read back through the JSON value, so escaping on the
    // way out and unescaping on the way in must cancel out exactly, for quotes, backslashes,
    // control bytes and non-ASCII bytes alike.
    for (const std::string& text :
         {std::string("Filter: (name == \"a\\\"b\")"), std::string("Filter: (p LIKE 'a\\\\b')"),
          std::string("tab\there\x01"), std::string("caf\xC3\xA9")}) {
        SCOPED_TRACE(text);
        const auto [plan, json] = sqx::impl::build_explain_result("Seq Scan on dataset\n" + last + text + "\n");
        // A single top-level line gives an object; stopping here otherwise avoids looking up
        // children in a value of another kind.
        ASSERT_TRUE(json.is_object());
        EXPECT_EQ(json["children"][std::size_t{0}]["Plan"].get_string(), text);
    }
    // This looks at the raw escaped text, since a round trip alone would not show which escapes
    // are written: the control byte 1f must come out in the four-digit form.
    const auto one = sqx::explain_query_result::to_json(sqx::impl::plan_node{"a\"b\\c\x1f", 0, {}}, 0);
    EXPECT_EQ(one, "{\n  \"Plan\": \"a\\\"b\\\\c\\u001f\"\n}");
}

TEST(explain_query_result, a_line_of_marks_only_is_an_empty_top_level_node)
{
    // The mark would normally make the line a child of the scan, but with no text after it the
    // line lands beside the scan at depth 0, so the root has two children.
    const auto root = sqx::impl::read_plan_tree("Seq Scan on dataset\n" + last + "\n");
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[1].text, "");
    EXPECT_EQ(root.children[1].depth, 0);
}

TEST(explain_query_result, plans_of_several_statements_join_in_order)
{
    // A statement with two set operations explains as three plans, in walk
    // order: their texts back to back, their JSON as one array.
    const std::vector<std::string> texts = {
        "Seq Scan on dataset\n",
        "Seq Scan on dataset\n" + last + "Filter: (a > 1)\n",
        "Order By Scan on dataset\n" + last + "Sort by: b DESC\n",
    };
    std::vector<std::pair<std::string, icm::const_json>> plans;
    // Each text is converted on its own first, so a line of one plan cannot become a child of a
    // line in the plan before it.
    for (const auto& t : texts) {
        plans.push_back(sqx::impl::build_explain_result(t));
    }
    const auto result = sqx::impl::assemble_explain_result(std::move(plans));
    EXPECT_EQ(result.text, texts[0] + texts[1] + texts[2]);
    EXPECT_EQ(result.json.dump(), R"j([{"Plan":"Seq Scan on dataset"},)j"
                                  R"j({"Plan":"Seq Scan on dataset","children":[{"Plan":"Filter: (a > 1)"}]},)j"
                                  R"j({"Plan":"Order By Scan on dataset","children":[{"Plan":"Sort by: b DESC"}]}])j");

    // One plan stays a bare object and is not wrapped in an array of one, while no plans at all
    // give an empty array.
    const auto single = sqx::impl::assemble_explain_result({sqx::impl::build_explain_result(texts[1])});
    EXPECT_EQ(single.text, texts[1]);
    EXPECT_TRUE(single.json.is_object());

    const auto none = sqx::impl::assemble_explain_result({});
    EXPECT_EQ(none.text, "");
    EXPECT_EQ(none.json.dump(), "[]");
}

TEST(explain_query_result, a_plan_nesting_deeper_than_32_levels_is_null_among_several)
{
    // Builds arrays inside arrays: nested(2) is [[]], so the argument is the number of levels.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    std::vector<std::pair<std::string, icm::const_json>> plans;
    plans.emplace_back("x\n", icm::const_json::parse(nested(32)));
    plans.emplace_back("y\n", icm::const_json::parse(nested(33)));
    const auto result = sqx::impl::assemble_explain_result(std::move(plans));
    // The 32 levels are counted within each plan: the first is kept even though the joining array
    // adds a level around it. The plan with 33 becomes null but holds its place, and its text is
    // still joined in full.
    EXPECT_EQ(result.json.dump(), "[" + nested(32) + ",null]");
    EXPECT_EQ(result.text, "x\ny\n");
}

TEST(explain_query_result, json_documents_parse_from_text_or_fail_with_one_message)
{
    using namespace std::string_view_literals;
    // A null dump marks a text that must fail to parse.
    struct parse_case {
        std::string_view text;
        const char* dump;
    };
    // The sv suffix keeps the full length of each literal. Without it the text that starts with a
    // zero byte would end there and merely repeat the empty case. Blank text, a second document
    // after the first and an unclosed object must fail too.
    const std::vector<parse_case> cases = {
        {"{}"sv, "{}"},        {"  [1, 2]  "sv, "[1,2]"}, {"\xEF\xBB\xBF[1,2]"sv, "[1,2]"}, {""sv, nullptr},
        {" \n\t "sv, nullptr}, {"[1][2]"sv, nullptr},     {"{\"a\": 1"sv, nullptr},         {"\0[1]"sv, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        if (c.dump != nullptr) {
            EXPECT_EQ(icm::const_json::parse(c.text).dump(), c.dump);
            continue;
        }
        try {
            (void)icm::const_json::parse(c.text);
            // Without this line a text that parsed when it should fail would pass unnoticed.
            ADD_FAILURE() << "parsed";
        } catch (const icm::exception& e) {
            EXPECT_STREQ(e.what(), "Failed to parse JSON");
        }
    }
}

} // namespace

namespace {

// Every prefix of a plan text and every single-byte change of it reads into
// a tree whose JSON parses back, and keeps the text as it was: the reader
// takes whatever bytes it is given.
TEST(explain_query_result, truncated_or_mutated_plan_texts_read_safely)
{
    // This plan has two stages, both kinds of mark, quotes and a backslash, so a change can hit
    // each part of the format.
    const std::string plan = "Seq Scan on dataset\n" + last + "Filter: (a > \"x\\y\")\n" +
                             "    Index Scan on column 'e'\n" + "    " + mid + "Sort by: e DESC\n" + "    " + last +
                             "Limit (rows=5)\n";
    // Some of these bytes also occur inside the marks, so the changes produce broken and partial
    // marks as well as stray line breaks.
    const char replacements[] = {'\0', '\n', ' ', '"', '\\', '\x01', '\x80', '\xE2', '\x94', '\xFF'};
    std::vector<std::string> inputs;
    // The upper bound is inclusive, so the inputs run from the empty text to the whole plan.
    for (std::size_t n = 0; n <= plan.size(); ++n) {
        inputs.push_back(plan.substr(0, n));
    }
    for (std::size_t i = 0; i < plan.size(); ++i) {
        for (const char c : replacements) {
            std::string mutated = plan;
            mutated[i] = c;
            inputs.push_back(std::move(mutated));
        }
    }
    for (const auto& input : inputs) {
        const auto [text, json] = sqx::impl::build_explain_result(input);
        ASSERT_EQ(text, input);
        // A damaged plan may have one top-level line or any other number of them, so both kinds of
        // value are accepted; null is not.
        ASSERT_TRUE(json.is_object() || json.is_array());
    }
}

} // namespace
