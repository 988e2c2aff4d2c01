/*
 * Flattens a JSON value into its scalar leaves, each with a dotted path, a dtype and its value. An
 * explicit stack replaces recursion, so nesting depth does not use up the call stack, and leaves
 * come out in member order. Arrays, nulls and empty objects give no leaf, and a scalar at the root
 * gets the empty path.
 */
#include "morvenic/index/json/json_leaf_paths.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "nd/kinds/string_array.hpp"

namespace morvenic::impl {

namespace {

std::string member_path(const std::string& parent, std::string_view name)
{
    if (parent.empty()) {
        return std::string(name);
    }
    std::string path;
    path.reserve(parent.size() + 1 + name.size());
    path += parent;
    path += '.';
    path += name;
    return path;
}

void add_scalar(const icm::const_simd_json& v, std::string path, icm::vector<json_leaf>& out)
{
    if (v.is_string()) {
        out.push_back({{std::move(path), nd::dtype::str}, nd::make_string_array(std::string(v.get_string()))});
    } else if (v.is_bool()) {
        out.push_back({{std::move(path), nd::dtype::boolean}, nd::array(v.get_bool())});
    } else if (v.is_int64() || (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))) {
        out.push_back({{std::move(path), nd::dtype::int64}, nd::array(v.get_int64())});
    } else if (v.is_uint64()) {
        out.push_back({{std::move(path), nd::dtype::uint64}, nd::array(v.get_uint64())});
    } else if (v.is_double()) {
        out.push_back({{std::move(path), nd::dtype::float64}, nd::array(v.get_double())});
    }
}

} // namespace

template <bool Unused>
icm::vector<json_leaf> extract_leaf_paths_with_values(const icm::const_simd_json& value)
{
    icm::vector<json_leaf> out;
    // Values still to visit, the next one last.
    std::vector<std::pair<icm::const_simd_json, std::string>> pending;
    pending.emplace_back(value, std::string());
    while (!pending.empty()) {
        // Moved out before the pop, which destroys the stack entry.
        auto [v, path] = std::move(pending.back());
        pending.pop_back();
        if (!v.is_object()) {
            add_scalar(v, std::move(path), out);
            continue;
        }
        const auto first = pending.size();
        for (auto [name, member] : v.members()) {
            pending.emplace_back(member, member_path(path, name));
        }
        // Only the members just added are reversed, so the first is popped next. For
        // {"a":1,"b":{"c":2},"e":4} the leaves are a, b.c, e.
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
    }
    return out;
}

template icm::vector<json_leaf> extract_leaf_paths_with_values<false>(const icm::const_simd_json&);

} // namespace morvenic::impl
