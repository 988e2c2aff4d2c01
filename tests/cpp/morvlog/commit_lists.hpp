#pragma once

#include <string>
#include <vector>

#include "morvlog/commit/commit_file.hpp"

namespace morvlog_test {

// A commit file of the branch folder "b1" with the given stem, as a listing
// gives it.
inline morvlog::commit_file file_of(const std::string& stem)
{
    return morvlog::commit_file{"_morvenic_log/b1/" + stem + ".jsonl", 10, 1700000000000000000};
}

inline std::vector<morvlog::commit_file> files_of(const std::vector<std::string>& stems)
{
    std::vector<morvlog::commit_file> out;
    out.reserve(stems.size());
    for (const auto& s : stems) {
        out.push_back(file_of(s));
    }
    return out;
}

// The stems, or the version ids, of a list of commits in its order.
template <typename List>
std::vector<std::string> stems_of(const List& commits)
{
    std::vector<std::string> out;
    for (const auto& c : commits) {
        out.push_back(c->stem);
    }
    return out;
}

template <typename List>
std::vector<std::string> ids_of(const List& commits)
{
    std::vector<std::string> out;
    for (const auto& c : commits) {
        out.push_back(c->version_id);
    }
    return out;
}

} // namespace morvlog_test
