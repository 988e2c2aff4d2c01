/*
 * Normalizes slashes in storage roots and keys and rejects keys that would leave their root. The
 * two normal forms share one collapsing step and differ only at the ends of the text.
 */
#include "storage/dispatch/paths.hpp"

#include <fmt/format.h>

#include "storage/dispatch/exceptions.hpp"

namespace storage {

namespace {

// Turns "a//b///c" into "a/b/c". A "://" would be collapsed too, so the scheme must be removed
// beforehand.
std::string collapse_runs(std::string_view path)
{
    // Most paths hold no run of slashes: they are taken whole.
    if (path.find("//") == std::string_view::npos) {
        return std::string(path);
    }
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') {
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// Compares whole segments: "a/../b" is caught at its second segment, while "a..b" passes.
bool has_parent_segment(std::string_view key)
{
    std::size_t begin = 0;
    // Equality is allowed because after a final '/' the last segment is empty and starts at the
    // end.
    while (begin <= key.size()) {
        const auto end = key.find('/', begin);
        const auto segment = key.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (segment == "..") {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        begin = end + 1;
    }
    return false;
}

} // namespace

std::string collapse_double_slashes(std::string_view path)
{
    auto out = collapse_runs(path);
    if (!out.empty() && out.back() != '/') {
        out.push_back('/');
    }
    return out;
}

// "//a//b" becomes "a/b", and "/" becomes the empty string.
std::string normalize_key(std::string_view key)
{
    auto out = collapse_runs(key);
    if (!out.empty() && out.front() == '/') {
        out.erase(0, 1);
    }
    return out;
}

void check_key_under_root(std::string_view root, std::string_view key)
{
    if (has_parent_segment(key)) {
        throw exception(fmt::format("Storage key must not contain '..': {}", key));
    }
    if (root.empty() && !key.empty() && key.front() == '/') {
        throw exception(fmt::format("Storage key must not be an absolute path: {}", key));
    }
}

} // namespace storage
