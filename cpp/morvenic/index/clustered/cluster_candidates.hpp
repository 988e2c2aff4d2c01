#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvenic::impl {

// One member of a probed cluster as its scan scored it: the larger score is
// the better (an L2 scan scores the negated squared distance), and `member`
// is its place in the cluster's list of members.
struct cluster_candidate {
    float score = 0.0f;
    std::uint32_t member = 0;
};

// What one probed cluster hands on to its query's candidates: its best
// k + 1 members, and after them every member whose score equals that of the
// last one taken (the whole run tied with the (k + 1)-th); all of them when
// it has no more. Among equal scores the earlier member comes first. A NaN
// score is never taken. Reorders `scored` and leaves the members taken at
// its front, best first; returns how many.
inline std::size_t take_cluster_best(std::vector<cluster_candidate>& scored, std::int64_t k)
{
    const auto end = std::partition(scored.begin(), scored.end(),
                                    [](const cluster_candidate& c) { return !std::isnan(c.score); });
    const auto count = static_cast<std::size_t>(end - scored.begin());
    const auto better = [](const cluster_candidate& a, const cluster_candidate& b) {
        return a.score != b.score ? a.score > b.score : a.member < b.member;
    };
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(k, 0)) + 1;
    if (count <= wanted) {
        std::sort(scored.begin(), end, better);
        return count;
    }
    std::nth_element(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(wanted - 1), end, better);
    const float last = scored[wanted - 1].score;
    // The members tied with the last one taken lie after it, among the rest.
    const auto tied_end = std::partition(scored.begin() + static_cast<std::ptrdiff_t>(wanted), end,
                                         [last](const cluster_candidate& c) { return c.score == last; });
    std::sort(scored.begin(), tied_end, better);
    return static_cast<std::size_t>(tied_end - scored.begin());
}

} // namespace morvenic::impl
