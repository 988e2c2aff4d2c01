#pragma once

#include <cstdint>

#include "icm/vector.hpp"

// Maximal-marginal-relevance selection: out of a list of candidate vectors,
// k picks that are each similar to the query yet unlike the picks before
// them. Every pick scores 0.6 × sim(query, c) − 0.4 × max(0, sim(c, p) over
// the picks p so far), with the cosine similarity of the search's kernels.
// Pure computation on the calling thread: no I/O, no locks, no state.
namespace morvenic::impl {

// Two parallel lists in pick order, each exactly as long as the picks made.
struct mmr_result {
    // The picked positions in the candidate list; each at most once.
    icm::vector<std::int32_t> positions;
    // The MMR score each pick was made with (not its similarity).
    icm::vector<float> scores;
};

// min(k, candidates) picks. The caller guarantees that the query and every
// candidate hold at least `d` values. A negative k throws std::length_error
// before any pick.
[[nodiscard]] mmr_result mmr_rerank(const float* query, const icm::vector<icm::vector<float>>& candidates,
                                    std::int32_t d, std::int32_t k);

} // namespace morvenic::impl
