/*
 * Takes dataset URLs apart and puts the versioned form back together. split_versioned_url accepts
 * any scheme and normalises slashes, while parse_dataset_path accepts only the platform form and
 * throws otherwise. The two parsers do not call each other.
 */
#include "storage/dataset_url.hpp"

#include <regex>

#include "storage/platform_client.hpp"

namespace storage {

namespace {

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

versioned_url split_versioned_url(const std::string& url)
{
    std::string text = url;
    if (const auto scheme = text.find("://"); scheme != std::string::npos) {
        const auto start = scheme + 3;
        auto query = text.find('?', start);
        if (query == std::string::npos) {
            query = text.size();
        }
        std::string collapsed = text.substr(0, start);
        for (std::size_t i = start; i < query; ++i) {
            if (text[i] == '/' && !collapsed.empty() && collapsed.back() == '/' && collapsed.size() > start) {
                continue;
            }
            collapsed += text[i];
        }
        collapsed += text.substr(query);
        text = std::move(collapsed);
    }
    versioned_url out;
    if (const auto at = text.find('@'); at != std::string::npos) {
        out.location = text.substr(0, at);
        out.version = text.substr(at + 1);
    } else {
        out.location = std::move(text);
    }
    auto& loc = out.location;
    const bool drops_slash = starts_with(loc, "gs://") || starts_with(loc, "gcs://") || starts_with(loc, "gcp://") ||
                             starts_with(loc, "http://") || starts_with(loc, "https://");
    if (drops_slash) {
        if (!loc.empty() && loc.back() == '/') {
            loc.pop_back();
        }
    } else if (loc.empty() || loc.back() != '/') {
        loc += '/';
    }
    return out;
}

std::string format_path_with_version(const versioned_url& url)
{
    return url.version.empty() ? url.location : url.location + "@" + url.version;
}

platform_dataset_path parse_dataset_path(const std::string& url)
{
    // The whole text must match, so a second '@' is refused. Group 3 has at least one character,
    // which makes name.back() below valid.
    static const std::regex form("^(vek|tw)://([^/]+)/([^@]+)(@[^@]*)?");
    std::smatch m;
    if (!std::regex_match(url, m, form)) {
        throw backend::incorrect_vek_path_error();
    }
    platform_dataset_path out;
    out.org_id = m[2].str();
    auto name = m[3].str();
    if (name.back() != '/') {
        name += '/';
    }
    // The slash added above lets the view end in '/' too: "ds/.queries/v1/" splits into "ds/" and
    // ".queries/v1/".
    if (const auto q = name.find("/.queries/"); q != std::string::npos) {
        out.view = name.substr(q + 1);
        name = name.substr(0, q + 1);
    }
    out.ds_name = std::move(name);
    if (m[4].matched) {
        // Drops the '@'; a URL that ends in a bare '@' gets an empty version, as if it had none.
        out.version = m[4].str().substr(1);
    }
    return out;
}

} // namespace storage
