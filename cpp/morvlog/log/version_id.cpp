/*
 * Derives version ids as a hash chain over commit file names: each new commit id hashes the
 * version id before it together with the hex part of its own name.
 */
#include "morvlog/log/version_id.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "morvlog/impl/sha256.hpp"

namespace morvlog {

void version_chain::add_file(std::string_view stem)
{
    if (stem.size() < 11) {
        throw std::out_of_range("commit name is too short");
    }
    auto hex = std::string(stem.substr(11, 8));
    if (current_id.size() == 10 && stem.substr(0, 10) == current_id) {
        parts.push_back(std::move(hex));
        return;
    }
    // Must run before current_id and parts change, since it hashes both. For a first stem
    // 0000000001, one character, then aabbccdd, parts becomes 0000000000v00000000 and aabbccdd,
    // after the base branch id if set.
    auto previous = make_version_id(*this);
    current_id = std::string(stem.substr(0, 10));
    parts.clear();
    if (!base_branch_id.empty()) {
        parts.push_back(base_branch_id);
    }
    parts.push_back(std::move(previous));
    parts.push_back(std::move(hex));
}

std::string make_version_id(const version_chain& chain)
{
    if (chain.parts.empty()) {
        return std::string(empty_version_id);
    }
    std::string joined;
    for (std::size_t i = 0; i < chain.parts.size(); ++i) {
        if (i > 0) {
            joined += ':';
        }
        joined += chain.parts[i];
    }
    const auto digest = impl::sha256(joined);
    return fmt::format("{}v{:x}{:x}{:x}{:x}", chain.current_id, digest[0], digest[1], digest[2], digest[3]);
}

} // namespace morvlog
