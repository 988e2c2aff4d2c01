#include "morvenic/index/clustered/mmr_rerank.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "distance/distance_kernels.hpp"

namespace morvenic::impl {

namespace {

// The weight of relevance; the weight of diversity is 1 − λ computed in
// single precision (0.39999998), as the scores have always been made.
constexpr float relevance_weight = 0.6f;
constexpr float diversity_weight = 1.0f - relevance_weight;

} // namespace

mmr_result mmr_rerank(const float* query, const icm::vector<icm::vector<float>>& candidates, std::int32_t d,
                      std::int32_t k)
{
    if (k < 0) {
        throw std::length_error("The number of MMR picks is negative");
    }
    // One kernel for the whole call, chosen by the dimension as the search
    // chooses it.
    const auto sim = vdb_v3::select_cosine_score(d);
    const auto n = candidates.size();
    icm::vector<float> relevance(n);
    for (std::size_t i = 0; i < n; ++i) {
        relevance[i] = sim(query, candidates[i].data(), d);
    }
    mmr_result out;
    if (k == 0) {
        return out;
    }
    const auto wanted = std::min<std::size_t>(static_cast<std::size_t>(k), n);
    out.positions.reserve(wanted);
    out.scores.reserve(wanted);
    icm::vector<char> picked(n, 0);
    while (out.positions.size() < wanted) {
        // The first candidate not picked yet stands when no score beats −1:
        // a NaN score never wins, and equal scores keep the lowest position.
        std::size_t best = 0;
        while (picked[best] != 0) {
            ++best;
        }
        float best_score = -1.0f;
        for (std::size_t i = 0; i < n; ++i) {
            if (picked[i] != 0) {
                continue;
            }
            // Unlike every pick, or opposed to it, costs nothing: the
            // maximum starts at 0, and a NaN similarity leaves it unchanged.
            float closest = 0.0f;
            for (const auto j : out.positions) {
                const float s = sim(candidates[i].data(), candidates[static_cast<std::size_t>(j)].data(), d);
                if (s > closest) {
                    closest = s;
                }
            }
            const float diversity = out.positions.empty() ? 0.0f : closest * diversity_weight;
            const float score = relevance_weight * relevance[i] - diversity;
            if (score > best_score) {
                best_score = score;
                best = i;
            }
        }
        picked[best] = 1;
        out.positions.push_back(static_cast<std::int32_t>(best));
        out.scores.push_back(best_score);
    }
    return out;
}

} // namespace morvenic::impl
