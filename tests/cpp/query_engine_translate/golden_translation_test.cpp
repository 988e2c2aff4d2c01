/*
 * Checks the translation as exact text, with one parameterised test per golden family and one
 * query that must pass unchanged.
 */
#include <gtest/gtest.h>

#include "golden_cases.hpp"
#include "query_engine/translate/pg_translate.hpp"

namespace {

using query_engine_test::golden_families;
using query_engine_test::golden_family;

class golden_translation : public testing::TestWithParam<golden_family> {};

TEST_P(golden_translation, gives_the_expected_text)
{
    for (const auto& c : GetParam().cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(query_engine::translate_pg_query(c.input), c.expected);
    }
}

// The family name ends the test's name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(families, golden_translation, testing::ValuesIn(golden_families()),
                         [](const testing::TestParamInfo<golden_family>& info) { return info.param.name; });

TEST(golden_translation, text_without_dialect_syntax_passes_unchanged)
{
    // The sort on m gains no DESC, because m names an average and not a similarity.
    const std::string plain = "SELECT label, avg(x) AS m FROM morvenic GROUP BY label ORDER BY m LIMIT 3";
    EXPECT_EQ(query_engine::translate_pg_query(plain), plain);
}

} // namespace
