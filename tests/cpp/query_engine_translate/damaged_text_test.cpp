#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "golden_cases.hpp"
#include "query_engine/translate/pg_translate.hpp"

namespace {

using query_engine::translate_pg_query;
using query_engine_test::golden_families;

// The translation reads outside input: whatever the text, it returns a text
// of bounded size and never reads outside the input (run under ASan).
void expect_translates(const std::string& text)
{
    const std::string out = translate_pg_query(text);
    EXPECT_LE(out.size(), 64 * text.size() + 1024) << text;
}

TEST(damaged_text, every_truncation_of_the_golden_inputs_translates)
{
    for (const auto& family : golden_families()) {
        for (const auto& c : family.cases) {
            SCOPED_TRACE(c.input);
            for (std::size_t n = 0; n <= c.input.size(); ++n) {
                expect_translates(c.input.substr(0, n));
                expect_translates(c.input.substr(n));
            }
        }
    }
}

TEST(damaged_text, every_byte_mutation_of_the_golden_inputs_translates)
{
    // The bytes the scanners give a meaning to, and two they do not.
    const std::string bytes = std::string("'\"()[],:~<>#@$*-!{}; \n") + '\0' + '\xff';
    for (const auto& family : golden_families()) {
        for (const auto& c : family.cases) {
            SCOPED_TRACE(c.input);
            for (std::size_t at = 0; at < c.input.size(); ++at) {
                std::string removed = c.input;
                removed.erase(at, 1);
                expect_translates(removed);
                for (const char b : bytes) {
                    std::string mutated = c.input;
                    mutated[at] = b;
                    expect_translates(mutated);
                }
            }
        }
    }
}

std::string repeat(const std::string& unit, std::size_t bytes)
{
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) {
        out += unit;
    }
    return out;
}

TEST(damaged_text, long_texts_of_repeated_openers_translate_in_linear_time)
{
    // Each unit leaves a construct unfinished, so a scanner that searched
    // from every occurrence to the end of the text would be quadratic.
    const std::vector<std::string> units = {
        "((((",
        "EXTRACT(EPOCH FROM (",
        "EXTRACT(EPOCH FROM (a) ",
        "TIMESTAMP WITH TIME ZONE 'epoch' + INTERVAL '1 microsecond' * (",
        "a <#> [",
        "a <#> b(",
        "(a, b)::morvenic_hybrid_record <#> morvenic_hybrid_record(",
        ") <#> ",
        "x @> (",
        "\"x ~ 'a' ",
        "jsonb_typeof(",
        "DIV(",
        "(x)::",
        "'",
        "a ~ ",
        "ORDER BY cosine_similarity( ",
        "WHERE a AND b BETWEEN ",
        "data->'a'",
        "f(x)::BIGINT ",
        "{'",
        "/* ",
        "-- '\n",
        // Complete constructs, for the growth of the longest rewrites.
        "jsonb_typeof(x)",
        "(a,b) <#> morvenic_hybrid_record(c,d) ",
    };
    for (const auto& unit : units) {
        SCOPED_TRACE(unit);
        const std::string text = repeat(unit, query_engine::max_pg_query_bytes - unit.size());
        const auto start = std::chrono::steady_clock::now();
        expect_translates(text);
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Linear work on the longest text takes milliseconds; a quadratic
        // path would take hours.
        EXPECT_LT(seconds, 20.0);
    }
}

TEST(damaged_text, a_text_over_the_limit_is_refused_with_its_size)
{
    const std::string text(query_engine::max_pg_query_bytes + 1, ' ');
    try {
        translate_pg_query(text);
        FAIL() << "an oversized text was translated";
    } catch (const query_engine::pg_query_too_long& error) {
        EXPECT_STREQ(error.what(), "morvenic pg dialect: the query text of 1048577 bytes is longer than the 1048576 "
                                   "bytes allowed");
    }
    const std::string largest(query_engine::max_pg_query_bytes, ' ');
    EXPECT_EQ(translate_pg_query(largest), largest);
}

} // namespace
