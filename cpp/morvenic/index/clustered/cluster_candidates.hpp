#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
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
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(k, 0)) + 1;
    // The wanted-th best score: the least of the `wanted` largest seen, on
    // top of a heap that most scores pass with one comparison. Fewer scores
    // than that leave no bound: every one but a NaN is taken.
    float least = -std::numeric_limits<float>::infinity();
    if (scored.size() > wanted) {
        std::vector<float> largest;
        largest.reserve(wanted);
        for (const auto& c : scored) {
            if (largest.size() < wanted) {
                if (!std::isnan(c.score)) {
                    largest.push_back(c.score);
                    std::push_heap(largest.begin(), largest.end(), std::greater<>());
                }
            } else if (c.score > largest.front()) {
                std::pop_heap(largest.begin(), largest.end(), std::greater<>());
                largest.back() = c.score;
                std::push_heap(largest.begin(), largest.end(), std::greater<>());
            }
        }
        if (largest.size() == wanted) {
            least = largest.front();
        }
    }
    // The members taken are those scoring at least the bound: the best
    // wanted and every one tied with the last of them (a NaN compares false).
    const auto end = std::partition(scored.begin(), scored.end(),
                                    [least](const cluster_candidate& c) { return c.score >= least; });
    std::sort(scored.begin(), end, [](const cluster_candidate& a, const cluster_candidate& b) {
        return a.score != b.score ? a.score > b.score : a.member < b.member;
    });
    return static_cast<std::size_t>(end - scored.begin());
}

} // namespace morvenic::impl
