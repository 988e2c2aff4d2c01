#pragma once

// The marks of a branch's commit ids counted id by id from the file names,
// for tests of the marks a snapshot keeps.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "morvlog/commit/commit_id_marks.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvlog_test {

inline bool settles(char kind)
{
    return std::string_view("opqstu").find(kind) != std::string_view::npos;
}

inline bool is_range(char kind)
{
    return std::string_view("opqst").find(kind) != std::string_view::npos;
}

// The marks counted id by id from the names alone. Compaction markers
// (range kinds with hex field 0) are not commits of the state.
inline morvlog::commit_id_marks model_marks(const std::vector<std::string>& stems)
{
    morvlog::commit_id_marks m;
    std::set<std::uint64_t> covered;
    std::set<std::uint64_t> own;
    for (const auto& s : stems) {
        const auto id = static_cast<std::uint32_t>(std::stoul(s.substr(0, 10)));
        const char kind = s[10];
        const auto hex = static_cast<std::uint32_t>(std::stoul(s.substr(11, 8), nullptr, 16));
        if (is_range(kind) && hex == 0) {
            continue;
        }
        std::uint64_t first = id;
        if (kind == 'u') {
            first = 1;
        } else if (is_range(kind) && hex <= id) {
            first = hex;
        }
        for (auto i = first; i <= id; ++i) {
            covered.insert(i);
        }
        own.insert(id);
        m.highest = std::max(m.highest, id);
        if (settles(kind)) {
            m.highest_settling = std::max(m.highest_settling, id);
        }
    }
    m.lowest_unlisted = 1;
    while (covered.count(m.lowest_unlisted) > 0) {
        ++m.lowest_unlisted;
    }
    m.dense_from = own.empty() ? 1 : m.highest;
    while (m.dense_from > 1 && own.count(m.dense_from - 1) > 0) {
        --m.dense_from;
    }
    return m;
}

// The stems of a raw snapshot's commit files, in order.
inline std::vector<std::string> stems_of(const morvlog::raw_snapshot& raw)
{
    std::vector<std::string> out;
    for (const auto& c : raw.commits) {
        if (c->file) {
            out.emplace_back(c->file->stem());
        }
    }
    return out;
}

} // namespace morvlog_test
