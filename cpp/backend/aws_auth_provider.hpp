#pragma once

#include <string>

#include "backend/auth_provider.hpp"
#include "backend/refreshed_token.hpp"
#include "s3_client/credentials.hpp"

namespace backend {

// The host of the global STS service, which the proof names as "host".
inline constexpr std::string_view aws_global_sts_host = "sts.amazonaws.com";
// The organisation value of the proof's "x-tallowmere-org" header, which
// the platform checks.
inline constexpr std::string_view aws_proof_organisation = "tallowme";

// A signed STS GetCallerIdentity request that the platform sends on the
// caller's behalf to learn its AWS identity. Made afresh for each request
// and never sent by this process: the Base64 of the compact JSON
// {"url": "https://sts.{region}.amazonaws.com/?Action=GetCallerIdentity&
// Version=2011-06-15", "method": "POST", "headers": [{"key", "value"}, ...
// by header name]}, signed with Signature Version 4 for "sts" in
// "us-east-1" with the default credential chain of the S3 client. Without
// credentials the request is listed unsigned. Any thread.
class aws_auth_provider final : public auth_provider {
public:
    // The region of AWS_REGION, else AWS_DEFAULT_REGION, else the profile
    // of AWS_PROFILE (or "default"), else "us-east-1".
    aws_auth_provider();
    aws_auth_provider(s3_client::credentials_provider_ptr credentials, std::string region, wall_clock now);

    std::string credential(const std::string& caller_token) override;
    provider_type type() const noexcept override { return provider_type::aws; }

    const std::string& region() const noexcept { return region_; }

private:
    s3_client::credentials_provider_ptr credentials_;
    std::string region_;
    wall_clock now_;
};

// The region of the AWS client configuration (see `aws_auth_provider`).
std::string default_aws_region();

} // namespace backend
