#pragma once

#include <cstdint>
#include <string_view>

#include "base/exception.hpp"

namespace bifrost {

// Base of the data loader's errors.
BASE_EXCEPTION_CLASS(exception, base::exception);

// The end of a prefetch iteration, "stop". Its base is not public, so that a
// handler of `bifrost::exception` or `base::exception` never takes the end of
// the data for a failure: callers catch it by its own type.
class stop_iteration : exception {
public:
    stop_iteration();

    using exception::message;
    using exception::what;
};

// Refusals of sampler inputs that would otherwise read outside the weight
// list, loop forever or hand back fewer positions than asked for.
BASE_EXCEPTION_TEXT(negative_sample_count, exception, "The number of samples can't be negative, got {}.", std::int64_t);
BASE_EXCEPTION_TEXT(too_many_samples, exception, "Can't draw {} samples without replacement from {} rows.",
                    std::int64_t, std::int64_t);
BASE_EXCEPTION_TEXT(no_sample_weights, exception, "Can't draw {} samples from an empty weight list.", std::int64_t);
BASE_EXCEPTION_TEXT(no_chunks, exception, "Chunk-aware sampling needs at least one chunk boundary.");
BASE_EXCEPTION_TEXT(invalid_group_rows, exception,
                    "The group size of chunk-aware sampling must be at least 1 row, got {}.", std::int64_t);
BASE_EXCEPTION_TEXT(decreasing_chunk_ends, exception, "Chunk boundaries must not decrease: chunk {} ends at {}.",
                    std::int64_t, std::int64_t);
BASE_EXCEPTION_TEXT(chunk_end_beyond_weights, exception, "Chunk {} ends at row {}, beyond the {} weighted rows.",
                    std::int64_t, std::int64_t, std::int64_t);
BASE_EXCEPTION_TEXT(no_positive_weight, exception, "The sample weights have no positive total.");
BASE_EXCEPTION_TEXT(no_worker_threads, exception, "There are no worker threads to sample on.");

} // namespace bifrost
