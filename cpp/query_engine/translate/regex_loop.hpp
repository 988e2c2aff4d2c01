#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <string>
#include <vector>

namespace query_engine {

// Calls `on_match(groups, group_count)` for each match of `pattern` in
// `text`, left to right, that starts outside a string literal; matches that
// start inside one are passed over by resuming after the literal. The callback
// returns the position from which the search resumes (at least the match
// end). One forward pass: quotes are counted once between successive matches.
template <typename OnMatch>
void for_each_match_outside_literals(const std::string& text, const re2::RE2& pattern, OnMatch&& on_match)
{
    const int group_count = pattern.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(group_count));
    std::size_t position = 0;
    std::size_t counted = 0;
    std::size_t quotes = 0;
    while (position <= text.size()) {
        if (!pattern.Match(text, position, text.size(), re2::RE2::UNANCHORED, groups.data(), group_count)) {
            return;
        }
        const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
        for (; counted < start; ++counted) {
            quotes += text[counted] == '\'' ? 1 : 0;
        }
        if (quotes % 2 == 1) {
            // Inside a literal: the next quote at or after the match start
            // closes it.
            const std::size_t close = text.find('\'', start);
            if (close == std::string::npos) {
                return;
            }
            position = close + 1;
            continue;
        }
        const std::size_t end = start + groups[0].size();
        std::size_t resume = on_match(static_cast<const re2::StringPiece*>(groups.data()), group_count);
        position = std::max(resume, end == start ? start + 1 : end);
    }
}

} // namespace query_engine
