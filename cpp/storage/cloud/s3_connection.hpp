#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/promise.hpp"
#include "http/retry.hpp"
#include "s3_client/client.hpp"
#include "s3_client/credential_sources.hpp"
#include "storage/cloud/credential_freshness.hpp"
#include "storage/dispatch/credentials.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace storage {

using s3_settings = std::map<std::string, std::string>;

// Retries, inside one client call, what the client calls retryable, every
// `delay_ms` while the retries made so far times the delay stay below the
// budget: 30 retries 200 ms apart with the values the provider uses.
// The rule is the clients' common retry policy with a constant delay and as
// many retries as fit the budget.
class connection_retry_strategy final : public s3_client::retry_strategy {
public:
    connection_retry_strategy(std::int32_t delay_ms, std::int32_t budget_ms);
    bool should_retry(const s3_client::error& e, long retries_made) const override;
    long delay_before_next_retry_ms(const s3_client::error&, long) const override
    {
        return static_cast<long>(policy_.initial_delay.count());
    }
    const http::retry_policy& policy() const noexcept { return policy_; }

private:
    http::retry_policy policy_;
};

// The chain used for web identity; asks its sources in order.
class web_identity_credentials_chain final : public s3_client::credentials_chain {};

// A client with what was learnt while building it.
struct built_s3_client {
    std::shared_ptr<const s3_client::client> client;
    s3_client::credentials_provider_ptr credentials_provider;
    std::optional<std::chrono::system_clock::time_point> credentials_expiration;
    std::chrono::steady_clock::time_point created_at;
};

// The connection record of an S3 reader or writer: its clients and when
// they go stale. Two threads reach it (requests on storage workers, refresh
// and fork hooks), so every field is behind `client_lock`, taken only to
// read or swap them: never across a request, a child process or a network
// probe.
class s3_provider_impl {
public:
    // The client requests use: the refreshed one when there is one.
    std::shared_ptr<const s3_client::client> current_client() const;
    // Whether the credentials expire within 301 seconds or the client has
    // outlived the connection lifetime.
    bool stale() const;
    // Replaces the primary client (construction, after a fork).
    void install_primary(built_s3_client built);
    // Moves the refreshed client into the primary slot and installs `built`
    // as the refreshed one.
    void install_refreshed(built_s3_client built);
    // Stops and drops both clients.
    void stop_clients();
    // A record holding the same clients (for sub-paths and derived readers).
    std::shared_ptr<s3_provider_impl> copy() const;

private:
    class spin_guard;

    mutable std::atomic<std::uint8_t> client_lock_{0};
    std::shared_ptr<const s3_client::client> client_;
    std::shared_ptr<const s3_client::client> refreshed_client_;
    s3_client::credentials_provider_ptr credentials_provider_;
    std::optional<std::chrono::system_clock::time_point> credentials_expiration_;
    std::chrono::steady_clock::time_point created_at_ = std::chrono::steady_clock::now();
};

// The settings and refresh state shared by one provider's operations.
struct s3_provider_state {
    std::string root;
    credentials_refresher refresher;
    std::shared_ptr<s3_provider_impl> impl;
    // The refresh in flight, which operations arriving meanwhile chain on.
    refresh_rounds refresh_in_progress;
    // Steady-clock nanoseconds of the last failed refresh; 0 for none.
    std::atomic<std::int64_t> last_refresh_failure{0};

    s3_settings settings() const;
    void set_settings(s3_settings s);

private:
    mutable std::mutex settings_mutex_;
    s3_settings settings_;
};

// Builds a client from the settings and the environment (endpoint, region,
// certificates, time-outs, retries, credentials). May discover the bucket's
// region and run a credentials source; call it without any lock held.
// Writes the region into `settings` under "region_name".
built_s3_client make_s3_client(const std::string& root, s3_settings& settings);

// The region of the root's bucket: the process-wide cache, else one
// GetBucketLocation request, else AWS_DEFAULT_REGION or "us-east-1".
std::string discover_s3_region(const std::string& root, const s3_settings& settings);
std::optional<std::string> get_s3_bucket_location(const std::string& root, const s3_settings& settings);

// The certificate settings: `ca_file`, `ca_path`, AWS_CA_BUNDLE, else the
// system bundle; verification always on.
void apply_s3_ca_settings(s3_client::transport_settings& transport, const s3_settings& settings);

// The instant of the `expiration` setting (seconds since the epoch); now +
// 3600 s for a number beyond 64 bits, empty for a text that is no number.
std::optional<std::chrono::system_clock::time_point> parse_s3_expiration(const std::string& text);

// The connection lifetime in hours from ZORVA_STORAGE_CONNECTION_TTL_HOURS,
// read once per process: 2 when unset or unparsable, clamped to [1, 24].
int connection_lifetime_hours();
// The same rule on a given text (exposed for tests).
int parse_connection_lifetime_hours(const char* text);

// Chooses the credentials source from the settings and the environment.
s3_client::credentials_provider_ptr make_s3_credentials_provider(const s3_settings& settings);

// The credentials of a profile from the AWS command-line tool.
s3_client::credentials aws_cli_credentials(const std::string& profile);

// Bucket and key prefix of a root ("bkt/a/b" gives "bkt" and "a/b/").
struct s3_location {
    std::string bucket;
    std::string prefix;
};
// Refuses a root whose bucket carries user information ("KEY:SECRET@..."),
// without repeating it.
s3_location split_s3_root(const std::string& root);
// The key of a path below the location; runs of "/" folded, one leading "/"
// dropped. Every operation addresses objects through this one rule.
std::string s3_key(const s3_location& where, const std::string& path);

// Removes every double quote.
std::string strip_quotes(std::string etag);

// The credentials a location carries are refused with this error.
BASE_EXCEPTION_TEXT(s3_credentials_in_url, exception,
                    "[S3] The location carries user information before the bucket name; pass access keys in the "
                    "settings, never in the URL.");

} // namespace storage
