/*
 * Returns the first path that passes a file system check, trying the environment value before the
 * candidates in their order; only existence and not being a directory are tested, not the content.
 */
#include "base/certificate_bundle.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace base {

namespace {

bool is_existing_non_directory(const std::filesystem::path& path)
{
    // With the error_code overload a failed lookup counts as "no" instead of throwing. Links are
    // followed, so a link to a directory is refused.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

} // namespace

namespace impl {

std::string choose_certificate_bundle(const char* ssl_cert_file, std::span<const std::string_view> candidates)
{
    try {
        if (ssl_cert_file != nullptr && *ssl_cert_file != '\0' && is_existing_non_directory(ssl_cert_file)) {
            return ssl_cert_file;
        }
        for (const auto candidate : candidates) {
            if (is_existing_non_directory(candidate)) {
                return std::string(candidate);
            }
        }
    } catch (...) {
    }
    return {};
}

} // namespace impl

std::string certificate_bundle_path()
{
    return impl::choose_certificate_bundle(std::getenv("SSL_CERT_FILE"), certificate_bundle_candidates);
}

} // namespace base
