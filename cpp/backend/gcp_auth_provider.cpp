#include "backend/gcp_auth_provider.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "backend/errors.hpp"
#include "base/certificate_bundle.hpp"

namespace backend {

namespace {

constexpr std::string_view bearer_prefix = "Bearer ";

} // namespace

gcp_auth_provider::gcp_auth_provider()
    : gcp_auth_provider(
          [] {
              return gcs_client::google_default_credentials(base::ca_bundle_path(), gcs_client::cloud_platform_scope);
          },
          [] { return std::chrono::system_clock::now(); })
{
}

gcp_auth_provider::gcp_auth_provider(credentials_source source, wall_clock now)
    : source_(std::move(source))
    , cache_(std::move(now))
{
}

std::shared_ptr<gcs_client::credentials> gcp_auth_provider::credentials()
{
    {
        std::lock_guard lock(mutex_);
        if (credentials_) {
            return credentials_;
        }
    }
    // Looked for without the lock (the source reads files); a failure is
    // not kept, so the next request looks again.
    auto found = source_();
    std::lock_guard lock(mutex_);
    if (!credentials_) {
        credentials_ = std::move(found);
    }
    return credentials_;
}

std::string gcp_auth_provider::credential(const std::string&)
{
    return cache_.get([this] {
        gcs_client::status_or<std::string> header = std::string();
        try {
            header = credentials()->authorization();
        } catch (const std::exception& e) {
            throw cloud_authentication_error(
                std::string("Failed to authenticate with GCP. An unexpected error occurred.\n") + e.what());
        }
        if (!header.ok()) {
            throw cloud_authentication_error(fmt::format("Failed to authenticate with GCP: {} (status {})",
                                                         header.error().message, header.error().number()));
        }
        std::string_view value = header.value();
        if (!value.starts_with(bearer_prefix) || value.size() == bearer_prefix.size()) {
            throw cloud_authentication_error("Failed to authenticate with GCP: the credentials give no access token.");
        }
        return std::string(value.substr(bearer_prefix.size()));
    });
}

} // namespace backend
