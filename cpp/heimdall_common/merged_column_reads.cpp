// Reads of a merged column: single rows go to the part that holds them,
// ranges are split at the seam between the parts.
#include <tuple>
#include <utility>

#include "async/combine.hpp"
#include "heimdall_common/merged_column.hpp"
#include "heimdall_common/row_rules.hpp"
#include "nd/kinds/stack.hpp"

namespace heimdall_common::impl {

using async::targets::here;

// The row is normalized against the merged size before a part is chosen. With parts of 4 and 3
// rows, row -1 becomes 6 and is read as row 2 of the second part.
async::promise<nd::array> merged_column_base::request_sample(std::int64_t row, storage::fetch_options options)
{
    const std::int64_t r = normalize_row(row, size());
    const std::int64_t n = first_->size();
    if (r < n) {
        return sample_of(*first_, r, options);
    }
    // Values from the second part go through the hook, which is where a class-label column
    // renumbers them; the first part's values are returned as read.
    return second_row_values(sample_of(*second_, r - n, options));
}

async::promise<nd::array> merged_column_base::request_sample(std::int64_t row, std::span<const std::int64_t> indices,
                                                             storage::fetch_options options)
{
    const std::int64_t r = normalize_row(row, size());
    const std::int64_t n = first_->size();
    if (r < n) {
        return first_->request_sample(r, indices, options);
    }
    // The request goes straight to the second part, so the shifted row is checked against that
    // part's own size first.
    return second_row_values(second_->request_sample(normalize_row(r - n, second_->size()), indices, options));
}

async::promise<nd::array> merged_column_base::request_sample_variant_a(std::int64_t row, bool decode_stored_bytes,
                                                                       storage::fetch_options options)
{
    const std::int64_t r = normalize_row(row, size());
    const std::int64_t n = first_->size();
    if (r < n) {
        return first_->request_sample_variant_a(r, decode_stored_bytes, options);
    }
    // Same dispatch as above, with the flag handed on unchanged; the result still passes through
    // the hook.
    return second_row_values(
        second_->request_sample_variant_a(normalize_row(r - n, second_->size()), decode_stored_bytes, options));
}

// The parameters first and second hide the accessors of the same names here, so the parts are
// reached through first_ and second_.
async::promise<nd::array> merged_column_base::request_sample_variant_b(std::int64_t row, std::int64_t first,
                                                                       std::int64_t second,
                                                                       storage::fetch_options options)
{
    const std::int64_t r = normalize_row(row, size());
    const std::int64_t n = first_->size();
    if (r < n) {
        return first_->request_sample_variant_b(r, first, second, options);
    }
    return second_row_values(
        second_->request_sample_variant_b(normalize_row(r - n, second_->size()), first, second, options));
}

// Shapes skip the hook, because translation changes label values and not how the stored rows are
// described.
async::promise<nd::array> merged_column_base::request_sample_shape(std::int64_t row, storage::fetch_options options)
{
    const std::int64_t r = normalize_row(row, size());
    const std::int64_t n = first_->size();
    return r < n ? shape_of(*first_, r, options) : shape_of(*second_, r - n, options);
}

// Bytes also skip the hook: they are returned as the holding part gives them, with labels still in
// that part's own numbering.
async::promise<nd::array> merged_column_base::request_bytes(std::int64_t row, storage::fetch_options options)
{
    const std::int64_t r = normalize_row(row, size());
    const std::int64_t n = first_->size();
    return r < n ? bytes_of(*first_, r, options) : bytes_of(*second_, r - n, options);
}

async::promise<nd::array> merged_column_base::request_range(std::int64_t start, std::int64_t end,
                                                            storage::fetch_options options,
                                                            std::shared_ptr<nd::array_allocator>)
{
    return split_range(start, end, range_kind::value, options);
}

async::promise<nd::array> merged_column_base::request_range_shape(std::int64_t start, std::int64_t end,
                                                                  storage::fetch_options options)
{
    return split_range(start, end, range_kind::shape, options);
}

async::promise<nd::array> merged_column_base::request_range_bytes(std::int64_t start, std::int64_t end,
                                                                  storage::fetch_options options)
{
    return split_range(start, end, range_kind::bytes, options);
}

// Serves values, shapes and bytes alike, with the kind deciding which read is made. A range within
// one part becomes one request; a range across the seam becomes two, joined afterwards.
async::promise<nd::array> merged_column_base::split_range(std::int64_t start, std::int64_t end, range_kind kind,
                                                          storage::fetch_options options)
{
    const auto rows = normalize_interval(start, end, size());
    // The lambda captures this but is called only while this function runs, so no continuation
    // holds on to it.
    auto read = [kind, options, this](heimdall::column_view& part, std::int64_t s, std::int64_t e, bool second_part) {
        switch (kind) {
        case range_kind::shape: return shapes_of(part, s, e, options);
        case range_kind::bytes: return bytes_range_of(part, s, e, options);
        // Values leave the switch because they are the one kind that may need the second part's
        // hook.
        case range_kind::value: break;
        }
        auto values = range_of(part, s, e, options);
        return second_part ? second_range_values(std::move(values)) : std::move(values);
    };
    const std::int64_t n = first_->size();
    // An empty range at the seam is caught here and goes to the first part, so the later branches
    // see at least one row of the second.
    if (rows.end <= n) {
        return read(*first_, rows.start, rows.end, false);
    }
    // Both ends are shifted by n. With 4 rows in the first part, rows 5 to 7 are rows 1 to 3 of
    // the second.
    if (rows.start >= n) {
        return read(*second_, rows.start - n, rows.end - n, true);
    }
    // At this point start < n < end, so neither half is empty. With n = 4, rows 2 to 6 split into
    // rows 2 to 4 of the first part and rows 0 to 2 of the second.
    auto tail = read(*second_, 0, rows.end - n, true);
    auto head = read(*first_, rows.start, n, false);
    // The tuple follows the order of the arguments, not the order in which the reads were started,
    // so the head must be passed first to keep the rows in sequence.
    return async::combine(std::move(head), std::move(tail))
        .then(
            [](std::tuple<nd::array, nd::array> parts) {
                return nd::stack(std::move(std::get<0>(parts)), std::move(std::get<1>(parts)));
            },
            here());
}

} // namespace heimdall_common::impl
