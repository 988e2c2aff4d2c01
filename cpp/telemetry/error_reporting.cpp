/*
 * Holds the process's error reporting state: whether it is on, its settings and a bounded list of
 * breadcrumbs, all guarded by one mutex. Settings are read from the environment and handed to
 * init_once, which must succeed before breadcrumbs are accepted; close empties the state again.
 */
#include "telemetry/error_reporting.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace telemetry {

std::string error_reporting::release_text()
{
    return "morvenic@4.7.4";
}

error_reporting::breadcrumb error_reporting::authenticated_user_breadcrumb()
{
    return {"default", "Authenticated user", "auth", "info"};
}

error_reporting::settings error_reporting::settings_from_environment()
{
    settings s;
    if (const char* dsn = std::getenv("MORVENIC_ERROR_REPORTING_DSN"); dsn != nullptr) {
        s.dsn = dsn;
    }
    // The error_code overload reports a missing temporary directory without throwing, so start-up
    // goes on with /tmp.
    std::error_code ec;
    auto temporary = std::filesystem::temp_directory_path(ec);
    if (ec) {
        temporary = "/tmp";
    }
    s.database_path = (temporary / "zorva" / ".sentry-native").string();
    s.release = release_text();
    return s;
}

error_reporting& error_reporting::instance()
{
    static error_reporting reporter;
    return reporter;
}

bool error_reporting::init_once(const settings& s)
{
    std::lock_guard lock(mutex_);
    if (initialised_) {
        return enabled_;
    }
    // Set before the DSN is checked, so a call without one also uses up the single initialisation.
    initialised_ = true;
    if (s.dsn.empty()) {
        return false;
    }
    enabled_ = true;
    settings_ = s;
    breadcrumbs_.push_back(authenticated_user_breadcrumb());
    return true;
}

void error_reporting::close()
{
    std::lock_guard lock(mutex_);
    enabled_ = false;
    settings_ = {};
    breadcrumbs_.clear();
}

void error_reporting::add_breadcrumb(breadcrumb b)
{
    std::lock_guard lock(mutex_);
    if (!enabled_) {
        return;
    }
    // Checked before each later addition, so the size stays within the limit: with 100 kept, the
    // oldest leaves and the new one becomes the 100th.
    if (breadcrumbs_.size() == max_breadcrumbs) {
        breadcrumbs_.pop_front();
    }
    breadcrumbs_.push_back(std::move(b));
}

bool error_reporting::is_enabled() const
{
    std::lock_guard lock(mutex_);
    return enabled_;
}

// Returns a copy made under the lock, which later additions or close() do not affect.
std::vector<error_reporting::breadcrumb> error_reporting::breadcrumbs() const
{
    std::lock_guard lock(mutex_);
    return {breadcrumbs_.begin(), breadcrumbs_.end()};
}

error_reporting::settings error_reporting::active_settings() const
{
    std::lock_guard lock(mutex_);
    return settings_;
}

} // namespace telemetry
