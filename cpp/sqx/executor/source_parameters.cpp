/*
 * Compares the scheme and bucket of a source name with those of the location the parameters were
 * given for, and passes on all of them, the token alone or nothing.
 */
#include "sqx/executor/source_parameters.hpp"

#include "storage/dispatch/url_parts.hpp"

namespace sqx::impl {
namespace {

bool is_http_url(std::string_view name) noexcept
{
    const std::string_view scheme = storage::url_scheme(name);
    return scheme == "http" || scheme == "https";
}

} // namespace

bool same_location(std::string_view a, std::string_view b) noexcept
{
    return storage::url_scheme(a) == storage::url_scheme(b) && storage::url_bucket(a) == storage::url_bucket(b);
}

bool is_platform_url(std::string_view name) noexcept
{
    const std::string_view scheme = storage::url_scheme(name);
    return scheme == "tw" || scheme == "vek";
}

query_source_registry::parameters parameters_for_source(std::string_view name, std::string_view location,
                                                        const query_source_registry::parameters& given)
{
    // Tested before the location, so a web name gets nothing even when it lies on that very
    // location.
    if (given.empty() || is_http_url(name)) {
        return {};
    }
    // Two plain local paths, such as a.csv and b.csv, count as one location and take all.
    if (same_location(name, location)) {
        return given;
    }
    query_source_registry::parameters kept;
    if (is_platform_url(name)) {
        // Without a token among the given parameters the result stays empty.
        if (auto token = given.find(std::string(token_key)); token != given.end()) {
            kept.insert(*token);
        }
    }
    return kept;
}

} // namespace sqx::impl
