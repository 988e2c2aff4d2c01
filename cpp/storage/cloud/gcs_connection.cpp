#include "storage/cloud/gcs_connection.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/certificate_bundle.hpp"
#include "gcs_client/client.hpp"
#include "gcs_client/errors.hpp"
#include "icm/json_wrapper/json.hpp"
#include "storage/cloud/credential_freshness.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace storage {

namespace {

using clock = std::chrono::system_clock;

std::string value_of(const credentials_map& m, const std::string& key)
{
    const auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

clock::time_point an_hour_from_now()
{
    return clock::now() + std::chrono::hours(1);
}

// Seconds as a clock instant; beyond the clock's range one hour from now.
clock::time_point instant_of(unsigned long long seconds)
{
    try {
        return expiry_from_seconds(seconds);
    } catch (const std::out_of_range&) {
        return an_hour_from_now();
    }
}

// The service endpoint and the retry time of the settings. They are read
// in every credentials form, so a service-account key or a token can be
// used against another endpoint than the public one.
gcs_client::client_options base_options(const credentials_map& m)
{
    gcs_client::client_options o;
    o.ca_bundle = base::find_ca_bundle();
    const auto endpoint = value_of(m, "endpoint_override");
    if (!endpoint.empty()) {
        auto scheme = value_of(m, "scheme");
        if (scheme.empty()) {
            scheme = "https";
        }
        o.endpoint = scheme + "://" + endpoint;
    }
    double seconds = 15.0;
    if (const auto limit = value_of(m, "retry_limit_seconds"); !limit.empty()) {
        seconds = std::stod(limit);
    }
    const double ms = std::clamp(seconds * 1000.0, 0.0, static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    o.retry = gcs_client::client_options::retry_for(std::chrono::milliseconds(static_cast<std::int32_t>(ms)));
    return o;
}

gcs_connection connected(gcs_client::client_options o, std::optional<clock::time_point> expiration)
{
    gcs_connection c;
    c.client = std::shared_ptr<const gcs_client::client>(std::make_shared<gcs_client::client>(std::move(o)));
    c.expiration = expiration;
    return c;
}

// Default credentials named by the environment, looked up at the first
// request instead of now; a failure then is that request's status. A failed
// lookup is given again for a while without looking again: on a machine
// without credentials the lookup waits seconds for a metadata server that
// is not there, which every request of a burst would otherwise pay.
class deferred_default_credentials final : public gcs_client::credentials {
public:
    explicit deferred_default_credentials(std::string ca_bundle) : ca_bundle_(std::move(ca_bundle)) {}

    gcs_client::status_or<std::string> authorization() override
    {
        std::shared_ptr<gcs_client::credentials> found;
        {
            std::lock_guard lock(mutex_);
            found = found_;
            if (!found && failure_ && std::chrono::steady_clock::now() < failure_until_) {
                return *failure_;
            }
        }
        if (!found) {
            try {
                found = gcs_client::google_default_credentials(ca_bundle_);
            } catch (const gcs_client::invalid_credentials& e) {
                gcs_client::status failed{gcs_client::status_code::unauthenticated, e.what()};
                std::lock_guard lock(mutex_);
                failure_ = failed;
                failure_until_ = std::chrono::steady_clock::now() + failure_kept_for;
                return failed;
            }
            std::lock_guard lock(mutex_);
            found_ = found;
            failure_.reset();
        }
        return found->authorization();
    }

    bool forget(const std::string& rejected) override
    {
        std::shared_ptr<gcs_client::credentials> found;
        {
            std::lock_guard lock(mutex_);
            found = found_;
        }
        return found && found->forget(rejected);
    }

private:
    static constexpr std::chrono::seconds failure_kept_for{60};

    std::string ca_bundle_;
    std::mutex mutex_;
    std::shared_ptr<gcs_client::credentials> found_;
    std::optional<gcs_client::status> failure_;
    std::chrono::steady_clock::time_point failure_until_{};
};

} // namespace

gcs_client_slot empty_gcs_slot()
{
    return gcs_client::status{gcs_client::status_code::unknown, "no client was built"};
}

gcs_client_slot cancelled_gcs_slot()
{
    return gcs_client::status{gcs_client::status_code::cancelled, "Mark canceled"};
}

bool gcs_setting_is_true(const std::string& value)
{
    std::string lower;
    for (const char c : value) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

std::optional<clock::time_point> gcs_expiration(const credentials_map& m)
{
    const auto it = m.find("expiration");
    if (it == m.end()) {
        return std::nullopt;
    }
    try {
        return instant_of(std::stoull(it->second));
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    } catch (const std::out_of_range&) {
        return an_hour_from_now();
    }
}

gcs_connection make_gcs_connection_from_token(const icm::json& token, const credentials_map& settings)
{
    const auto text = std::string(token["gcs_oauth_token"].get_string());
    const auto e = token["expiration"];
    clock::time_point expiry;
    if (e.is_null() || (e.is_object() && e.size() == 0)) {
        expiry = an_hour_from_now();
    } else if (e.is_int64()) {
        const auto n = e.get_int64();
        expiry = n < 0 ? clock::time_point{} : instant_of(static_cast<unsigned long long>(n));
    } else if (e.is_uint64()) {
        expiry = instant_of(e.get_uint64());
    } else if (e.is_double()) {
        const double d = e.get_double();
        expiry = d <= 0        ? clock::time_point{}
                 : d >= 1.8e19 ? an_hour_from_now()
                               : instant_of(static_cast<unsigned long long>(d));
    } else if (e.is_string()) {
        try {
            expiry = instant_of(std::stoull(std::string(e.get_string())));
        } catch (const std::out_of_range&) {
            expiry = an_hour_from_now();
        }
    } else {
        expiry = instant_of(e.get<unsigned long long>());
    }
    auto o = base_options(settings);
    o.auth = gcs_client::access_token_credentials(text, expiry);
    return connected(std::move(o), expiry);
}

gcs_connection make_gcs_connection(const credentials_map& m)
{
    const auto expiration = gcs_expiration(m);
    if (const auto token = m.find("gcs_oauth_token"); token != m.end()) {
        auto j = icm::json::object({{"gcs_oauth_token", token->second}});
        if (const auto e = m.find("expiration"); e != m.end()) {
            j.set("expiration", icm::json(e->second));
        }
        return make_gcs_connection_from_token(j, m);
    }
    if (m.empty()) {
        auto o = base_options(m);
        try {
            o.auth = gcs_client::google_default_credentials(o.ca_bundle);
        } catch (const gcs_client::invalid_credentials& e) {
            throw gcs_storage_provider_failed(e.what());
        }
        return connected(std::move(o), std::nullopt);
    }
    if (const auto json = m.find("json_credentials"); json != m.end()) {
        const auto parsed = icm::json::parse(json->second);
        if (parsed.is_object() && parsed.contains("gcs_oauth_token")) {
            return make_gcs_connection_from_token(parsed, m);
        }
        auto o = base_options(m);
        try {
            o.auth = gcs_client::service_account_credentials(json->second, o.ca_bundle);
        } catch (const gcs_client::invalid_credentials& e) {
            throw gcs_storage_provider_failed(e.what());
        }
        return connected(std::move(o), expiration);
    }
    auto o = base_options(m);
    if (gcs_setting_is_true(value_of(m, "anon"))) {
        o.auth = gcs_client::anonymous_credentials();
    } else if (const auto access = value_of(m, "access_token"); !access.empty()) {
        clock::time_point expiry = clock::time_point::max();
        if (const auto e = m.find("expiration"); e != m.end()) {
            const long long seconds = std::stoll(e->second);
            expiry = seconds < 0 ? clock::time_point{} : instant_of(static_cast<unsigned long long>(seconds));
        }
        o.auth = gcs_client::access_token_credentials(access, expiry);
    } else {
        o.auth = std::make_shared<deferred_default_credentials>(o.ca_bundle);
    }
    return connected(std::move(o), expiration);
}

} // namespace storage
