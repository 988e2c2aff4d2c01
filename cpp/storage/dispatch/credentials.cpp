/*
 * Turns JSON credential values into flat string maps and renews such a map through the platform
 * client. The exchange reads its identifying entries from the current map, sends one asynchronous
 * request, and builds a new map from the answer with the same storage rules as the plain
 * conversion. It then writes the identifying entries back, so the map it yields can itself be
 * handed to the next exchange. The remaining functions are small lookups and a name test for
 * options that hold secrets.
 */
#include "storage/dispatch/credentials.hpp"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "icm/json_wrapper/json_error.hpp"
#include "storage/linked/platform_client.hpp"

namespace storage {

namespace {

// Integers are read as integers first, because a trip through double would lose digits above 2^53.
// A negative integer wraps modulo 2^64, so -1 becomes 18446744073709551615.
std::uint64_t unsigned_value(const icm::const_json& v)
{
    if (v.is_uint64()) {
        return v.get_uint64();
    }
    if (v.is_int64()) {
        return static_cast<std::uint64_t>(v.get_int64());
    }
    const double d = v.get_double();
    // The negated test also catches NaN, which then fails `d <= -1` and gives 0, as does -0.5. A
    // value of -1.5 is cut to -1 and wraps to 18446744073709551615. The clamp to -9.2e18 keeps the
    // signed conversion in range, since converting an out-of-range double is undefined.
    if (!(d > 0)) {
        return d <= -1 ? static_cast<std::uint64_t>(static_cast<std::int64_t>(std::max(d, -9.2e18))) : 0;
    }
    // As a double this literal rounds to 2^64, so whatever reaches the cast below fits in 64 bits;
    // larger values saturate.
    if (d >= 18446744073709551615.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(d);
}

// Stores one member by the credential rules; false when it is skipped.
void store_member(credentials_map& map, std::string key, const icm::const_json& v)
{
    // A skipped member leaves an entry already stored under that key as it was, so a null in a
    // merge does not erase the older value.
    if (v.is_null() || (v.is_object() && v.size() == 0)) {
        return;
    }
    if (v.is_string()) {
        map[std::move(key)] = std::string(v.get_string());
    } else if (v.is_number()) {
        map[std::move(key)] = fmt::format("{}", unsigned_value(v));
    } else {
        // Booleans, arrays and non-empty objects end here. The throw leaves members stored earlier
        // in the same pass in the map.
        icm::impl::throw_incorrect_type();
    }
}

void merge_into(credentials_map& map, const icm::const_json& creds)
{
    if (creds.is_object()) {
        for (const auto& [name, value] : creds.members()) {
            store_member(map, std::string(name), value);
        }
    } else if (creds.is_array()) {
        // The elements share the empty key, so each one stored replaces the one before: ["a", "b",
        // null] leaves "b".
        for (std::size_t i = 0; i < creds.size(); ++i) {
            store_member(map, std::string(), creds[i]);
        }
    }
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// The continuation holds a reference to the very promise it is attached to, so the promise object
// outlives this call although the caller keeps nothing. `on_done` may run on any thread, so it
// must own what it uses.
template <typename T>
void keep_until_done(async::promise<T> p, std::function<void(async::result<T>&&)> on_done)
{
    auto keep = std::make_shared<async::promise<T>>(std::move(p));
    keep->then([keep, on_done = std::move(on_done)](async::result<T>&& r) mutable { on_done(std::move(r)); },
               async::continuation_target::any_thread());
}

} // namespace

credentials_map credentials_from_json(const icm::const_json& creds)
{
    credentials_map map;
    merge_into(map, creds);
    return map;
}

credentials_map merge_credentials(const credentials_map& map, const icm::const_json& creds)
{
    // The merge works on a copy, so if a member raises the type error the caller's map is
    // unchanged.
    auto merged = map;
    merge_into(merged, creds);
    return merged;
}

std::string json_value_text(const icm::const_json& value)
{
    switch (value.kind()) {
    case icm::const_json::kind_type::null: return {};
    case icm::const_json::kind_type::false_value: return "false";
    case icm::const_json::kind_type::true_value: return "true";
    case icm::const_json::kind_type::string: return std::string(value.get_string());
    case icm::const_json::kind_type::number:
        // Both integer forms are tried before the double, so whole numbers print without a decimal
        // point. A floating-point 1.5 gives "1.500000" here, whereas the credential rules above
        // would store "1".
        if (value.is_uint64()) {
            return fmt::format("{}", value.get_uint64());
        }
        if (value.is_int64()) {
            return fmt::format("{}", value.get_int64());
        }
        return fmt::format("{:f}", value.get_double());
    default: return value.dump();
    }
}

credentials_map to_credentials(const std::map<std::string, std::string>& settings)
{
    return credentials_map(settings.begin(), settings.end());
}

void set_if_absent(credentials_map& map, const std::string& key, const std::string& value)
{
    // A key that is present with an empty value counts as present and keeps that empty value.
    map.try_emplace(key, value);
}

// An absent key and a key stored with an empty value look the same to the caller.
std::string value_or_empty(const credentials_map& map, const std::string& key)
{
    const auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// The credentials key wins when both names are recorded, and `mode` is passed on only with a
// dataset request. Members of `current` other than the identifying ones are not carried into the
// new map, so a setting missing from the answer is gone after a renewal.
async::promise<credentials_map> exchange_credentials(const credentials_map& current, const std::string& mode)
{
    constexpr auto logger = base::logger_names::client;
    base::log_debug(logger, "start credentials exchange for pid: {}", ::getpid());
    const auto ds_name = value_or_empty(current, "ds_name");
    const auto creds_key = value_or_empty(current, "creds_key");
    if (ds_name.empty() && creds_key.empty()) {
        base::log_info(logger, "not possible to refresh token from Tallowmere backend");
        return async::make_fulfilled_promise(credentials_map(current));
    }
    const auto org_id = value_or_empty(current, "org_id");
    const auto token = value_or_empty(current, "token");
    const auto real_org_id = value_or_empty(current, "real_org_id");

    async::promise<icm::const_json> request;
    // An exception thrown while the client is obtained or the request is started becomes a failed
    // promise, so callers handle errors in one place.
    try {
        auto client = current_platform_client();
        request = creds_key.empty() ? client->get_dataset_credentials(org_id, ds_name, token, mode, real_org_id)
                                    : client->get_storage_credentials(org_id, creds_key, token, 5, real_org_id);
    } catch (...) {
        return async::make_error_promise<credentials_map>(std::current_exception());
    }

    // The values are captured by copy because `current` is only a reference and may be gone by the
    // time the answer arrives.
    auto [producer, consumer] = async::make_promise_handle<credentials_map>();
    keep_until_done<icm::const_json>(std::move(request), [producer = producer, org_id, token, real_org_id, creds_key,
                                                          ds_name](async::result<icm::const_json>&& r) {
        // A failed request is passed on to the consumer, and `r.value()` is read only when there
        // is a value.
        if (async::forward_exception_to(producer, r)) {
            return;
        }
        try {
            const auto& response = r.value();
            base::log_debug(base::logger_names::client, "got credentials for pid: {}", ::getpid());
            const std::string repo_type(response["repo_type"].get_string());
            const bool is_s3 = starts_with(repo_type, "s3");
            if (!is_s3 && repo_type != "gcs" && repo_type != "http" && repo_type != "file" && repo_type != "cache" &&
                repo_type != "mem" && repo_type != "azure") {
                // An unknown type is only logged; its credentials are still converted and
                // returned.
                base::log_warning(base::logger_names::storage, "unknown reader type: {}", repo_type);
            }
            auto fresh = response.contains("creds") ? credentials_from_json(response["creds"]) : credentials_map{};
            // In an S3 answer "token" is the storage session token, while in this map "token" is
            // the platform token that the next exchange sends. The rename must come before the
            // platform token is stored below; otherwise `set_if_absent` would find the key taken
            // and the next exchange would send the S3 token to the platform.
            if (is_s3) {
                if (const auto it = fresh.find("token"); it != fresh.end()) {
                    // The text is moved out before the erase, which destroys the entry and
                    // invalidates the iterator. If the answer already has a "session_token", that
                    // one stays and this value is dropped.
                    auto value = std::move(it->second);
                    fresh.erase(it);
                    set_if_absent(fresh, "session_token", value);
                }
                // An empty region stays under "region" and creates no "region_name".
                if (const auto it = fresh.find("region"); it != fresh.end() && !it->second.empty()) {
                    auto value = std::move(it->second);
                    fresh.erase(it);
                    set_if_absent(fresh, "region_name", value);
                }
            }
            // From here on the entries that the next exchange looks up are restored. Values sent
            // by the platform under the same names take precedence.
            set_if_absent(fresh, "org_id", org_id);
            set_if_absent(fresh, "token", token);
            if (!real_org_id.empty()) {
                set_if_absent(fresh, "real_org_id", real_org_id);
            }
            // Only the name that chose the request is kept, so the next exchange takes the same
            // branch.
            if (!creds_key.empty()) {
                set_if_absent(fresh, "creds_key", creds_key);
            } else {
                set_if_absent(fresh, "ds_name", ds_name);
            }
            producer.set_value(std::move(fresh));
        } catch (...) {
            // A missing or wrongly typed member in the answer, if it throws, reaches the consumer
            // as a failure of its promise.
            producer.set_exception(std::current_exception());
        }
    });
    return std::move(consumer);
}

// The parts are matched anywhere in the name, so "AWS_SECRET_ACCESS_KEY" is caught by "secret".
// The match errs towards secrecy: a harmless name such as "author" also counts, because it
// contains "auth".
bool is_secret_option(std::string_view key)
{
    std::string lower(key);
    for (auto& c : lower) {
        // The cast to unsigned char is needed because `tolower` is undefined for negative values,
        // which a plain char can hold for non-ASCII bytes.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lower == "creds_key") {
        return false;
    }
    static constexpr std::string_view secret_parts[] = {"secret",      "token",     "password",   "credential",
                                                        "sas",         "signature", "access_key", "account_key",
                                                        "private_key", "api_key",   "session",    "auth"};
    for (auto part : secret_parts) {
        if (lower.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace storage
