#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "s3_client/credentials.hpp"

namespace s3_client {

// Fixed keys that never expire.
class static_credentials final : public credentials_provider {
public:
    explicit static_credentials(credentials c) : credentials_(std::move(c)) {}
    credentials get() override { return credentials_; }

private:
    const credentials credentials_;
};

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN, read at
// every call.
class environment_credentials final : public credentials_provider {
public:
    credentials get() override;
};

// The sections of an INI file of the AWS tools: section name to key to value.
using ini_sections = std::map<std::string, std::map<std::string, std::string>>;
ini_sections parse_ini(std::string_view text);

// The shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else
// ~/.aws/credentials) and the config file (AWS_CONFIG_FILE, else
// ~/.aws/config, where sections are "profile NAME") merged for one profile;
// the credentials file wins.
std::map<std::string, std::string> profile_settings(const std::string& profile);

// The static keys of a profile, read again once `reload` has passed.
class profile_credentials final : public credentials_provider {
public:
    profile_credentials(std::string profile, std::chrono::milliseconds reload);
    credentials get() override;

private:
    const std::string profile_;
    const std::chrono::milliseconds reload_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> loaded_at_;
    credentials cached_;
};

// The cached credentials of a source that renews them by a blocking call (a
// program, STS, the sign-on portal). The lock guards the cache only and is
// never held across the call: while one caller renews, others go on with
// credentials that have not expired yet, and only callers without usable
// credentials wait for the renewal to end. A renewal that fails is logged
// on "morvenic.storage.s3" with `source` and leaves the cache empty.
class renewal_cache {
public:
    explicit renewal_cache(std::string source) : source_(std::move(source)) {}
    credentials get(const std::function<credentials()>& renew);

private:
    const std::string source_;
    std::mutex mutex_;
    std::condition_variable renewed_;
    bool renewing_ = false;
    std::uint64_t renewals_ = 0;
    credentials cached_;
};

// Runs a program and returns what it printed on standard output. The command
// line is split on blanks and run without a shell; standard error is
// discarded. Throws `credentials_unavailable` when the program cannot start.
std::string run_program(const std::vector<std::string>& argv);

// The JSON document of a credential process ("AccessKeyId",
// "SecretAccessKey", optional "SessionToken" and "Expiration"). Throws on a
// document of another shape.
credentials credentials_from_process_json(std::string_view text);

// The profile's "credential_process", asked again when its credentials near
// their expiration.
class process_credentials final : public credentials_provider {
public:
    explicit process_credentials(std::string profile);
    credentials get() override;

private:
    const std::string profile_;
    renewal_cache cache_{"credential_process"};
};

// A token from the single sign-on cache (~/.aws/sso/cache) exchanged at the
// portal for role credentials; empty when the profile has no sign-on
// settings or the cached token has expired.
class sso_credentials final : public credentials_provider {
public:
    explicit sso_credentials(std::string profile);
    credentials get() override;

private:
    const std::string profile_;
    renewal_cache cache_{"single sign-on"};
};

// Where STS requests go: AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL, else the
// public regional endpoint.
std::string sts_endpoint(const std::string& region);
// The host name of the public STS service.
inline constexpr std::string_view sts_public_host = "sts.amazonaws.com";

// Temporary credentials of a role, from STS AssumeRole signed with the
// default chain's credentials; renewed before they expire.
class assume_role_credentials final : public credentials_provider {
public:
    assume_role_credentials(std::string role_arn, std::string session_name, std::string external_id,
                            std::int32_t duration_seconds, credentials_provider_ptr source);
    credentials get() override;

private:
    const std::string role_arn_;
    const std::string session_name_;
    const std::string external_id_;
    const std::int32_t duration_seconds_;
    const credentials_provider_ptr source_;
    renewal_cache cache_{"STS AssumeRole"};
};

// AssumeRoleWithWebIdentity with AWS_ROLE_ARN, AWS_WEB_IDENTITY_TOKEN_FILE
// and AWS_ROLE_SESSION_NAME (or the default profile's role_arn and
// web_identity_token_file); empty when they are missing or unreadable.
class web_identity_credentials final : public credentials_provider {
public:
    credentials get() override;

private:
    renewal_cache cache_{"STS AssumeRoleWithWebIdentity"};
};

// The instance metadata service (IMDSv2): a session token, then the role's
// credentials. The address is AWS_EC2_METADATA_SERVICE_ENDPOINT when set;
// AWS_EC2_METADATA_DISABLED=true turns the source off. Empty on any failure.
class instance_metadata_credentials final : public credentials_provider {
public:
    explicit instance_metadata_credentials(std::chrono::milliseconds reload);
    credentials get() override;

private:
    const std::chrono::milliseconds reload_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> loaded_at_;
    credentials cached_;
};

// Whether AWS_EC2_METADATA_DISABLED asks that the service never be asked.
bool instance_metadata_disabled();

// Asks its providers in order; the first non-empty credentials win.
class credentials_chain : public credentials_provider {
public:
    credentials_chain() = default;
    explicit credentials_chain(std::vector<credentials_provider_ptr> providers) : providers_(std::move(providers)) {}
    void add(credentials_provider_ptr p) { providers_.push_back(std::move(p)); }
    credentials get() override;

private:
    std::vector<credentials_provider_ptr> providers_;
};

// Environment, the profile of AWS_PROFILE (else "default") from the files,
// its credential process and sign-on cache, web identity, and the instance
// metadata service unless it is disabled.
std::shared_ptr<credentials_chain> default_credentials_chain();

// Whether credentials are due for renewal: less than five minutes left.
bool near_expiry(const credentials& c) noexcept;

} // namespace s3_client
