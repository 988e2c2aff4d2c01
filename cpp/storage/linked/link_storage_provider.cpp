/*
 * Serves linked samples, whose keys are whole URLs, by choosing a reader from the URL's scheme and
 * passing it the remaining path. S3 readers are made on demand per bucket and web readers per
 * host, both kept in maps under a mutex; GCS and Azure readers are given at construction, and
 * other URLs are read as local files. The rest turns a platform response into such a provider, and
 * wraps that in factories that request credentials asynchronously and answer through a callback.
 * Factories are shared through process-wide holders with fork-aware locks.
 */
#include "storage/linked/link_storage_provider.hpp"

#include <utility>

#include "base/fork_safe_mutex.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "icm/json_wrapper/json_error.hpp"
#include "storage/cloud/cloud_providers.hpp"
#include "storage/dispatch/credentials.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/linked/platform_client.hpp"

namespace client {

namespace {

bool starts_with(std::string_view text, std::string_view prefix)
{
    // substr stops at the end of the text, so a text shorter than the prefix compares unequal
    // instead of reading past its end.
    return text.substr(0, prefix.size()) == prefix;
}

bool is_web(const std::string& url)
{
    return (starts_with(url, "http://") && url.size() >= 7) || starts_with(url, "https://");
}

bool is_gcs(const std::string& url)
{
    return starts_with(url, "gs://") || starts_with(url, "gcs://") || starts_with(url, "gcp://");
}

bool is_azure(const std::string& url)
{
    return starts_with(url, "azure://") || starts_with(url, "az://");
}

// The scheme and host of a web URL: up to the first '/' at or after the
// ninth character.
std::size_t host_end(const std::string& url)
{
    return url.size() <= 8 ? std::string::npos : url.find('/', 8);
}

std::shared_ptr<storage::reader> make_cloud_reader(const storage::cloud_provider_constructors::reader_maker& maker,
                                                   const char* scheme, const storage::credentials_map& settings)
{
    // An empty maker means that no reader for this scheme is available in the process.
    if (!maker) {
        throw invalid_schema_error(scheme);
    }
    return maker("", settings, storage::exchange_credentials);
}

template <typename T>
void keep_until_done(async::promise<T> p, std::function<void(async::result<T>&&)> on_done)
{
    // The callback holds the very promise it is attached to, so the request stays alive after this
    // function returns, although no caller keeps it.
    auto keep = std::make_shared<async::promise<T>>(std::move(p));
    keep->then([keep, on_done = std::move(on_done)](async::result<T>&& r) mutable { on_done(std::move(r)); },
               async::continuation_target::any_thread());
}

// Reads of linked samples take the factory under this lock, so a fork may
// catch another thread holding it.
struct factory_slot {
    base::fork_safe_mutex mutex;
    links_factory factory;
};

factory_slot& slot()
{
    // Never destroyed: linked samples may be read on worker threads during exit.
    static auto* const instance = new factory_slot;
    return *instance;
}

// The factories made for each token, for the same reason behind the same
// kind of lock.
struct factories_by_token {
    base::fork_safe_mutex mutex;
    std::unordered_map<std::string, links_factory> factories;
};

factories_by_token& by_token()
{
    // Left undestroyed like the slot above, so it stays usable on worker threads during exit.
    static auto* const instance = new factories_by_token;
    return *instance;
}

// Made while the library loads, so that their locks are older than every
// fork handler made later and are taken after theirs before a fork.
[[maybe_unused]] auto* const factory_slot_made_at_load = &slot();
[[maybe_unused]] auto* const by_token_made_at_load = &by_token();

} // namespace

// A null reader means that no credentials exist for that store. The S3 one is a template:
// provider_for copies its options into per-bucket readers and does not read through it.
link_storage_provider::link_storage_provider(std::shared_ptr<storage::reader> s3_template,
                                             std::shared_ptr<storage::reader> gcs,
                                             std::shared_ptr<storage::reader> azure)
    : s3_template_(std::move(s3_template))
    , gcs_(std::move(gcs))
    , azure_(std::move(azure))
{
}

// Picks the reader for a URL, making it if needed. The reference stays valid as long as this
// provider, because stored readers are not replaced or removed here. Failures are thrown directly,
// so length, get and the other callers throw instead of returning a failed promise.
storage::reader& link_storage_provider::provider_for(const std::string& url) const
{
    if (starts_with(url, "s3://")) {
        const auto rest = url.size() > 5 ? url.substr(5) : std::string();
        const auto bucket = rest.substr(0, rest.find('/'));
        {
            std::lock_guard lock(mutex_);
            if (const auto it = readers_by_bucket_.find(bucket); it != readers_by_bucket_.end()) {
                return *it->second;
            }
        }
        // The region lookup may go to the network: it runs without the lock,
        // and of two threads that made a reader for one bucket the first to
        // store it wins.
        auto settings = s3_template_ ? storage::to_credentials(s3_template_->options()) : storage::credentials_map{};
        // A bucket behind a configured endpoint is in that service's region:
        // the lookup asks the public service and would send the bucket's
        // name off the endpoint the dataset's settings name.
        if (settings.find("endpoint_url") == settings.end()) {
            settings["region_name"] = storage::s3_bucket_region(bucket, {});
        }
        auto made = make_cloud_reader(storage::cloud_providers().s3_reader, "s3", settings);
        std::lock_guard lock(mutex_);
        // try_emplace leaves an existing entry alone, so references already handed out stay valid.
        // A surplus reader is destroyed after the lock is released, since made was declared before
        // the lock.
        return *readers_by_bucket_.try_emplace(bucket, std::move(made)).first->second;
    }
    if (is_gcs(url)) {
        if (!gcs_) {
            throw storage_provider_missing_error("GCS");
        }
        return *gcs_;
    }
    if (is_azure(url)) {
        if (!azure_) {
            throw storage_provider_missing_error("AZURE");
        }
        return *azure_;
    }
    if (is_web(url)) {
        const auto end = host_end(url);
        const auto key = end == std::string::npos ? url : url.substr(0, end);
        // Unlike the S3 branch, the reader is made with the lock held, so two threads cannot both
        // make one for the same host.
        std::lock_guard lock(mutex_);
        auto& slot = readers_by_host_[key];
        // The value is tested, not whether the key is new: if the maker throws, an empty slot
        // stays behind and the next call tries again.
        if (!slot) {
            const auto maker = storage::cloud_providers().http_reader;
            if (!maker) {
                // Removes the empty entry that operator[] has just added. The slot reference is
                // dead from here on.
                readers_by_host_.erase(key);
                throw invalid_schema_error(url.substr(0, url.find("://")));
            }
            slot = maker(key, {});
        }
        return *slot;
    }
    if (starts_with(relative_path(url), "/")) {
        return local_absolute_;
    }
    return local_;
}

// Gives the key to pass to the reader that provider_for chose, so both must agree on how a URL is
// split.
std::string link_storage_provider::relative_path(const std::string& url)
{
    if (starts_with(url, "s3://") || starts_with(url, "gs://")) {
        return url.substr(5);
    }
    if (starts_with(url, "gcs://") || starts_with(url, "gcp://")) {
        return url.substr(6);
    }
    if (is_azure(url)) {
        auto rest = url.substr(url.find("://") + 3);
        for (int segment = 0; segment < 2; ++segment) {
            const auto slash = rest.find('/');
            rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
        }
        return rest;
    }
    if (is_web(url)) {
        const auto end = host_end(url);
        // The path keeps its leading slash, because the host reader's key ends just before it.
        return end == std::string::npos ? std::string() : url.substr(end);
    }
    // A file:// link names the local path after the scheme.
    if (starts_with(url, "file://")) {
        return url.substr(7);
    }
    return url;
}

async::promise<std::int64_t> link_storage_provider::length(const std::string& url)
{
    auto& r = provider_for(url);
    return r.length(relative_path(url));
}

async::promise<storage::dir_list> link_storage_provider::list_dirs(const std::string&)
{
    // Links name single objects, so the answer is an empty list whatever the URL.
    return async::make_fulfilled_promise(storage::dir_list{});
}

async::promise<base::read_buffer> link_storage_provider::get(const std::string& url, storage::byte_range range,
                                                             storage::fetch_options options)
{
    auto& r = provider_for(url);
    return r.get(relative_path(url), range, options);
}

async::promise<void> link_storage_provider::download_into(const std::string& url, std::span<std::uint8_t> destination,
                                                          storage::byte_range range,
                                                          storage::fetch_options options) const
{
    auto& r = provider_for(url);
    return r.download_into(relative_path(url), destination, range, options);
}

async::promise<storage::download_result>
link_storage_provider::get_with_etag(const std::string& url, storage::byte_range range, storage::fetch_options options)
{
    auto& r = provider_for(url);
    return r.get_with_etag(relative_path(url), range, options);
}

std::shared_ptr<storage::reader> link_storage_provider::subpath(const std::string&)
{
    // There is no common root to narrow, since each URL selects its own reader.
    throw storage::exception("Can't create link_storage_provider for subpath.");
}

async::promise<std::string> link_storage_provider::sign_url(const std::string& url)
{
    auto& r = provider_for(url);
    return r.sign_url(relative_path(url));
}

async::promise<void> link_storage_provider::ensure_fresh_credentials()
{
    // Nothing is renewed here; the cloud readers made in this code were given
    // storage::exchange_credentials at creation.
    return async::make_fulfilled_void();
}

// Turns the platform's answer into a provider with at most one cloud reader. An absent, null or
// empty repo_type gives a provider without cloud credentials, which can still read web and local
// links.
std::shared_ptr<link_storage_provider> build_link_storage_provider(const icm::const_json& response,
                                                                   const std::string& org_id,
                                                                   const std::string& creds_key,
                                                                   const std::string& token)
{
    const auto repo_type = response.contains("repo_type") ? response["repo_type"] : icm::const_json();
    if (repo_type.is_null() || (repo_type.is_object() && repo_type.size() == 0)) {
        return std::make_shared<link_storage_provider>();
    }
    const std::string type(repo_type.get_string());
    const auto creds = response.contains("creds") ? response["creds"] : icm::const_json::parse("null");
    // Adds the request's own identifiers to the cloud settings. For S3 they go into the template,
    // whose options provider_for reads back for each bucket.
    auto settings_of = [&](storage::credentials_map settings) {
        storage::set_if_absent(settings, "org_id", org_id);
        storage::set_if_absent(settings, "creds_key", creds_key);
        storage::set_if_absent(settings, "token", token);
        return settings;
    };
    const auto makers = storage::cloud_providers();
    // A prefix test, so each type that begins with "s3" takes the S3 reader.
    if (starts_with(type, "s3")) {
        return std::make_shared<link_storage_provider>(
            make_cloud_reader(makers.s3_reader, "s3", settings_of(storage::credentials_from_json(creds))), nullptr,
            nullptr);
    }
    if (type == "gcs") {
        storage::credentials_map settings;
        // GCS credentials are passed on as one JSON text under a single key, not split into
        // separate settings.
        settings["json_credentials"] = storage::json_value_text(creds);
        return std::make_shared<link_storage_provider>(
            nullptr, make_cloud_reader(makers.gcs_reader, "gcs", settings_of(std::move(settings))), nullptr);
    }
    if (type == "azure") {
        return std::make_shared<link_storage_provider>(
            nullptr, nullptr,
            make_cloud_reader(makers.azure_reader, "azure", settings_of(storage::credentials_from_json(creds))));
    }
    // These four types need no cloud reader. Any other type is logged and then treated the same
    // way.
    if (type != "http" && type != "file" && type != "cache" && type != "mem") {
        base::log_warning(base::logger_names::storage, "unknown reader type: {}", type);
    }
    return std::make_shared<link_storage_provider>();
}

// The returned factory invokes its callback once per call, with a provider that is not null even
// when an error comes with it. The callback may run inside the call, for an empty org or a request
// that fails to start, or later on another thread.
links_factory generate_links_factory(const std::string& token)
{
    return [token](const std::string& org, const std::string& creds_key, links_callback callback) {
        if (org.empty()) {
            callback(std::make_shared<link_storage_provider>(), nullptr);
            return;
        }
        async::promise<icm::const_json> request;
        try {
            request = storage::current_platform_client()->get_storage_credentials(org, creds_key, token, 1, "");
        } catch (...) {
            callback(std::make_shared<link_storage_provider>(), std::current_exception());
            return;
        }
        keep_until_done<icm::const_json>(
            std::move(request), [callback, org, creds_key, token](async::result<icm::const_json>&& r) {
                if (r.has_exception()) {
                    callback(std::make_shared<link_storage_provider>(), r.exception());
                    return;
                }
                std::shared_ptr<link_storage_provider> provider;
                std::exception_ptr error;
                // Covers both reading the response and making the cloud reader. The callback is
                // invoked after the try block, so an exception of its own does not cause a second
                // call.
                try {
                    provider = build_link_storage_provider(r.value(), org, creds_key, token);
                } catch (...) {
                    error = std::current_exception();
                    provider = std::make_shared<link_storage_provider>();
                }
                callback(std::move(provider), error);
            });
    };
}

// Returns a copy of the token's factory, making it on first use. Holding the lock meanwhile is
// cheap, because credentials are requested only when the factory is called.
links_factory links_factory_for_token(const std::string& token)
{
    auto& made = by_token();
    std::lock_guard lock(made.mutex);
    auto& factory = made.factories[token];
    if (!factory) {
        factory = generate_links_factory(token);
    }
    return factory;
}

void set_links_factory(links_factory factory)
{
    auto& s = slot();
    // Declared before the lock and so destroyed after it: whatever the old factory captured is
    // released without the mutex held.
    links_factory previous;
    std::lock_guard lock(s.mutex);
    previous = std::exchange(s.factory, std::move(factory));
}

// Returns a copy, so the caller runs the factory without the lock. It is empty until
// set_links_factory has stored one.
links_factory current_links_factory()
{
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.factory;
}

} // namespace client
