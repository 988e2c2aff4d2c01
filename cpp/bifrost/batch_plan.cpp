/*
 * Turns column metadata and a figure for free memory into the batch plan a prefetcher follows. The
 * planning function weighs a row by its estimated decoded size to set the batch size and queue
 * depth, then uses the exact width of fixed-shape rows, where there is one, to decide how many
 * batches share a read. Nothing is kept between calls, and no row data is read.
 */
#include "bifrost/batch_plan.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "heimdall/dataset_view.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/dtype.hpp"

namespace bifrost {

namespace {

// Compression codes of stored samples.
constexpr std::uint8_t png = 1;
constexpr std::uint8_t jpg = 3;
constexpr std::uint8_t lz4 = 10;
constexpr std::uint8_t zlib_or_zstd = 18;

// How many times its stored size a decoded sample weighs.
float expansion_factor(std::uint8_t compression, nd::dtype dtype)
{
    switch (compression) {
    case png:
    case jpg: return 20.0f;
    case zlib_or_zstd: return 100.0f;
    case lz4: return dtype == nd::dtype::object ? 7.0f : 5.0f;
    default: return 1.0f;
    }
}

// Truncates toward zero; a figure beyond the unsigned range (a column that
// reports an absurd size) saturates instead of being undefined.
std::uint64_t to_bytes(float value)
{
    constexpr float limit = 18446744073709551616.0f; // 2^64
    // Written as a negated comparison so that NaN, which fails every comparison, also gives 0 and
    // never reaches the cast.
    if (!(value > 0.0f)) {
        return 0;
    }
    if (value >= limit) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(value);
}

// Caps at the signed maximum, so that a huge quotient stays a large positive count and does not
// turn negative.
std::int64_t to_rows(std::uint64_t value)
{
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

} // namespace

std::uint64_t estimated_row_bytes(const heimdall::dataset_view& view)
{
    std::uint64_t row_bytes = 1;
    for (const auto& column : view.column_views()) {
        const float factor = expansion_factor(column->sample_compression(), column->type().element_type().dtype());
        const auto stored = static_cast<std::uint64_t>(column->estimated_bytes());
        // A column with no rows counts as one, which keeps the division below from dividing by
        // zero. A png column of 1,000,000 stored bytes over 1,000 rows adds 1,000,000 * 20 / 1,000
        // = 20,000 bytes to the row.
        const auto rows = std::max<std::int64_t>(column->size(), 1);
        // Truncated after every column, as the estimate has always been made.
        row_bytes =
            to_bytes(static_cast<float>(stored) * factor / static_cast<float>(rows) + static_cast<float>(row_bytes));
    }
    return std::max<std::uint64_t>(row_bytes, 1);
}

std::optional<std::uint64_t> fixed_row_bytes(const heimdall::dataset_view& view)
{
    std::uint64_t row_bytes = 0;
    for (const auto& column : view.column_views()) {
        const auto type = column->type();
        const auto dtype = type.element_type().dtype();
        // Texts are passed over before the numeric check; strings with a shape are not, and go on
        // to it.
        if (type.kind() == morvenic_core::type_kind::text ||
            (type.kind() == morvenic_core::type_kind::generic && dtype == nd::dtype::str && type.shape().empty())) {
            continue;
        }
        if ((type.kind() != morvenic_core::type_kind::generic && type.kind() != morvenic_core::type_kind::embedding) ||
            !nd::is_numeric(dtype)) {
            return std::nullopt;
        }
        std::uint64_t bytes = nd::dtype_width(dtype);
        for (const auto extent : type.shape()) {
            // The sign is tested before the cast, which would turn a negative extent into a huge
            // one. A float32[128] column comes to 4 * 128 = 512 bytes.
            if (extent <= 0 || __builtin_mul_overflow(bytes, static_cast<std::uint64_t>(extent), &bytes)) {
                return std::nullopt;
            }
        }
        if (__builtin_add_overflow(row_bytes, bytes, &row_bytes)) {
            return std::nullopt;
        }
    }
    return row_bytes;
}

batch_plan plan_batches(const heimdall::dataset_view& view, bool drop_last, std::int64_t batch_size,
                        bool batch_size_given, std::uint64_t available_memory)
{
    batch_plan plan;
    const auto row_bytes = estimated_row_bytes(view);
    if (view.columns_count() == 0) {
        return plan;
    }
    const std::int64_t rows = heimdall::dataset_length(view);
    const std::uint64_t budget = available_memory / 5;
    std::int64_t size = 1;
    if (batch_size_given) {
        size = std::max<std::int64_t>(batch_size, 1);
    } else {
        // budget / (2 * row_bytes), without the product overflowing.
        size = std::max<std::int64_t>(1, to_rows(budget / 2 / row_bytes));
    }
    if (rows <= 0) {
        return plan;
    }
    const std::int64_t whole = rows / size;
    const std::int64_t rest = rows % size;
    // With 10 rows in batches of 4, this gives 3 batches ending at row 10, or 2 ending at row 8
    // with `drop_last`.
    const std::int64_t count = drop_last || rest == 0 ? whole : whole + 1;
    if (count <= 0) {
        return plan;
    }
    plan.batch_count = count;
    // At least 1 here, as both operands are, so the divisions by it below are defined.
    plan.batch_size = std::min(size, rows);
    // budget / (row_bytes * batch_size): chained divisions give the same
    // quotient and cannot overflow.
    const std::uint64_t fitting = budget / row_bytes / static_cast<std::uint64_t>(plan.batch_size);
    // The lower bound keeps one request in flight even when a single batch outweighs the budget.
    plan.queue_depth = std::clamp<std::int64_t>(to_rows(fitting), 1, max_queue_depth);
    // count * batch_size never exceeds rows + batch_size - 1, which fits.
    plan.rows_end = std::min(rows, count * plan.batch_size);
    // read_together_bytes / (row bytes * batch_size), chained as above.
    if (const auto fixed = fixed_row_bytes(view)) {
        // Rows of 512 bytes in batches of 256 give 524,288 / 512 / 256 = 4 batches per read. Rows
        // of texts alone have width 0, raised to 1 to allow the division.
        const std::uint64_t together =
            read_together_bytes / std::max<std::uint64_t>(*fixed, 1) / static_cast<std::uint64_t>(plan.batch_size);
        plan.batches_per_read = std::clamp<std::int64_t>(to_rows(together), 1, most_batches_per_read);
    }
    return plan;
}

} // namespace bifrost
