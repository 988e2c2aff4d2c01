/*
 * Picks the source of AWS credentials for an S3 client and returns it as a provider. The choice is
 * a fixed order in which the first match wins: the caller's settings, then environment variables,
 * then the client library's default chain. Some branches only check that values are present, while
 * others ask the source for credentials at once, so a call may run a child process and block.
 */
#include <boost/json.hpp>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "storage/cloud/s3_connection.hpp"

namespace storage {

namespace {

std::string env(const char* name)
{
    // getenv gives null for an unset variable; turning that into an empty string makes unset and
    // empty the same for the callers.
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

// The first of the keys that is present, even when empty.
const std::string* first_present(const s3_settings& s, std::initializer_list<const char*> keys)
{
    for (const char* k : keys) {
        if (const auto it = s.find(k); it != s.end()) {
            return &it->second;
        }
    }
    return nullptr;
}

std::string first_or_empty(const s3_settings& s, std::initializer_list<const char*> keys)
{
    const auto* v = first_present(s, keys);
    return v == nullptr ? std::string() : *v;
}

bool imds_fallback_allowed()
{
    // Case does not matter, so "TRUE" and "Yes" allow the fallback; unset or any other text, such
    // as "on", leaves it off.
    auto v = env("MORVENIC_AWS_ALLOW_IMDS_FALLBACK");
    for (auto& c : v) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return v == "1" || v == "true" || v == "yes";
}

constexpr std::chrono::milliseconds reload{300000};

} // namespace

s3_client::credentials aws_cli_credentials(const std::string& profile)
{
    std::string out;
    try {
        // Only a failure to run the program is turned into the storage exception below; malformed
        // JSON or a missing key field throws the JSON library's own error.
        out = s3_client::run_program(
            {"aws", "configure", "export-credentials", "--profile", profile, "--format", "process"});
    } catch (const s3_client::credentials_unavailable&) {
        throw exception("Failed to run 'aws' CLI to resolve credentials for profile '" + profile + "'");
    }
    const auto doc = boost::json::parse(out);
    const auto& o = doc.as_object();
    s3_client::credentials c;
    c.access_key_id = boost::json::value_to<std::string>(o.at("AccessKeyId"));
    c.secret_access_key = boost::json::value_to<std::string>(o.at("SecretAccessKey"));
    // Long-term keys have no session token, so its absence is accepted, unlike that of the two
    // fields above.
    if (const auto* token = o.if_contains("SessionToken")) {
        c.session_token = boost::json::value_to<std::string>(*token);
    }
    if (c.access_key_id.empty() || c.secret_access_key.empty()) {
        throw exception("AWS CLI returned empty credentials for profile '" + profile +
                        "'. Run 'aws sso login --profile " + profile + "' first.");
    }
    return c;
}

s3_client::credentials_provider_ptr make_s3_credentials_provider(const s3_settings& settings)
{
    using namespace s3_client;
    if (const auto it = settings.find("profile_name"); it != settings.end() && !it->second.empty()) {
        return std::make_shared<profile_credentials>(it->second, reload);
    }
    // Presence decides, not content: an empty `secret_key` still hides `aws_secret_access_key`.
    // With only one half of the pair present, the choice moves on to the role and the environment.
    const auto* secret = first_present(settings, {"secret_key", "aws_secret_access_key"});
    const auto* key = first_present(settings, {"access_key", "aws_access_key_id"});
    if (secret != nullptr && key != nullptr) {
        return std::make_shared<static_credentials>(
            credentials{*key, *secret, first_or_empty(settings, {"session_token", "aws_session_token"}), {}});
    }
    if (const auto* role = first_present(settings, {"role_arn", "aws_role_arn"})) {
        // Without a frequency the value is 900. Text that does not start with a number makes
        // std::stoi throw out of this function. The role is assumed with credentials from the
        // default chain.
        const auto frequency = first_or_empty(settings, {"aws_load_frequency", "aws_aws_load_frequency"});
        const std::int32_t seconds = frequency.empty() ? 900 : std::stoi(frequency);
        return std::make_shared<assume_role_credentials>(
            *role, first_or_empty(settings, {"session_name", "aws_session_name"}),
            first_or_empty(settings, {"external_id", "aws_external_id"}), seconds, default_credentials_chain());
    }
    // Each source is asked right away, and an empty access key id passes the turn on: profile
    // files, then SSO, then the command-line tool. The tool's answer is wrapped as static
    // credentials, so it is run once here, and its failure ends the search with an exception.
    if (const auto profile = env("AWS_PROFILE"); !profile.empty()) {
        auto files = std::make_shared<profile_credentials>(profile, reload);
        if (!files->get().access_key_id.empty()) {
            return files;
        }
        auto sso = std::make_shared<sso_credentials>(profile);
        if (!sso->get().access_key_id.empty()) {
            return sso;
        }
        return std::make_shared<static_credentials>(aws_cli_credentials(profile));
    }
    if (!env("AWS_ACCESS_KEY_ID").empty() && !env("AWS_SECRET_ACCESS_KEY").empty()) {
        return std::make_shared<environment_credentials>();
    }
    if (!env("AWS_WEB_IDENTITY_TOKEN_FILE").empty() && !env("AWS_ROLE_ARN").empty()) {
        auto chain = std::make_shared<web_identity_credentials_chain>();
        chain->add(std::make_shared<environment_credentials>());
        chain->add(std::make_shared<web_identity_credentials>());
        chain->add(std::make_shared<profile_credentials>("default", reload));
        chain->add(std::make_shared<process_credentials>("default"));
        chain->add(std::make_shared<sso_credentials>("default"));
        // With the fallback allowed, the chain is returned without being asked. Otherwise it is
        // asked now, so that an unusable token file fails here with a message naming the role and
        // the file, not later inside some request.
        if (imds_fallback_allowed()) {
            chain->add(std::make_shared<instance_metadata_credentials>(reload));
            return chain;
        }
        if (chain->get().empty()) {
            throw aws_web_identity_unavailable(
                fmt::format("[S3] Cannot resolve AWS web identity credentials. AWS_ROLE_ARN={} "
                            "AWS_WEB_IDENTITY_TOKEN_FILE={}. The "
                            "instance metadata service is not used as a fallback, because it authenticates as the node "
                            "instance "
                            "role instead of the requested role. Check that the token file is readable and that {} is "
                            "reachable, "
                            "pass credentials explicitly, or set {}=1 to allow the fallback.",
                            env("AWS_ROLE_ARN"), env("AWS_WEB_IDENTITY_TOKEN_FILE"), s3_client::sts_public_host,
                            "MORVENIC_AWS_ALLOW_IMDS_FALLBACK"),
                {{"roleArn", env("AWS_ROLE_ARN")}, {"tokenFile", env("AWS_WEB_IDENTITY_TOKEN_FILE")}});
        }
        return chain;
    }
    return default_credentials_chain();
}

} // namespace storage
