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

// The least score a probed cluster hands on to its query's candidates
// (below): its (k + 1)-th best score, or minus infinity when it has no more
// than k + 1 scores that are not NaN. `score(i)` is member i's score;
// `largest` is the heap's room, which a caller scoring many clusters keeps
// from one to the next.
template <typename Score>
float cluster_best_bound(std::size_t count, std::int64_t k, Score score, std::vector<float>& largest)
{
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(k, 0)) + 1;
    if (count <= wanted) {
        return -std::numeric_limits<float>::infinity();
    }
    // The least of the `wanted` largest scores seen, on top of a heap that
    // most scores pass with one comparison.
    largest.clear();
    largest.reserve(wanted);
    std::size_t i = 0;
    for (; i < count && largest.size() < wanted; ++i) {
        const float s = score(i);
        if (!std::isnan(s)) {
            largest.push_back(s);
            std::push_heap(largest.begin(), largest.end(), std::greater<>());
        }
    }
    if (largest.size() < wanted) {
        return -std::numeric_limits<float>::infinity();
    }
    float least = largest.front();
    for (; i < count; ++i) {
        const float s = score(i);
        if (s > least) {
            std::pop_heap(largest.begin(), largest.end(), std::greater<>());
            largest.back() = s;
            std::push_heap(largest.begin(), largest.end(), std::greater<>());
            least = largest.front();
        }
    }
    return least;
}

template <typename Score>
float cluster_best_bound(std::size_t count, std::int64_t k, Score score)
{
    std::vector<float> largest;
    return cluster_best_bound(count, k, score, largest);
}

// Better first: the higher score, equal scores by member.
inline bool better_candidate(const cluster_candidate& a, const cluster_candidate& b)
{
    return a.score != b.score ? a.score > b.score : a.member < b.member;
}

// What one probed cluster hands on to its query's candidates: its best
// k + 1 members, and after them every member whose score equals that of the
// last one taken (the whole run tied with the (k + 1)-th); all of them when
// it has no more. Among equal scores the earlier member comes first. A NaN
// score is never taken. Reorders `scored` and leaves the members taken at
// its front, best first; returns how many.
inline std::size_t take_cluster_best(std::vector<cluster_candidate>& scored, std::int64_t k)
{
    const float least = cluster_best_bound(scored.size(), k, [&](std::size_t i) { return scored[i].score; });
    // The members taken are those scoring at least the bound: the best
    // k + 1 and every one tied with the last of them (a NaN compares false).
    const auto end =
        std::partition(scored.begin(), scored.end(), [least](const cluster_candidate& c) { return c.score >= least; });
    std::sort(scored.begin(), end, better_candidate);
    return static_cast<std::size_t>(end - scored.begin());
}

} // namespace morvenic::impl
