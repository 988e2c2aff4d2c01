/*
 * Takes dataset URLs apart and decides whether a location may be written, created or removed.
 * Splitting normalises the slashes and yields a location and version pair, which the safety check
 * judges and the formatter joins again. The safety check throws on refusal and otherwise returns
 * nothing, so it has to run before the action it guards. Platform URLs have a parser of their own,
 * which works on the raw text and does not go through the split.
 */
#include "storage/dispatch/dataset_url.hpp"

#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "storage/linked/platform_client.hpp"

namespace storage {

namespace {

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool has_parent_component(std::string_view location)
{
    if (const auto scheme = location.find("://"); scheme != std::string_view::npos) {
        location.remove_prefix(scheme + 3);
    }
    while (!location.empty()) {
        const auto end = location.find('/');
        if (location.substr(0, end) == "..") {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        location.remove_prefix(end + 1);
    }
    return false;
}

// Symbolic links are followed as far as the path exists, so a link to "/"
// counts as the root; a relative path is taken from the working directory.
bool resolves_to_filesystem_root(const std::string& path)
{
    namespace fs = std::filesystem;
    if (path.empty()) {
        return true;
    }
    std::error_code ec;
    auto resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    // When links cannot be resolved, for example for lack of permission, the check falls back to
    // the path's text, which still reduces "/tmp/.." to "/".
    if (ec) {
        resolved = fs::absolute(path, ec).lexically_normal();
    }
    // The root has no part after its root directory, so an empty remainder identifies it.
    const auto rest = resolved.lexically_normal().relative_path();
    return rest.empty() || rest == ".";
}

const char* action_of(location_use use)
{
    switch (use) {
    case location_use::write: return "write to";
    case location_use::create: return "create a dataset at";
    case location_use::remove: return "delete";
    }
    // Reached only for a value outside the enumerators.
    return "use";
}

[[noreturn]] void refuse(const versioned_url& url, location_use use, std::string_view reason)
{
    throw exception(fmt::format("Cannot {} '{}': {}", action_of(use), url.location, reason));
}

} // namespace

void check_location_safe(const versioned_url& url, location_use use)
{
    const auto& location = url.location;
    const bool local = is_local_location(location);
    if (local && resolves_to_filesystem_root(starts_with(location, "file://") ? location.substr(7) : location)) {
        refuse(url, use, "the location is empty or the filesystem root");
    }
    // The checks run from the mildest use to the strictest: writing stops after the root check,
    // creating adds the version check, and removing adds the ".." check.
    if (use == location_use::write) {
        return;
    }
    if (!url.version.empty() && (local || starts_with(location, "mem://"))) {
        refuse(url, use,
               fmt::format("a local or memory location takes no branch or version after '@' (got '@{}')", url.version));
    }
    if (use == location_use::remove && has_parent_component(location)) {
        refuse(url, use, "the location must not contain '..'");
    }
}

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
    // The whole text must match, and the name cannot contain '@', so a URL with two '@' signs is
    // refused. The pattern is compiled once, on the first call.
    static const std::regex form("^(vek|tw)://([^/]+)/([^@]+)(@[^@]*)?");
    std::smatch m;
    if (!std::regex_match(url, m, form)) {
        throw backend::incorrect_vek_path_error();
    }
    platform_dataset_path out;
    out.org_id = m[2].str();
    auto name = m[3].str();
    // The pattern guarantees a non-empty name, so `back()` is valid. Adding the slash first means
    // the view cut out below ends in one too.
    if (name.back() != '/') {
        name += '/';
    }
    if (const auto q = name.find("/.queries/"); q != std::string::npos) {
        out.view = name.substr(q + 1);
        name = name.substr(0, q + 1);
    }
    out.ds_name = std::move(name);
    if (m[4].matched) {
        // The matched group includes the '@', which is dropped here; a URL ending in a bare '@'
        // gives an empty version.
        out.version = m[4].str().substr(1);
    }
    return out;
}

} // namespace storage
