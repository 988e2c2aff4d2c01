#pragma once

#include <cstdint>
#include <optional>

namespace heimdall {
class dataset_view;
}

namespace bifrost {

// How a prefetcher cuts its view: `batch_count` batches of `batch_size`
// consecutive rows (the last one possibly shorter) ending at `rows_end`, with
// `queue_depth` requests kept in flight. All zero when there are no batches,
// but `batches_per_read`, which is at least 1: how many consecutive batches
// a loop sharing its preparation with the pool reads at once (see
// `read_together_bytes`).
struct batch_plan {
    std::int64_t batch_size = 0;
    std::int64_t batch_count = 0;
    std::int64_t rows_end = 0;
    std::int64_t queue_depth = 0;
    std::int64_t batches_per_read = 1;
};

// The most batch requests a prefetcher keeps in flight.
inline constexpr std::int64_t max_queue_depth = 40;

// Small batches of fixed-width rows (see `fixed_row_bytes`) are read
// several at a time, up to this many bytes and `most_batches_per_read`
// batches, and handed out as views of their own rows of that read: each
// read of a view's columns costs a hold of the dataset's state lock, a plan
// of its pieces, a buffer and a promise per column whatever its rows, and
// for batches of a few hundred small rows that cost more than copying the
// rows. The bound is of the fixed-width columns' bytes: texts read beside
// them weigh nothing in it, and a group is bounded there by its batch count
// alone. A batch kept by the caller keeps the rows of the read it came
// from, which bounds the read. At a MiB and eight batches a loop over four
// columns (float32[128], int64, float32, text) in batches of 256 rows spent
// about a seventh less processor time than at half a MiB and four, but a
// loop over one float32[128] column waited about two fifths longer for its
// batches (a larger read keeps the loop from its first batch longer and no
// longer sits in a processor's own cache while its rows are copied): the
// loop's wait is what a training loop pays, so half a MiB it is.
inline constexpr std::uint64_t read_together_bytes = 512 * 1024;
inline constexpr std::int64_t most_batches_per_read = 8;

// The estimated bytes of one decoded row of `view`: 1 plus, per column, its
// estimated stored bytes per row times the expansion of its sample
// compression. Reads column metadata only.
std::uint64_t estimated_row_bytes(const heimdall::dataset_view& view);

// The bytes of one decoded row of `view` when every column is of numbers of
// one fixed shape or of texts (the texts counted as none: a batch's texts are
// views of their datafile's decoded texts until Python makes them str);
// nothing when a column is of another kind. Reads column types only.
std::optional<std::uint64_t> fixed_row_bytes(const heimdall::dataset_view& view);

// The plan for `view` with `available_memory` bytes free: a fifth of it is
// the budget, an automatic batch size fills half the budget, and the queue
// holds as many batches as fit the budget, 1 to `max_queue_depth`. A given
// batch size below one row counts as one row, so that no batch is ever empty.
batch_plan plan_batches(const heimdall::dataset_view& view, bool drop_last, std::int64_t batch_size,
                        bool batch_size_given, std::uint64_t available_memory);

} // namespace bifrost
