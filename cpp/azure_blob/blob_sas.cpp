#include "azure_blob/blob_sas.hpp"

#include <ctime>

#include "azure_blob/api_version.hpp"
#include "azure_blob/shared_key.hpp"
#include "http/url_encode.hpp"

namespace azure_blob {

std::string iso8601_seconds(std::chrono::system_clock::time_point t)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    const auto n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, n);
}

std::string blob_read_sas(std::string_view account, std::string_view key_bytes, std::string_view container,
                          std::string_view blob, std::chrono::system_clock::time_point expiry)
{
    const std::string permissions = "r";
    const std::string end = iso8601_seconds(expiry);
    const std::string resource =
        "/blob/" + std::string(account) + "/" + std::string(container) + "/" + std::string(blob);
    // Fields in the order the service rebuilds them: permissions, start,
    // expiry, resource, identifier, IP, protocol, version, resource kind,
    // snapshot time, encryption scope and the five response overrides.
    std::string text =
        permissions + "\n\n" + end + "\n" + resource + "\n\n\n\n" + std::string(api_version) + "\nb\n\n\n\n\n\n\n";
    const auto signature = hmac_sha256_base64(key_bytes, text);
    return "sv=" + std::string(api_version) + "&sr=b&sp=" + permissions + "&se=" + http::url_encode(end) +
           "&sig=" + http::url_encode(signature);
}

} // namespace azure_blob
