#pragma once

#include <cstdint>

namespace heimdall {
class dataset_view;
}

namespace bifrost {

// How a prefetcher cuts its view: `batch_count` batches of `batch_size`
// consecutive rows (the last one possibly shorter) ending at `rows_end`, with
// `queue_depth` requests kept in flight. All zero when there are no batches.
struct batch_plan {
    std::int64_t batch_size = 0;
    std::int64_t batch_count = 0;
    std::int64_t rows_end = 0;
    std::int64_t queue_depth = 0;
};

// The most batch requests a prefetcher keeps in flight.
inline constexpr std::int64_t max_queue_depth = 40;

// The estimated bytes of one decoded row of `view`: 1 plus, per column, its
// estimated stored bytes per row times the expansion of its sample
// compression. Reads column metadata only.
std::uint64_t estimated_row_bytes(const heimdall::dataset_view& view);

// The plan for `view` with `available_memory` bytes free: a fifth of it is
// the budget, an automatic batch size fills half the budget, and the queue
// holds as many batches as fit the budget, 1 to `max_queue_depth`. A given
// batch size below one row counts as one row, so that no batch is ever empty.
batch_plan plan_batches(const heimdall::dataset_view& view, bool drop_last, std::int64_t batch_size,
                        bool batch_size_given, std::uint64_t available_memory);

} // namespace bifrost
