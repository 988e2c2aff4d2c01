/*
 * Builds S3 clients from a dataset's root and settings, and lets the client in use be replaced
 * while other threads work with it. make_s3_client settles endpoint, region, certificates and
 * credentials; s3_provider_impl holds the result behind a spin lock and hands out shared pointers,
 * so a replaced client lives on until its last user lets go. A region that is not configured is
 * asked of S3 and, when found, kept in a cache for the whole process. The environment fills in
 * what the settings leave open, except that AWS_CA_BUNDLE outranks them.
 */
#include "storage/cloud/s3_connection.hpp"

#include <cerrno>
#include <cstdlib>
#include <unordered_map>

#include "base/certificate_bundle.hpp"
#include "base/fork_safe_mutex.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "storage/cloud/s3_errors.hpp"
#include "storage/dispatch/dataset_url.hpp"
#include "storage/dispatch/paths.hpp"
#include "storage/dispatch/url_parts.hpp"

namespace storage {

namespace {

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

std::string setting(const s3_settings& s, const char* key)
{
    const auto it = s.find(key);
    return it == s.end() ? std::string() : it->second;
}

constexpr std::string_view aws_domain = "amazonaws.com";

// Opens of S3 datasets look their bucket up here, so a fork may catch
// another thread holding the lock. It is never held across the network.
struct region_cache {
    base::fork_safe_mutex mutex;
    std::unordered_map<std::string, std::string> regions;
};

region_cache& regions()
{
    static auto* const cache = new region_cache; // outlives every provider
    return *cache;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const regions_made_at_load = &regions();

std::string fallback_region()
{
    auto r = env("AWS_DEFAULT_REGION");
    return r.empty() ? std::string("us-east-1") : r;
}

} // namespace

connection_retry_strategy::connection_retry_strategy(std::int32_t delay_ms, std::int32_t budget_ms)
{
    // Retries made times the delay must stay below the budget.
    if (budget_ms <= 0) {
        policy_.max_retries = 0;
    } else if (delay_ms <= 0) {
        policy_.max_retries = -1;
    } else {
        // A delay of 200 and a budget of 6000 give 5999 / 200 + 1 = 30 retries. The last is
        // decided with 29 made, and 29 times 200 is 5800, still below the budget, while 30 times
        // 200 would reach it.
        policy_.max_retries = (static_cast<std::int64_t>(budget_ms) - 1) / delay_ms + 1;
    }
    policy_.initial_delay = std::chrono::milliseconds(delay_ms);
    policy_.max_delay = policy_.initial_delay;
}

bool connection_retry_strategy::should_retry(const s3_client::error& e, long retries_made) const
{
    // The duration handed over is zero, so the decision rests on the number of retries and not on
    // the time already spent.
    return e.retryable != s3_client::retry_kind::not_retryable && retries_made >= 0 &&
           policy_.next_delay(retries_made, std::chrono::steady_clock::duration::zero()).has_value();
}

// Waiting threads spin instead of sleeping, so the lock is for the few pointer copies and moves
// below; network calls and the destruction of a client do not belong inside it. Acquire on entry
// and release on exit make one holder's writes visible to the next.
class s3_provider_impl::spin_guard {
public:
    explicit spin_guard(std::atomic<std::uint8_t>& lock) : lock_(lock)
    {
        while (lock_.exchange(1, std::memory_order_acquire) != 0) {
        }
    }
    ~spin_guard() { lock_.store(0, std::memory_order_release); }
    spin_guard(const spin_guard&) = delete;
    spin_guard& operator=(const spin_guard&) = delete;

private:
    std::atomic<std::uint8_t>& lock_;
};

std::shared_ptr<const s3_client::client> s3_provider_impl::current_client() const
{
    spin_guard guard(client_lock_);
    return refreshed_client_ ? refreshed_client_ : client_;
}

bool s3_provider_impl::stale() const
{
    std::optional<std::chrono::system_clock::time_point> expiration;
    std::chrono::steady_clock::time_point created;
    {
        // Both values are copied under one hold of the lock, so that they belong to the same
        // client. The clocks and the lifetime setting are read after it is released.
        spin_guard guard(client_lock_);
        expiration = credentials_expiration_;
        created = created_at_;
    }
    // Credentials with 300 seconds left are already stale, with 302 not yet. Without an expiration
    // only the age below counts.
    if (expiration && *expiration - std::chrono::system_clock::now() < std::chrono::seconds(301)) {
        return true;
    }
    return std::chrono::steady_clock::now() - created > std::chrono::hours(connection_lifetime_hours());
}

void s3_provider_impl::install_primary(built_s3_client built)
{
    // Declared before the guard and so destroyed after it: if this is the client's last reference,
    // its destructor runs with the lock released. In the other order, threads would spin for as
    // long as the destructor takes.
    std::shared_ptr<const s3_client::client> dropped;
    spin_guard guard(client_lock_);
    dropped = std::exchange(client_, std::move(built.client));
    credentials_provider_ = std::move(built.credentials_provider);
    credentials_expiration_ = built.credentials_expiration;
    created_at_ = built.created_at;
}

void s3_provider_impl::install_refreshed(built_s3_client built)
{
    std::shared_ptr<const s3_client::client> dropped;
    spin_guard guard(client_lock_);
    // With A in client_ and B in refreshed_client_, installing C leaves B and C and drops A. On
    // the first refresh there is no B, so A stays and C is put beside it. current_client returns C
    // in both cases.
    if (refreshed_client_) {
        dropped = std::exchange(client_, std::move(refreshed_client_));
    }
    refreshed_client_ = std::move(built.client);
    credentials_provider_ = std::move(built.credentials_provider);
    credentials_expiration_ = built.credentials_expiration;
    created_at_ = built.created_at;
}

void s3_provider_impl::stop_clients()
{
    std::shared_ptr<const s3_client::client> a;
    std::shared_ptr<const s3_client::client> b;
    {
        spin_guard guard(client_lock_);
        a = std::move(client_);
        b = std::move(refreshed_client_);
        client_.reset();
        refreshed_client_.reset();
    }
    // Requests are disabled outside the lock, and on the client objects themselves, so this also
    // reaches threads that got a client from current_client earlier. From here on current_client
    // returns null until a client is installed again.
    for (const auto& c : {a, b}) {
        if (c) {
            c->disable_requests();
        }
    }
}

std::shared_ptr<s3_provider_impl> s3_provider_impl::copy() const
{
    auto out = std::make_shared<s3_provider_impl>();
    // Only this object's lock is needed, since no other thread knows the new one yet. The copy
    // shares the clients but has its own pointers and lock, so a later install on one side leaves
    // the other as it was.
    spin_guard guard(client_lock_);
    out->client_ = client_;
    out->refreshed_client_ = refreshed_client_;
    out->credentials_provider_ = credentials_provider_;
    out->credentials_expiration_ = credentials_expiration_;
    out->created_at_ = created_at_;
    return out;
}

s3_settings s3_provider_state::settings() const
{
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

void s3_provider_state::set_settings(s3_settings s)
{
    std::lock_guard lock(settings_mutex_);
    settings_ = std::move(s);
}

void apply_s3_ca_settings(s3_client::transport_settings& transport, const s3_settings& settings)
{
    const auto file = setting(settings, "ca_file");
    const auto path = setting(settings, "ca_path");
    if (!file.empty()) {
        transport.ca_file = file;
    }
    if (!path.empty()) {
        transport.ca_path = path;
    }
    // AWS_CA_BUNDLE replaces a ca_file from the settings but leaves ca_path in force. The bundle
    // from base::ca_bundle_path is used only when none of the three is set.
    if (const auto bundle = env("AWS_CA_BUNDLE"); !bundle.empty()) {
        transport.ca_file = bundle;
    } else if (file.empty() && path.empty()) {
        transport.ca_file = base::ca_bundle_path();
    }
    transport.verify_peer = true;
}

std::optional<std::chrono::system_clock::time_point> parse_s3_expiration(const std::string& text)
{
    // strtoull reports overflow through errno and never clears it, so an ERANGE left by an earlier
    // call would be taken for this text's.
    errno = 0;
    char* end = nullptr;
    const unsigned long long seconds = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str()) {
        return std::nullopt;
    }
    if (errno == ERANGE) {
        return std::chrono::system_clock::now() + std::chrono::seconds(3600);
    }
    // Beyond what the clock can hold the credentials never expire in
    // practice; the largest instant stands for that without overflowing.
    using clock = std::chrono::system_clock;
    const auto max_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max().time_since_epoch()).count();
    if (seconds > static_cast<unsigned long long>(max_seconds)) {
        return clock::time_point::max();
    }
    return clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

// Null, empty, non-numeric and overflowing text give 2. Other numbers are brought into 1 to 24, so
// "0" gives 1 and "100" gives 24; text after the digits is ignored, so "6h" gives 6.
int parse_connection_lifetime_hours(const char* text)
{
    if (text == nullptr || *text == '\0') {
        return 2;
    }
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return 2;
    }
    return static_cast<int>(std::clamp(value, 1L, 24L));
}

int connection_lifetime_hours()
{
    // Read once per process: a change of the variable after the first call has no effect.
    static const int hours = parse_connection_lifetime_hours(std::getenv("ZORVA_STORAGE_CONNECTION_TTL_HOURS"));
    return hours;
}

s3_location split_s3_root(const std::string& root)
{
    const auto normal = normalize_key(root);
    const auto slash = normal.find('/');
    s3_location out{normal.substr(0, slash), slash == std::string::npos ? std::string() : normal.substr(slash + 1)};
    // Bucket names hold letters, digits, dots and dashes: a colon or an
    // at-sign can only be user information ("KEY:SECRET@bucket").
    if (out.bucket.find_first_of(":@") != std::string::npos || root.find('@') != std::string::npos) {
        throw s3_credentials_in_url();
    }
    // s3_key appends paths directly to the prefix: without the slash, "a/b" and "c" would give
    // "a/bc". An empty prefix stays empty, for a bucket's root.
    if (!out.prefix.empty() && out.prefix.back() != '/') {
        out.prefix += '/';
    }
    return out;
}

std::string s3_key(const s3_location& where, const std::string& path)
{
    return normalize_key(where.prefix + path);
}

std::string strip_quotes(std::string etag)
{
    std::erase(etag, '"');
    return etag;
}

std::optional<std::string> get_s3_bucket_location(const std::string& root, const s3_settings& settings)
{
    if (root.empty()) {
        return std::nullopt;
    }
    const auto bucket = split_s3_root(root).bucket;
    s3_client::client_configuration config;
    config.region = "us-east-1";
    config.transport.connect_timeout = std::chrono::milliseconds(5000);
    config.transport.idle_timeout = std::chrono::milliseconds(5000);
    config.transport.follow_redirects = true;
    apply_s3_ca_settings(config.transport, settings);
    config.virtual_host = true;
    const s3_client::client probe(config, make_s3_credentials_provider(settings));
    const auto answer = probe.get_bucket_location(bucket);
    if (answer.ok()) {
        return answer.result->empty() ? std::string("us-east-1") : *answer.result;
    }
    if (answer.error.status == 405) {
        return std::nullopt;
    }
    // throw_s3_error serves here for its wording: what it throws is caught at once and logged, so
    // the caller learns only that no region was found.
    try {
        throw_s3_error(answer.error, bucket, "GetBucketLocation");
    } catch (const std::exception& e) {
        base::log_warning(base::logger_names::storage_s3, "[S3] Failed to get bucket region for URL: {} with error: {}",
                          root, e.what());
    }
    return std::nullopt;
}

std::string discover_s3_region(const std::string& root, const s3_settings& settings)
{
    const auto bucket = root.empty() ? std::string() : split_s3_root(root).bucket;
    if (!bucket.empty()) {
        auto& cache = regions();
        std::lock_guard lock(cache.mutex);
        if (const auto it = cache.regions.find(bucket); it != cache.regions.end()) {
            return it->second;
        }
    }
    if (const auto found = get_s3_bucket_location(root, settings)) {
        if (!bucket.empty()) {
            // The lock was dropped for the request, so two threads may ask about the same bucket
            // at once; emplace then keeps the first answer.
            auto& cache = regions();
            std::lock_guard lock(cache.mutex);
            cache.regions.emplace(bucket, *found);
        }
        return *found;
    }
    // The fallback is not cached, so a later call for the bucket asks S3 again.
    return fallback_region();
}

built_s3_client make_s3_client(const std::string& root, s3_settings& settings)
{
    s3_client::client_configuration config;
    config.retry = std::make_shared<connection_retry_strategy>(200, 6000);
    config.transport.connect_timeout = std::chrono::milliseconds(8000);
    config.transport.idle_timeout = std::chrono::milliseconds(8000);

    bool has_override = false;
    // An endpoint_url in the settings, even an empty one, keeps the environment from being
    // consulted; an empty one counts as no override.
    if (const auto it = settings.find("endpoint_url"); it != settings.end()) {
        config.endpoint = it->second;
        has_override = !it->second.empty();
    } else if (auto e = env("AWS_ENDPOINT_URL_S3"); !e.empty()) {
        config.endpoint = e;
        has_override = true;
    } else if (auto e2 = env("AWS_ENDPOINT_URL"); !e2.empty()) {
        config.endpoint = e2;
        has_override = true;
    }

    std::string region;
    for (const char* key : {"region_name", "aws_region", "region"}) {
        if (region = setting(settings, key); !region.empty()) {
            break;
        }
    }
    if (region.empty()) {
        region = env("AWS_REGION");
    }
    if (region.empty()) {
        // No lookup is made for an endpoint outside AWS, because the probe in
        // get_s3_bucket_location sets no endpoint and would not ask that server.
        if (has_override && config.endpoint.find(aws_domain) == std::string::npos) {
            region = "us-east-1";
        } else {
            region = discover_s3_region(root, settings);
        }
    }
    config.region = region;
    // Written back into the caller's map, so the next client built from it finds the region under
    // the first key tried and needs no lookup.
    settings["region_name"] = region;
    apply_s3_ca_settings(config.transport, settings);

    built_s3_client out;
    if (const auto it = settings.find("expiration"); it != settings.end()) {
        out.credentials_expiration = parse_s3_expiration(it->second);
    }
    out.created_at = std::chrono::steady_clock::now();
    out.credentials_provider = make_s3_credentials_provider(settings);
    out.client = std::make_shared<const s3_client::client>(std::move(config), out.credentials_provider);
    return out;
}

} // namespace storage
