/*
 * Tests a list of names against a shell-style pattern by way of RE2. The pattern is copied,
 * rewritten as a regular expression and compiled once, then run over the names in order, so the
 * caller's pattern stays as it was.
 */
#include "base/glob.hpp"

#include <re2/re2.h>

namespace base {

void glob_to_regex(std::string& pattern)
{
    std::string out;
    out.reserve(pattern.size() + pattern.size() / 2);
    for (const char c : pattern) {
        if (c == '?') {
            out += '.';
        } else if (c == '*') {
            out += ".*";
        } else {
            out += c;
        }
    }
    pattern = std::move(out);
}

boost::container::vector<std::int32_t, mimalloc_allocator<std::int32_t>>
glob_match_indices(const std::vector<std::string>& names, const std::string& pattern)
{
    boost::container::vector<std::int32_t, mimalloc_allocator<std::int32_t>> matches;
    std::string expression = pattern;
    glob_to_regex(expression);
    RE2::Options options;
    // A broken pattern is an empty result, not a line in the error log.
    options.set_log_errors(false);
    const RE2 re(expression, options);
    if (!re.ok()) {
        return matches;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        // FullMatch anchors both ends: "a*" takes "ab", not "ba". By RE2's default "." stops at a
        // newline.
        if (RE2::FullMatch(names[i], re)) {
            matches.push_back(static_cast<std::int32_t>(i));
        }
    }
    return matches;
}

} // namespace base
