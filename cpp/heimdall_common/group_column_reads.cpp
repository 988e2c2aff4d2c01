// Reads of a group column: each run, or each range of runs, is one request
// to the source over a contiguous row range.
#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "heimdall_common/exceptions.hpp"
#include "heimdall_common/group_column.hpp"
#include "heimdall_common/row_rules.hpp"
#include "heimdall_common/sample_arrays.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/repeated_runs_array.hpp"
#include "nd/kinds/strided_array.hpp"
#include "nd/kinds/subscript.hpp"
#include "nd/values/exceptions.hpp"

namespace heimdall_common::impl {

using async::targets::here;
using mapping = icm::index_mapping_t<long>;

// A run is one half-open range of source rows. With lengths {2, 3} and offsets {0, 2}, row 1 reads
// source rows 2 up to but not including 5, and row -1 gives the same run.
async::promise<nd::array> group_column::request_sample(std::int64_t row, storage::fetch_options options)
{
    // The row is normalized before the cast, because a negative number turned into std::size_t
    // would index far outside offsets_ and lengths_.
    const auto i = static_cast<std::size_t>(normalize_row(row, size()));
    return range_of(*source_, offsets_[i], offsets_[i] + lengths()[i], options);
}

async::promise<nd::array> group_column::request_sample(std::int64_t row, std::span<const std::int64_t> indices,
                                                       storage::fetch_options options)
{
    // Plain indices become single-index subscripts, so the bounds checks of request_element hold
    // here too. An empty index list ends up reading the whole run.
    nd::dimension_selectors subscripts;
    for (const std::int64_t index : indices) {
        subscripts.emplace_back(nd::slice_spec::single_index(index));
    }
    return request_element(row, subscripts, options);
}

// Turns a position inside a run into one source row, then applies the remaining subscripts to that
// row's sample. With lengths {2, 3} and offsets {0, 2}, row 1 with subscripts (-1, 4) gives j = 2,
// source row 4, and index 4 within that sample.
async::promise<nd::array> group_column::request_element(std::int64_t row, const nd::dimension_selectors& subscripts,
                                                        storage::fetch_options options)
{
    // This has to come before front(), which is undefined on an empty list.
    if (subscripts.empty()) {
        return request_sample(row, options);
    }
    const auto i = static_cast<std::size_t>(normalize_row(row, size()));
    const mapping picked = nd::impl::to_index_mapping(subscripts.front(), lengths()[i]);
    // The test counts picked elements, not the kind of subscript, so a slice covering exactly one
    // element passes like a plain index, and the result has no axis for the run.
    if (picked.size() != 1) {
        throw exception("Requesting sequence subrange is not supported");
    }
    // The bound is the run's own length, checked before the offset is added. With lengths {2, 3},
    // element 2 of run 0 would otherwise become source row 2, which belongs to run 1.
    const std::int64_t j = normalize_row(picked[0], lengths()[i]);
    const std::int64_t source_row = normalize_row(offsets_[i] + j, source_->size());
    std::vector<std::int64_t> indices;
    nd::dimension_selectors rest;
    bool all_single = true;
    // Starts at 1 because the first subscript was used up on the run. rest collects each remaining
    // subscript, while indices is complete only as long as all_single stays true.
    for (std::size_t d = 1; d < subscripts.size(); ++d) {
        rest.push_back(subscripts[d]);
        const auto* spec = std::get_if<nd::slice_spec>(&subscripts[d]);
        if (spec != nullptr && spec->is_single_index()) {
            indices.push_back(spec->start.value_or(0));
        } else {
            all_single = false;
        }
    }
    if (rest.empty()) {
        return source_->request_sample(source_row, options);
    }
    // With nothing but single indices left, the source resolves them itself and no view is built
    // here.
    if (all_single) {
        return source_->request_sample(source_row, std::span<const std::int64_t>(indices), options);
    }
    // At least one slice or other selector remains, so the whole sample is read and the subscripts
    // are applied once it arrives. rest is moved into the continuation because the local list is
    // gone by the time this function has returned.
    return source_->request_sample(source_row, options)
        .then([rest =
                   std::move(rest)](nd::array sample) { return nd::impl::make_strided_array(std::move(sample), rest); },
              here());
}

async::promise<nd::array> group_column::request_range(std::int64_t start, std::int64_t end,
                                                      storage::fetch_options options,
                                                      std::shared_ptr<nd::array_allocator>)
{
    const auto runs = normalize_interval(start, end, size());
    // An empty range must leave early: end_row looks at entry e - 1, which for e = 0 would lie
    // before the start of the vectors.
    if (runs.start == runs.end) {
        return fulfilled(nd::array());
    }
    if (!run_values_.is_null()) {
        // Every row of a run holds its run's value: the runs are those
        // values repeated, neither read nor written out row by row.
        return fulfilled(nd::impl::make_repeated_runs_array(run_values_, lengths_, static_cast<std::size_t>(runs.start),
                                                            static_cast<std::size_t>(runs.end - runs.start)));
    }
    // The continuation owns its copy of the lengths and does not touch the column. With lengths
    // {2, 3, 1}, runs 1 to 3 give cut {3, 1} and a single request for source rows 2 to 6.
    std::vector<std::int64_t> cut(lengths().begin() + runs.start, lengths().begin() + runs.end);
    return range_of(*source_, first_row(runs.start), end_row(runs.end), options)
        .then([cut = std::move(cut)](nd::array block) { return make_group_sample_array(std::move(block), cut); },
              here());
}

std::optional<nd::array> group_column::runs_between(std::int64_t start, std::int64_t end) const
{
    // Bounds are taken literally, with no normalizing as in request_range. The start >= end test
    // also turns away empty ranges, so the count passed on below is at least 1.
    if (run_values_.is_null() || start < 0 || start >= end || end > size()) {
        return std::nullopt;
    }
    // Every row of a run holds its run's value: the runs are those values
    // repeated, neither read nor written out row by row.
    return nd::impl::make_repeated_runs_array(run_values_, lengths_, static_cast<std::size_t>(start),
                                              static_cast<std::size_t>(end - start));
}

std::optional<nd::array> group_column::runs_at(std::span<const std::int64_t> rows) const
{
    if (run_values_.is_null() || rows.empty()) {
        return std::nullopt;
    }
    const std::int64_t runs = size();
    std::vector<std::size_t> picked;
    picked.reserve(rows.size());
    for (const std::int64_t row : rows) {
        // Negative rows are not counted from the end here, and one row out of range voids the
        // whole answer instead of shortening it.
        if (row < 0 || row >= runs) {
            return std::nullopt;
        }
        picked.push_back(static_cast<std::size_t>(row));
    }
    // The picked order is the result order. With run values {7, 9} and lengths {2, 3}, rows {1, 0,
    // 1} give 9 9 9, then 7 7, then 9 9 9.
    return nd::impl::make_repeated_runs_array(run_values_, lengths_, std::move(picked));
}

// Asks for the shapes of the source rows that make up the run, over the same row range as the
// value read.
async::promise<nd::array> group_column::request_sample_shape(std::int64_t row, storage::fetch_options options)
{
    const auto i = static_cast<std::size_t>(normalize_row(row, size()));
    return shapes_of(*source_, offsets_[i], offsets_[i] + lengths()[i], options);
}

async::promise<nd::array> group_column::request_range_shape(std::int64_t start, std::int64_t end,
                                                            storage::fetch_options options)
{
    const auto runs = normalize_interval(start, end, size());
    if (runs.start == runs.end) {
        return fulfilled(nd::array());
    }
    // Cut exactly as in request_range, so entry k of the shapes belongs to entry k of the values.
    // Run values play no part: shapes come from the source.
    std::vector<std::int64_t> cut(lengths().begin() + runs.start, lengths().begin() + runs.end);
    return shapes_of(*source_, first_row(runs.start), end_row(runs.end), options)
        .then([cut = std::move(cut)](nd::array block) { return make_group_sample_array(std::move(block), cut); },
              here());
}

async::promise<nd::array> group_column::request_bytes(std::int64_t row, storage::fetch_options options)
{
    const auto i = static_cast<std::size_t>(normalize_row(row, size()));
    return bytes_range_of(*source_, offsets_[i], offsets_[i] + lengths()[i], options);
}

// One request covers the bytes of all chosen runs, and the continuation then slices the block into
// one piece per run.
async::promise<nd::array> group_column::request_range_bytes(std::int64_t start, std::int64_t end,
                                                            storage::fetch_options options)
{
    const auto runs = normalize_interval(start, end, size());
    if (runs.start == runs.end) {
        return fulfilled(nd::array());
    }
    std::vector<std::int64_t> cut(lengths().begin() + runs.start, lengths().begin() + runs.end);
    return bytes_range_of(*source_, first_row(runs.start), end_row(runs.end), options)
        .then(
            [cut = std::move(cut)](nd::array bytes) {
                icm::vector<nd::array> pieces;
                pieces.reserve(cut.size());
                // Positions count from the start of the fetched block, not from the start of the
                // source, so the sum begins at 0 whichever run comes first.
                std::int64_t sum = 0;
                for (const std::int64_t length : cut) {
                    if (sum < 0 || length < 0) {
                        throw nd::invalid_operation("Negative slice is not supported.");
                    }
                    // For cut {3, 1} the slices are 0 to 3 and 3 to 4. A run of length 0 yields an
                    // empty slice and leaves the sum where it was.
                    pieces.push_back(nd::subscript(bytes, mapping::slice(sum, sum + length, 1)));
                    sum += length;
                }
                // Runs may differ in length, so the pieces are kept as separate arrays in a
                // dynamic array.
                return nd::impl::make_dynamic_array(std::move(pieces));
            },
            here());
}

} // namespace heimdall_common::impl
