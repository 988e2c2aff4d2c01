/*
 * Checks the count in the base constructor, so a derived constructor's body sees only non-negative
 * counts.
 */
#include "bifrost/sampler.hpp"

#include "bifrost/exceptions.hpp"

namespace bifrost {

precalculated_sampler::precalculated_sampler(std::int64_t count, bool with_replacement)
    : count_(count)
    , with_replacement_(with_replacement)
{
    if (count < 0) {
        throw negative_sample_count(count);
    }
}

} // namespace bifrost
