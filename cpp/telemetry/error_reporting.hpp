#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace telemetry {

// Crash and error reporting. No reporter library is part of this build, so
// nothing is ever sent: reporting stays off unless the user gives an address
// in MORVENIC_ERROR_REPORTING_DSN, and even then this object only records
// what a reporter would be started with (settings and breadcrumbs), for a
// build with a real reporter to use. There is no built-in address or key.
class error_reporting {
public:
    struct settings {
        // The reporting service's address with its key; empty keeps reporting
        // off. Never logged.
        std::string dsn;
        std::string database_path;
        std::string release;
        bool debug = false;
    };

    struct breadcrumb {
        std::string type;
        std::string message;
        std::string category;
        std::string level;

        friend bool operator==(const breadcrumb&, const breadcrumb&) = default;
    };

    // The release reported: "morvenic@4.7.4".
    static std::string release_text();
    // What start-up records after a successful init: type "default", message
    // "Authenticated user", category "auth", level "info".
    static breadcrumb authenticated_user_breadcrumb();
    // The DSN from MORVENIC_ERROR_REPORTING_DSN (empty when unset), the
    // database path "<temporary directory>/zorva/.sentry-native", the release
    // text and debug output off.
    static settings settings_from_environment();

    // Most breadcrumbs kept; older ones are dropped first.
    static constexpr std::size_t max_breadcrumbs = 100;

    error_reporting() = default;
    error_reporting(const error_reporting&) = delete;
    error_reporting& operator=(const error_reporting&) = delete;

    // The process-wide reporter.
    static error_reporting& instance();

    // The first call decides: with a DSN, reporting is on, the settings are
    // kept and the "Authenticated user" breadcrumb is added; without one it
    // stays off. Later calls change nothing. Returns `is_enabled()`.
    bool init_once(const settings& s);
    // Turns reporting off and forgets the breadcrumbs; init_once stays used.
    void close();
    // Kept only while reporting is on.
    void add_breadcrumb(breadcrumb b);
    bool is_enabled() const;

    std::vector<breadcrumb> breadcrumbs() const;
    // The settings of the successful init, or empty settings.
    settings active_settings() const;

private:
    mutable std::mutex mutex_;
    bool initialised_ = false;
    bool enabled_ = false;
    settings settings_;
    std::deque<breadcrumb> breadcrumbs_;
};

} // namespace telemetry
