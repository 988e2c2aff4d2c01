/*
 * Chooses and builds the reader or writer for a storage location. The location's scheme selects a
 * provider kind and a root, from which a local, memory or installed cloud provider is made.
 * Platform dataset URLs take a longer road: their identity is added to the credentials map, the
 * platform is asked for the real path and credentials, and the answer goes through the same
 * creation functions. The dataset entry points then add cache layers, chosen by the resolved
 * storage location rather than by the platform URL. Lower-level creation functions return plain
 * providers.
 */
#include "storage/dispatch/provider_selection.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>
#include <utility>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "storage/cache/cache_layers.hpp"
#include "storage/cache/redis_cache.hpp"
#include "storage/cache/redis_cached_reader.hpp"
#include "storage/cloud/cloud_providers.hpp"
#include "storage/cloud/gcs_state.hpp"
#include "storage/cloud/s3_connection.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/url_parts.hpp"
#include "storage/linked/link_storage_provider.hpp"
#include "storage/linked/platform_client.hpp"
#include "storage/local/filesystem_reader.hpp"
#include "storage/local/filesystem_writer.hpp"
#include "storage/local/io_uring_reader.hpp"
#include "storage/local/io_uring_writer.hpp"
#include "storage/local/memory_provider.hpp"

namespace storage {

namespace {

// A text shorter than the prefix is no error: substr clamps the length and the comparison fails.
bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// The kinds of provider that a location can select. Several schemes may share a kind, and both
// factories switch over it, so a new kind needs a case in each.
enum class row { gcs, s3, http, azure, mem, tmp, local, unknown };

// The result of the scheme decision. For an unknown kind the root is empty, and the factories
// report the original location's scheme instead.
struct choice {
    row kind;
    std::string root;
};

choice choose(const std::string& location)
{
    // "tmp://" is a writer-only scratch location that the URL parts do not
    // know; every other root is the provider-relative path.
    if (starts_with(location, "tmp://")) {
        return {row::tmp, location.substr(6)};
    }
    const std::string_view scheme = url_scheme(location);
    row kind = row::unknown;
    if (scheme == "gs" || scheme == "gcs" || scheme == "gcp") {
        kind = row::gcs;
    } else if (scheme == "s3") {
        kind = row::s3;
    } else if (scheme == "http" || scheme == "https") {
        kind = row::http;
    } else if (scheme == "azure" || scheme == "az") {
        kind = row::azure;
    } else if (scheme == "mem") {
        kind = row::mem;
    } else if (is_local_location(location)) {
        kind = row::local;
    }
    return {kind, kind == row::unknown ? std::string() : strip_scheme(location)};
}

// ZORVA_USE_IO_URING, read at every call: "1", "true" or "yes" in any case.
bool io_uring_requested()
{
    const char* value = std::getenv("ZORVA_USE_IO_URING");
    if (value == nullptr) {
        return false;
    }
    std::string lower(value);
    // The unsigned char parameter matters: passing a negative char value to tolower is undefined
    // behavior. "TRUE" becomes "true" and is accepted below.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "1" || lower == "true" || lower == "yes";
}

// Remote providers live in their own components: a scheme whose provider is
// not installed is not supported by this build.
template <typename Maker>
const Maker& installed(const Maker& maker, const std::string& location)
{
    if (!maker) {
        throw client::invalid_schema_error(location_scheme(location));
    }
    return maker;
}

bool is_platform(const std::string& location)
{
    return starts_with(location, "tw://") || starts_with(location, "vek://");
}

template <typename T>
async::promise<T> refusal_as_promise(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const client::invalid_schema_error& e) {
        return async::make_error_promise<T>(std::make_exception_ptr(e));
    } catch (const base::exception& e) {
        return async::make_error_promise<T>(std::make_exception_ptr(base::exception(e.message(), e.parameters())));
    }
}

// The identity of a platform dataset, written into the map before it is
// resolved; returns the parsed URL.
platform_dataset_path prepare_platform_map(const std::string& url_text, credentials_map& map, std::string& token)
{
    auto parsed = parse_dataset_path(url_text);
    const auto it = map.find("token");
    // A token supplied with the credentials wins over the current platform token.
    token = it != map.end() ? it->second : current_platform_token();
    // The process-wide link factory stays as installed: datasets opened with
    // other tokens keep reading their links with theirs
    // (`client::links_factory_for_token` serves this one's).
    set_if_absent(map, "org_id", parsed.org_id);
    set_if_absent(map, "ds_name", parsed.ds_name);
    set_if_absent(map, "token", token);
    if (!parsed.view.empty()) {
        set_if_absent(map, "view_id", parsed.view);
    }
    return parsed;
}

// Applies the dataset-credentials answer to the map; returns the storage path.
std::string apply_response(const icm::const_json& response, credentials_map& map)
{
    std::string path(response["path"].get_string());
    const std::string repo_type(response["repo_type"].get_string());
    // An answer without credentials is treated as JSON null, so both branches below have a value
    // to work on.
    const auto creds = response.contains("creds") ? response["creds"] : icm::const_json::parse("null");
    if (repo_type == "gcs") {
        map["json_credentials"] = json_value_text(creds);
    } else {
        // An unfamiliar type is only logged; it is then handled like the others in this branch,
        // and the path decides the provider later.
        if (!starts_with(repo_type, "s3") && repo_type != "http" && repo_type != "file" && repo_type != "cache" &&
            repo_type != "mem" && repo_type != "azure") {
            base::log_warning(base::logger_names::storage, "unknown reader type: {}", repo_type);
        }
        map = merge_credentials(map, creds);
        if (path.empty() || path.back() != '/') {
            path += '/';
        }
        // With the path "bucket/ds" and the view "v1" the result is "bucket/ds/v1/". The lookup
        // follows the merge, so it sees the merged map. The path already ends in '/', so reading
        // its last character is valid even when the view is empty.
        if (const auto view = map.find("view_id"); view != map.end()) {
            path += view->second;
            if (path.back() != '/') {
                path += '/';
            }
        }
    }
    // Overwrites a mode that the caller supplied. A missing mode becomes the empty string, which
    // the writer's mode check does not treat as read-only.
    map["mode"] = response.contains("mode") ? std::string(response["mode"].get_string()) : std::string();
    return path;
}

// Runs `build` over the platform's answer; system errors become
// `client::exception`.
template <typename T, typename Build>
async::promise<T> on_platform_answer(async::promise<icm::const_json> request, credentials_map map, Build build)
{
    // The continuation owns the map and is mutable because the answer is written into that map
    // before the build step sees it. Only system errors of the build step are translated; errors
    // from reading the answer, and other exceptions of the build step, pass unchanged.
    return std::move(request).then(
        [map = std::move(map), build = std::move(build)](icm::const_json&& response) mutable -> T {
            auto path = apply_response(response, map);
            try {
                return build(path, map);
            } catch (const std::system_error& e) {
                throw client::exception(e.what());
            }
        },
        async::continuation_target::any_thread());
}

// The dataset-credentials request; a missing platform client fails it.
async::promise<icm::const_json> ask_platform(const platform_dataset_path& parsed, const std::string& token,
                                             const std::string& mode)
{
    // An exception thrown before a promise exists is turned into a failed promise, so the callers
    // handle one kind of failure.
    try {
        return current_platform_client()->get_dataset_credentials(parsed.org_id, parsed.ds_name, token, mode, "");
    } catch (...) {
        return async::make_error_promise<icm::const_json>(std::current_exception());
    }
}

} // namespace

bool is_local_location(std::string_view location)
{
    return starts_with(location, "file://") || location.find("://") == std::string_view::npos;
}

std::string location_scheme(std::string_view location)
{
    return std::string(url_scheme(location));
}

// Both factories use the location's root as the key, so a memory reader and a memory writer for
// the same root ask for the same store.
std::shared_ptr<memory_store> memory_store_registry::acquire(const std::string& key)
{
    return get_memory_store(key);
}

namespace {

// A cloud location whose first segment carries user information
// ("KEY:SECRET@bucket", or "KEY:SECRET" once the "@" was read as the version
// separator) is refused before any message could repeat it.
void refuse_user_information(const choice& c)
{
    // The split result is discarded; the call is made only for the refusal it can raise.
    if (c.kind == row::s3) {
        (void)split_s3_root(c.root);
    }
    if (c.kind == row::gcs) {
        (void)split_gcs_root(c.root);
    }
    // Only the text before the first '/' is examined, so ':' and '@' remain allowed further down
    // the object path. A root without '/' is examined whole.
    if (c.kind == row::azure && c.root.substr(0, c.root.find('/')).find_first_of(":@") != std::string::npos) {
        throw storage::exception("An Azure location must not carry a query or credentials; "
                                 "pass them in the settings instead.");
    }
}

// The settings a local or memory provider keeps and reports as its options.
settings_map kept(const credentials_map& credentials)
{
    return settings_map(credentials.begin(), credentials.end());
}

// Builds a reader without cache layers. The refusal runs ahead of the provider choice, since the
// errors raised further down may quote the location.
std::shared_ptr<reader> make_reader(const std::string& location, const credentials_map& credentials)
{
    auto c = choose(location);
    refuse_user_information(c);
    const auto makers = cloud_providers();
    switch (c.kind) {
    case row::gcs: return installed(makers.gcs_reader, location)(c.root, credentials, exchange_credentials);
    case row::s3: return installed(makers.s3_reader, location)(c.root, credentials, exchange_credentials);
    case row::azure: return installed(makers.azure_reader, location)(c.root, credentials, exchange_credentials);
    case row::http:
        // The HTTP reader appends paths to its root as they stand, and
        // dataset locations come without their final "/": without one here
        // every object of the dataset would be looked for beside it.
        return installed(makers.http_reader, location)(c.root.ends_with('/') ? c.root : c.root + "/", credentials);
    case row::mem:
        return std::make_shared<memory_reader>(memory_store_registry::acquire(c.root), c.root, kept(credentials));
    case row::tmp: throw storage_other_error("Cannot open a tmp:// URL for reading");
    case row::local:
        // The io_uring reader has to be requested through the environment and be available as
        // well. If it was requested in vain, the fallback is logged; without a request the regular
        // reader is used silently.
        if (io_uring_requested()) {
            if (io_uring_available()) {
                return std::make_shared<io_uring_filesystem_reader>(c.root, kept(credentials));
            }
            base::log_info(base::logger_names::storage_local,
                           "IO_uring is not available, falling back to regular filesystem reader.");
        }
        return std::make_shared<filesystem_reader>(c.root, kept(credentials));
    case row::unknown: break;
    }
    throw client::invalid_schema_error(location_scheme(location));
}

// Mirrors the reader factory, with stricter rules on the location: cloud kinds need an object
// path, HTTP has no writer, and the scratch location takes no path.
std::shared_ptr<writer> make_writer(const std::string& location, const credentials_map& credentials)
{
    auto c = choose(location);
    refuse_user_information(c);
    if (c.kind == row::gcs || c.kind == row::s3 || c.kind == row::azure) {
        static const std::regex object_form("^([a-z0-9]+)://([^/]+)/(.+)$");
        if (!std::regex_match(location, object_form)) {
            throw http::invalid_uri(location);
        }
    }
    const auto makers = cloud_providers();
    switch (c.kind) {
    case row::gcs: return installed(makers.gcs_writer, location)(c.root, credentials, exchange_credentials);
    case row::s3: return installed(makers.s3_writer, location)(c.root, credentials, exchange_credentials);
    case row::azure: return installed(makers.azure_writer, location)(c.root, credentials, exchange_credentials);
    case row::http: throw client::unsupported_writer_type();
    case row::mem:
        return std::make_shared<memory_writer>(memory_store_registry::acquire(c.root), c.root, kept(credentials));
    case row::tmp:
        if (!c.root.empty()) {
            throw storage_other_error("Cannot specify a path in tmp:// URLs");
        }
        return make_scratch_memory_writer();
    case row::local:
        if (io_uring_requested()) {
            if (io_uring_available()) {
                return std::make_shared<io_uring_filesystem_writer>(c.root, kept(credentials));
            }
            base::log_info(base::logger_names::storage_local,
                           "IO_uring is not available, falling back to regular filesystem writer.");
        }
        return std::make_shared<filesystem_writer>(c.root, kept(credentials));
    case row::unknown: break;
    }
    throw client::invalid_schema_error(location_scheme(location));
}

// The writer of `location`, in the redis write-through layer when that
// applies at this moment.
std::shared_ptr<writer> with_write_layer(std::shared_ptr<writer> w, const std::string& location)
{
    if (writer_gets_redis_layer(location, cache_settings::current())) {
        return std::make_shared<redis_cached_writer>(std::move(w));
    }
    return w;
}

// The plain provider of a platform dataset and the storage location that it
// reads, which decides its cache layers.
struct platform_reader {
    std::shared_ptr<reader> provider;
    std::string location;
};

// Resolves a platform URL to a plain reader. It takes the map by value because the identity, and
// later the answer, are written into it.
async::promise<platform_reader> resolve_platform_reader(const std::string& url, credentials_map credentials)
{
    std::string token;
    const auto parsed = prepare_platform_map(url, credentials, token);
    // An origin path in the credentials already names the storage, so the platform is not asked
    // and the returned promise is complete. The version part is cut off, as the factory takes a
    // bare location.
    if (const auto origin = credentials.find("origin_path"); origin != credentials.end()) {
        auto location = split_versioned_url(origin->second).location;
        auto provider = create_reader(location, credentials);
        return async::make_fulfilled_promise(platform_reader{std::move(provider), std::move(location)});
    }
    set_if_absent(credentials, "original_url", url);
    auto request = ask_platform(parsed, token, "r");
    return on_platform_answer<platform_reader>(std::move(request), std::move(credentials),
                                               [](const std::string& path, const credentials_map& m) {
                                                   // The location is moved into the result only after
                                                   // the reader has been created from it.
                                                   auto location = split_versioned_url(path).location;
                                                   auto provider = create_reader(location, m);
                                                   return platform_reader{std::move(provider), std::move(location)};
                                               });
}

} // namespace

std::shared_ptr<reader> create_reader(const std::string& location, const credentials_map& credentials)
{
    return make_reader(location, credentials);
}

// The location check comes before the factory. The other functions here that open writers reach
// the factory through this one, so they get the check too.
std::shared_ptr<writer> create_writer(const std::string& location, const credentials_map& credentials)
{
    check_location_safe({location, {}}, location_use::write);
    return make_writer(location, credentials);
}

// Platform datasets are resolved asynchronously and wrapped when the plain reader arrives. Other
// locations are opened before the call returns, and a base::exception raised on the way becomes a
// failed promise instead of a throw.
async::promise<std::shared_ptr<reader>> open_dataset_reader(const versioned_url& url,
                                                            const credentials_map& credentials)
{
    const auto& location = url.location;
    if (is_platform(location)) {
        // The caches are chosen as the call is made; the redis layer is
        // checked again when the reader arrives, as the cache may have been
        // turned off meanwhile.
        const auto at_call = cache_settings::current();
        // The version is put back into the URL text because the resolution step parses the dataset
        // identity from a single string.
        return resolve_platform_reader(format_path_with_version(url), credentials)
            .then(
                [at_call](platform_reader&& resolved) {
                    auto settings = at_call;
                    // The second check can only switch the layer off: true at the call and
                    // disconnected now gives false, while false at the call stays false.
                    settings.redis = settings.redis && redis_cache_is_connected(redis_cache_instance());
                    return wrap_in_layers(
                        std::move(resolved.provider),
                        reader_cache_layers(reader_road::platform_dataset, resolved.location, settings));
                },
                async::continuation_target::any_thread());
    }
    try {
        auto r = create_reader(location, credentials);
        r = wrap_in_layers(std::move(r),
                           reader_cache_layers(reader_road::dataset, location, cache_settings::current()));
        return async::make_fulfilled_promise(std::move(r));
    } catch (const base::exception&) {
        return refusal_as_promise<std::shared_ptr<reader>>(std::current_exception());
    }
}

// Takes the same two roads as the reader, with a mode check added on the platform road. The write
// layer is put around the finished writer in each case.
async::promise<std::shared_ptr<writer>> open_dataset_writer(const versioned_url& url,
                                                            const credentials_map& credentials)
{
    const auto& location = url.location;
    if (!is_platform(location)) {
        try {
            return async::make_fulfilled_promise(with_write_layer(create_writer(location, credentials), location));
        } catch (const base::exception&) {
            return refusal_as_promise<std::shared_ptr<writer>>(std::current_exception());
        }
    }
    // Works on a copy, because resolving adds entries to the map and the caller's credentials are
    // const.
    auto map = credentials;
    std::string token;
    const auto url_text = format_path_with_version(url);
    const auto parsed = prepare_platform_map(url_text, map, token);
    // A known origin path skips the platform request, but the mode check still applies, here to a
    // mode supplied by the caller.
    if (const auto origin = map.find("origin_path"); origin != map.end()) {
        return async::make_fulfilled_promise(
            with_write_layer(create_writer_with_mode_check(origin->second, map), origin->second));
    }
    set_if_absent(map, "original_url", url_text);
    // Sends an empty mode where the reader sends "r". If the answer's mode is "r", the build step
    // below refuses to create the writer.
    auto request = ask_platform(parsed, token, "");
    return on_platform_answer<std::shared_ptr<writer>>(
        std::move(request), std::move(map), [](const std::string& path, const credentials_map& m) {
            return with_write_layer(create_writer_with_mode_check(path, m), path);
        });
}

// Follows the same resolution as a platform dataset but keeps only the provider. The resolved
// location is dropped and no cache layer is added.
async::promise<std::shared_ptr<reader>> create_reader_from_json(const std::string& url, credentials_map credentials)
{
    return resolve_platform_reader(url, std::move(credentials))
        .then([](platform_reader&& resolved) { return std::move(resolved.provider); },
              async::continuation_target::any_thread());
}

// Refuses a writer only when the map's mode is exactly "r"; a missing, empty or different mode
// goes on to creation. The refusal comes first, so no provider is built for a read-only dataset.
// The error names the path with its version, while creation uses the bare location.
std::shared_ptr<writer> create_writer_with_mode_check(const std::string& path, const credentials_map& credentials)
{
    const auto location = split_versioned_url(path).location;
    if (const auto mode = credentials.find("mode"); mode != credentials.end() && mode->second == "r") {
        throw client::read_only_error(path, std::map<std::string, std::string>(credentials.begin(), credentials.end()));
    }
    return create_writer(location, credentials);
}

} // namespace storage
