/*
 * Serves an image tensor stored at several resolutions as one column. The constructor works out
 * each level's scale once. A row read with sizes asks level 0 for the row's stored shape, divides
 * the wanted extent by it and reads the level that `level_for` picks; without sizes it reads level
 * 0.
 */
#include "vek_api/downsampled_tensor.hpp"

#include <utility>

#include "vek_api/exception.hpp"

namespace vek_api {

// Needs at least one level. First extents 1000, 500 and 250 give 1, 0.5 and 0.25; were the last a
// link tensor, it would get 0.5 / 5 = 0.1.
std::vector<float> level_factors(const std::vector<const vek::tensor_meta*>& levels)
{
    std::vector<float> factors;
    factors.reserve(levels.size());
    const auto* first = levels.front();
    // A zero first extent counts as not measured, which avoids dividing by it below.
    const bool measured = !first->is_link && !first->max_shape.empty() && first->max_shape.front() != 0;
    for (std::size_t k = 0; k < levels.size(); ++k) {
        const auto* level = levels[k];
        if (k == 0) {
            factors.push_back(1.0f);
        } else if (measured && !level->is_link && !level->max_shape.empty()) {
            factors.push_back(static_cast<float>(level->max_shape.front()) /
                              static_cast<float>(first->max_shape.front()));
        } else {
            factors.push_back(factors.back() / 5.0f);
        }
    }
    return factors;
}

// The base is initialised first, so it reads `levels.front()` before the vector is moved into
// `levels_`.
downsampled_tensor::downsampled_tensor(std::vector<std::shared_ptr<tensor>> levels)
    : forwarding_column_view(levels.front())
    , levels_(std::move(levels))
{
    std::vector<const vek::tensor_meta*> metas;
    metas.reserve(levels_.size());
    for (const auto& level : levels_) {
        metas.push_back(&level->meta());
    }
    factors_ = level_factors(metas);
}

std::int64_t downsampled_tensor::sequence_length(std::int64_t) const
{
    throw exception("sequence_length is not applicable to non-sequence tensor.");
}

std::size_t downsampled_tensor::level_for(float ratio) const noexcept
{
    // The first level whose scale is at most the ratio; the smallest level
    // when none is.
    for (std::size_t k = 0; k < factors_.size(); ++k) {
        // With factors 1, 0.5 and 0.25, ratio 0.6 picks level 1 and ratio 0.1 falls through to
        // level 2.
        if (factors_[k] <= ratio) {
            return k;
        }
    }
    return factors_.size() - 1;
}

async::promise<nd::array> downsampled_tensor::request_sample(std::int64_t row, std::span<const std::int64_t> sizes,
                                                             storage::fetch_options options)
{
    const auto r = nd::normalize_index(row, size());
    if (sizes.empty()) {
        return levels_.front()->request_sample(r, options);
    }
    const auto wanted = static_cast<float>(sizes.front());
    auto self = std::static_pointer_cast<downsampled_tensor>(shared_from_this());
    return levels_.front()
        ->request_sample_shape(r, options)
        .then(
            [self, r, wanted, options](nd::array shape) {
                const auto extents = shape.shape();
                // A shape without dimensions counts as extent 0, and extent 0 gives ratio 0
                // instead of a division by zero.
                const float stored = extents.size() == 0 ? 0.0f : static_cast<float>(extents[0]);
                const float ratio = stored == 0.0f ? 0.0f : wanted / stored;
                return self->levels_[self->level_for(ratio)]->request_level_sample(r, options);
            },
            async::continuation_target::any_thread());
}

} // namespace vek_api
