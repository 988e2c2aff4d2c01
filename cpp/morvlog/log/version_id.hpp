#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvlog {

// The version id of the state before any commit.
inline constexpr std::string_view empty_version_id = "0000000000v00000000";

// Accumulates the version ids of a branch's commits in listing order.
struct version_chain {
    // Set for a branch made from another one.
    std::string base_branch_id;
    std::string current_id = "0000000000";
    std::vector<std::string> parts;

    // `stem`: the first 19 characters of a commit file name;
    // `std::out_of_range` when shorter than 11.
    void add_file(std::string_view stem);
};

std::string make_version_id(const version_chain& chain);

} // namespace morvlog
