/*
 * Cuts a URL into scheme, bucket and key by searching for "://" and "/", and strips known schemes
 * by a prefix table. The bucket is found from the end of the scheme and the key from the end of
 * the bucket, so the three agree on where each part begins.
 */
#include "storage/dispatch/url_parts.hpp"

#include <array>
#include <utility>

namespace storage {

namespace {

// Where the text after the scheme starts: past "://", or 0 without a scheme.
std::size_t path_start(std::string_view url) noexcept
{
    const std::size_t p = url_scheme(url).size();
    return p == 0 ? 0 : p + 3;
}

} // namespace

std::string strip_scheme(std::string_view url)
{
    // Prefix and the number of characters dropped; 0 keeps the URL whole.
    static constexpr std::array<std::pair<std::string_view, std::size_t>, 12> rules = {{
        {"gs://", 5},
        {"gcs://", 6},
        {"gcp://", 6},
        {"s3://", 5},
        {"http://", 0},
        {"https://", 0},
        {"azure://", 8},
        {"az://", 5},
        {"tw://", 0},
        {"vek://", 0},
        {"mem://", 6},
        {"file://", 7},
    }};
    for (const auto& [prefix, drop] : rules) {
        if (url.starts_with(prefix)) {
            return std::string(url.substr(drop));
        }
    }
    return std::string(url);
}

std::string_view url_scheme(std::string_view url) noexcept
{
    const std::size_t p = url.find("://");
    if (p == std::string_view::npos) {
        return {};
    }
    return url.substr(0, p);
}

std::string_view url_bucket(std::string_view url) noexcept
{
    const std::size_t start = path_start(url);
    if (start >= url.size()) {
        // An empty view at the end of the URL, still pointing into it.
        return url.substr(url.size());
    }
    const std::size_t slash = url.find('/', start);
    return url.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
}

std::string_view url_key(std::string_view url) noexcept
{
    const std::size_t start = path_start(url) + url_bucket(url).size() + 1;
    if (start >= url.size()) {
        return url.substr(url.size());
    }
    return url.substr(start);
}

} // namespace storage
