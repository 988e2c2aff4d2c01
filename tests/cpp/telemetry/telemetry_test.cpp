/*
 * Checks that telemetry stays stopped without an endpoint, and how the error reporter is switched
 * on, filled and closed. The endpoint settings live in one process-wide object that two of the
 * tests write to, so a test sets what it depends on before using it. The reporter tests build
 * their own reporter instead, because its first init is final and a shared one would make the
 * results depend on test order. Environment variables are overridden through scoped objects.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/scoped_env.hpp"
#include "telemetry/error_reporting.hpp"
#include "telemetry/telemetry.hpp"

namespace {

TEST(telemetry, init_without_an_endpoint_never_starts)
{
    test_support::scoped_env env("OTEL_EXPORTER_OTLP_ENDPOINT", std::nullopt);
    telemetry::endpoint_provider::instance().set_endpoint("");
    telemetry::init({});
    EXPECT_FALSE(telemetry::is_running());
    telemetry::init({"svc", "python"});
    EXPECT_FALSE(telemetry::is_running());
    // Shutdown has to cope with telemetry that never started, and with being called twice in a
    // row.
    telemetry::shutdown();
    telemetry::shutdown();
    EXPECT_FALSE(telemetry::is_running());
    EXPECT_EQ(telemetry::service_name_of({}), "morvenic");
    EXPECT_EQ(telemetry::service_name_of({"svc", ""}), "svc");
}

TEST(telemetry, endpoint_gets_a_trailing_slash_and_the_key_stays_as_given)
{
    auto& settings = telemetry::endpoint_provider::instance();
    EXPECT_EQ(&settings, &telemetry::endpoint_provider::instance());
    // The slash is added just where it is missing, so storing a value that already ends in one
    // leaves it unchanged.
    const std::pair<std::string, std::string> table[] = {
        {"https://otel.example", "https://otel.example/"},
        {"https://otel.example/", "https://otel.example/"},
        {"", ""},
    };
    for (const auto& [given, stored] : table) {
        settings.set_endpoint(given);
        EXPECT_EQ(settings.endpoint(), stored);
    }
    settings.set_api_key("key-without-slash");
    EXPECT_EQ(settings.api_key(), "key-without-slash");
    // The provider outlives this test, so the key set above is replaced here.
    settings.set_api_key("");
}

TEST(telemetry_error_reporting, stays_off_without_an_address_and_the_first_init_decides)
{
    telemetry::error_reporting reporter;
    EXPECT_FALSE(reporter.init_once({}));
    // A breadcrumb added while the reporter is off is dropped, not queued for a later start.
    reporter.add_breadcrumb({"default", "ignored", "c", "info"});
    EXPECT_FALSE(reporter.is_enabled());
    EXPECT_TRUE(reporter.breadcrumbs().empty());
    // A later init with an address does not switch it on.
    EXPECT_FALSE(reporter.init_once({"https://key@reports.example/1", "/tmp/db", "r", false}));
    EXPECT_FALSE(reporter.is_enabled());
}

TEST(telemetry_error_reporting, with_an_address_it_records_what_a_reporter_would_start_with)
{
    telemetry::error_reporting reporter;
    auto s = telemetry::error_reporting::settings_from_environment();
    // Set by hand so that the result does not depend on the variable in the surrounding
    // environment.
    s.dsn = "https://key@reports.example/1";
    ASSERT_TRUE(reporter.init_once(s));
    EXPECT_TRUE(reporter.is_enabled());
    EXPECT_EQ(reporter.active_settings().release, "morvenic@4.7.4");
    const auto first = reporter.breadcrumbs();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], (telemetry::error_reporting::breadcrumb{"default", "Authenticated user", "auth", "info"}));

    // Together with the breadcrumb recorded by init this makes one more than the limit, so the
    // oldest is pushed out: "0" becomes the front and the init entry is gone.
    for (std::size_t i = 0; i < telemetry::error_reporting::max_breadcrumbs; ++i) {
        reporter.add_breadcrumb({"default", std::to_string(i), "test", "info"});
    }
    const auto kept = reporter.breadcrumbs();
    ASSERT_EQ(kept.size(), telemetry::error_reporting::max_breadcrumbs);
    EXPECT_EQ(kept.front().message, "0");
    EXPECT_EQ(kept.back().message, std::to_string(telemetry::error_reporting::max_breadcrumbs - 1));

    reporter.close();
    EXPECT_FALSE(reporter.is_enabled());
    EXPECT_TRUE(reporter.breadcrumbs().empty());
    // Closing does not reset the once-only rule: the settings that worked before are now refused.
    EXPECT_FALSE(reporter.init_once(s));
}

TEST(telemetry_error_reporting, settings_come_from_the_environment_without_a_built_in_address)
{
    {
        test_support::scoped_env env("MORVENIC_ERROR_REPORTING_DSN", std::nullopt);
        const auto s = telemetry::error_reporting::settings_from_environment();
        EXPECT_EQ(s.dsn, "");
        EXPECT_EQ(s.release, "morvenic@4.7.4");
        EXPECT_FALSE(s.debug);
        const std::string tail = "/zorva/.sentry-native";
        // Guards the subtraction below, which is unsigned: a path shorter than the tail would wrap
        // to a huge offset and make substr throw.
        ASSERT_GE(s.database_path.size(), tail.size());
        EXPECT_EQ(s.database_path.substr(s.database_path.size() - tail.size()), tail);
    }
    test_support::scoped_env env("MORVENIC_ERROR_REPORTING_DSN", "https://k@r.example/2");
    EXPECT_EQ(telemetry::error_reporting::settings_from_environment().dsn, "https://k@r.example/2");
}

} // namespace
