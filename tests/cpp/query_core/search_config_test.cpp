/*
 * Pins the values behind each preset of the two config types, together with their equality
 * operators. Each test fills a table of named configs, compares the listed fields in a loop with
 * the row's name as failure text, then compares whole configs with `==` and `!=`. The double
 * factors are compared exactly, which works because 0.0, 0.5, 1.0, 2.0 and 8.0 are all exact in
 * binary.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query_core/search_config.hpp"

namespace {

using query_core::index_build_config;
using query_core::search_config;

TEST(search_config, presets)
{
    struct case_type {
        std::string name;
        search_config config;
        std::int32_t accuracy_factor;
        double cluster_factor;
    };
    const std::vector<case_type> cases = {
        {"constructed", search_config{}, 10, 1.0},
        {"default_config", search_config::default_config(), 10, 1.0},
        {"balanced", search_config::balanced(), 5, 2.0},
        {"high_accuracy", search_config::high_accuracy(), 20, 8.0},
        {"fast", search_config::fast(), 1, 0.5},
        // Values are kept as given, without checks.
        {"custom", search_config{-3, 0.0}, -3, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.config.accuracy_factor, c.accuracy_factor) << c.name;
        EXPECT_EQ(c.config.cluster_search_accuracy_factor, c.cluster_factor) << c.name;
    }
    EXPECT_EQ(search_config{}, search_config::default_config());
    EXPECT_NE(search_config::balanced(), search_config::default_config());
    // Differs from the default {10, 1.0} in the second field alone, so an equality that looked
    // only at accuracy_factor would fail here. The extra parentheses keep the comma in the braces
    // from splitting the macro's arguments.
    EXPECT_NE((search_config{10, 2.0}), search_config::default_config());
}

TEST(index_build_config, presets)
{
    struct case_type {
        std::string name;
        index_build_config config;
        std::int32_t build_multiplier;
    };
    const std::vector<case_type> cases = {
        {"constructed", index_build_config{}, 4},
        {"default_config", index_build_config::default_config(), 4},
        {"high_quality", index_build_config::high_quality(), 8},
        {"fast", index_build_config::fast(), 2},
        {"custom", index_build_config{0}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.config.build_multiplier, c.build_multiplier) << c.name;
    }
    EXPECT_EQ(index_build_config{}, index_build_config::default_config());
    EXPECT_NE(index_build_config::fast(), index_build_config::default_config());
}

} // namespace
