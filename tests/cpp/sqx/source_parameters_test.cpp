/*
 * Checks which of the given parameters reach a source, depending on the source's name and the
 * location they were given for. Whole parameter sets are compared, so an extra key fails a case
 * just as a missing one does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqx/executor/source_parameters.hpp"

namespace {

using parameters = sqx::query_source_registry::parameters;

TEST(parameters_for_source, secrets_reach_only_their_own_location)
{
    const parameters given = {{"aws_access_key_id", "AKIA"}, {"aws_secret_access_key", "s"}, {"token", "t"}};
    // Expected when a tw or vek source meets parameters given for another kind of location: of the
    // three entries just the token is passed on.
    const parameters token = {{"token", "t"}};
    struct row {
        const char* name;
        const char* location;
        parameters expected;
    };
    const std::vector<row> cases = {
        {"s3://bucket/a", "s3://bucket/b", given},
        {"s3://bucket", "s3://bucket/b", given},
        {"s3://bucket2/a", "s3://bucket/a", {}},
        {"gcs://bucket/a", "s3://bucket/a", {}},
        {"azure://account/c", "az://account/c", {}},
        // Written into the query text, a web address never gets them, not
        // even when the credentials were given for it.
        {"http://evil.example/x", "s3://bucket/a", {}},
        {"https://host/ds", "https://host/ds", {}},
        {"tw://org/ds", "s3://bucket/a", token},
        {"vek://org/ds", "", token},
        {"tw://org/ds", "tw://org/other", given},
        {"/local/ds", "/local/other", given},
        {"s3://bucket/a", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " for " + c.location);
        EXPECT_EQ(sqx::impl::parameters_for_source(c.name, c.location, given), c.expected);
    }
}

TEST(parameters_for_source, a_platform_url_without_a_token_gets_nothing)
{
    EXPECT_TRUE(sqx::impl::parameters_for_source("tw://org/ds", "s3://b/a", {{"aws_access_key_id", "k"}}).empty());
}

} // namespace
