#include "backend/aws_auth_provider.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "backend/errors.hpp"
#include "base/base64.hpp"
#include "icm/json_wrapper/json.hpp"
#include "s3_client/credential_sources.hpp"
#include "s3_client/digest.hpp"
#include "s3_client/signing.hpp"

namespace backend {

namespace {

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

// A region goes into the proof's host name: only small letters, digits and
// "-" are accepted, so that it cannot name another host.
void check_region(const std::string& region)
{
    const bool fine = !region.empty() && region.size() <= 64 && std::all_of(region.begin(), region.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!fine) {
        throw cloud_authentication_error("The AWS region \"" + region + "\" is not a region name.");
    }
}

} // namespace

std::string default_aws_region()
{
    for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
        if (auto value = env(name); !value.empty()) {
            return value;
        }
    }
    const auto profile = env("AWS_PROFILE");
    auto settings = s3_client::profile_settings(profile.empty() ? std::string("default") : profile);
    if (const auto it = settings.find("region"); it != settings.end() && !it->second.empty()) {
        return it->second;
    }
    return "us-east-1";
}

aws_auth_provider::aws_auth_provider()
    : aws_auth_provider(s3_client::default_credentials_chain(), default_aws_region(),
                        [] { return std::chrono::system_clock::now(); })
{
}

aws_auth_provider::aws_auth_provider(s3_client::credentials_provider_ptr credentials, std::string region,
                                     wall_clock now)
    : credentials_(std::move(credentials))
    , region_(std::move(region))
    , now_(std::move(now))
{
}

std::string aws_auth_provider::credential(const std::string&)
{
    check_region(region_);
    s3_client::request_parts parts;
    parts.method = "POST";
    parts.scheme = "https";
    parts.host = std::string(aws_global_sts_host);
    parts.path = "/";
    parts.query = {{"Action", "GetCallerIdentity"}, {"Version", "2011-06-15"}};
    parts.headers = {{"host", std::string(aws_global_sts_host)},
                     {"x-tallowmere-org", std::string(aws_proof_organisation)}};
    parts.payload_hash = std::string(s3_client::empty_payload_sha256);
    if (const auto keys = credentials_->get(); !keys.empty()) {
        s3_client::sign_request(parts, keys, "us-east-1", "sts", now_());
    }

    auto listed = parts.headers;
    for (auto& [name, value] : listed) {
        name = lower(name);
    }
    std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto headers = icm::json::array();
    for (const auto& [name, value] : listed) {
        headers.push_back(icm::json::object({{"key", name}, {"value", value}}));
    }
    const auto proof = icm::json::object({
        {"url", "https://sts." + region_ + ".amazonaws.com/?Action=GetCallerIdentity&Version=2011-06-15"},
        {"method", "POST"},
        {"headers", std::move(headers)},
    });
    return base::base64_encode(proof.dump());
}

} // namespace backend
