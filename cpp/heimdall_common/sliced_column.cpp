/*
 * Wraps a column so that one fixed list of subscripts is applied to each sample read from it.
 * make_sliced_column first decides whether a wrapper is needed at all, then checks the list
 * against the sample rank and works out the shape bounds. Reads hand the row or interval to the
 * source and subscript the fetched array in a continuation; a batch has a row axis in front, so
 * its list gets one more selector. Shape requests read the actual data and measure the subscripted
 * result, so they cost as much as a data read.
 */
#include "heimdall_common/sliced_column.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "heimdall_common/exceptions.hpp"
#include "heimdall_common/group_column.hpp"
#include "heimdall_common/row_rules.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/strided_array.hpp"
#include "nd/kinds/vector_array.hpp"

namespace heimdall_common {

using async::targets::here;

namespace {

// True for a slice with no stop, step 1 and a start that is absent or 0. A slice with a stop is
// never full, even if it covers the axis, because the extent is not known here; an index list is
// not full either.
bool is_full_slice(const nd::dimension_selector& selector)
{
    const auto* spec = std::get_if<nd::slice_spec>(&selector);
    return spec != nullptr && !spec->stop.has_value() && spec->step == 1 && spec->start.value_or(0) == 0;
}

// The positions a subscript selects from an axis of extent h.
std::int64_t selected_extent(const nd::dimension_selector& selector, std::int64_t h)
{
    // Each listed index yields one position, repeats included: [0, 0, 2] gives 3, whatever h is.
    if (const auto* rows = std::get_if<icm::index_mapping_t<long>>(&selector)) {
        return static_cast<std::int64_t>(rows->size());
    }
    const auto& spec = std::get<nd::slice_spec>(selector);
    // A single index leaves its axis in place with extent 1, so the bounds keep their number of
    // dimensions.
    if (spec.is_single_index()) {
        return 1;
    }
    const std::int64_t s = spec.start.value_or(0);
    // A stop beyond the axis is clipped to it, and a missing one means the end: with h = 6, a stop
    // of 10 counts as 6.
    const std::int64_t e = std::min(spec.stop.value_or(h), h);
    const std::int64_t t = spec.step;
    // Also keeps a zero step away from the division below.
    if (t <= 0 || e <= s) {
        return 0;
    }
    // Division rounded up, since a last partial step still selects its first position: 1:8:3 gives
    // (8 - 1 + 3 - 1) / 3 = 3, the positions 1, 4 and 7.
    return (e - s + t - 1) / t;
}

// Axes from `dims` on keep their extent: [10, 20, 3] with the one subscript 2:5 becomes [3, 20,
// 3]. `dims` must not exceed the number of subscripts; the second loop test covers a shape shorter
// than `dims`, which can happen because the caller derives `dims` from the minimum shape and uses
// it for the maximum too.
icm::shape subscripted_shape(const icm::shape& shape, const nd::dimension_selectors& subscripts, std::size_t dims)
{
    std::vector<std::int64_t> extents(shape.begin(), shape.end());
    for (std::size_t d = 0; d < dims && d < extents.size(); ++d) {
        extents[d] = selected_extent(subscripts[d], extents[d]);
    }
    return icm::shape(std::span<const std::int64_t>(extents));
}

nd::array apply(nd::array sample, const nd::dimension_selectors& subscripts)
{
    return nd::impl::make_strided_array(std::move(sample), subscripts);
}

// The extents of an array as a one-dimensional int64 array.
nd::array shape_array(const nd::array& value)
{
    const icm::shape s = value.shape();
    return nd::impl::make_vector_array(icm::vector<std::int64_t>(s.begin(), s.end()));
}

// The rows of a batch with the subscripts applied: one full slice for the
// row dimension, then the column's subscripts.
nd::dimension_selectors batch_subscripts(const nd::dimension_selectors& subscripts)
{
    nd::dimension_selectors all;
    all.reserve(subscripts.size() + 1);
    // Without this entry the first of the column's subscripts would cut the batch's rows instead
    // of the first axis of each sample: 2:5 has to become [:, 2:5].
    all.emplace_back(nd::slice_spec{});
    all.insert(all.end(), subscripts.begin(), subscripts.end());
    return all;
}

} // namespace

std::shared_ptr<heimdall::column_view> make_sliced_column(const std::shared_ptr<heimdall::column_view>& column,
                                                          const nd::dimension_selectors& subscripts)
{
    auto owned = column->shared_from_this();
    if (std::all_of(subscripts.begin(), subscripts.end(), is_full_slice)) {
        return owned;
    }
    // Tested before the rank check, so a sequence column never meets that check here; its
    // subscripts go on to slice_sequence_column as they are.
    if (const auto* sequence = dynamic_cast<const impl::sequence_column*>(owned.get())) {
        return slice_sequence_column(*sequence, subscripts);
    }
    const icm::shape sample_shape = owned->type().element_type().shape();
    // A dynamic shape offers no rank to compare with, so 255 serves as the limit on the number of
    // subscripts.
    const std::size_t rank = sample_shape.is_dynamic() ? 255 : sample_shape.size();
    if (subscripts.size() > rank) {
        throw invalid_operation(fmt::format("Column \"{}\" can't be indexed by {} dimensional index, because it has {} "
                                            "dimension{}.",
                                            owned->name(), subscripts.size(), rank, rank == 1 ? "" : "s"));
    }
    const icm::shape min_shape = owned->min_shape();
    // With a dynamic shape the list may be longer than the minimum shape; the surplus subscripts
    // then have no extent to change in the bounds, but still apply to the samples.
    const std::size_t dims = std::min(subscripts.size(), min_shape.size());
    // Both bounds are computed before `owned` is moved into the constructor call. Arguments are
    // evaluated in no fixed order, so reading `owned` inside that call could meet a pointer
    // already moved from.
    auto low = subscripted_shape(min_shape, subscripts, dims);
    auto high = subscripted_shape(owned->max_shape(), subscripts, dims);
    return std::make_shared<sliced_column>(std::move(owned), subscripts, std::move(low), std::move(high));
}

sliced_column::sliced_column(std::shared_ptr<heimdall::column_view> source, nd::dimension_selectors subscripts,
                             icm::shape min_shape, icm::shape max_shape)
    : chained_column_view(std::move(source))
    , subscripts_(std::move(subscripts))
    , max_shape_(std::move(max_shape))
    , min_shape_(std::move(min_shape))
{
}

async::promise<nd::array> sliced_column::request_bytes(std::int64_t, storage::fetch_options)
{
    throw invalid_operation("Can't fetch bytes of the sliced column.");
}

async::promise<nd::array> sliced_column::request_range_bytes(std::int64_t, std::int64_t, storage::fetch_options)
{
    throw invalid_operation("Can't fetch bytes of the sliced column.");
}

async::promise<nd::array> sliced_column::request_sample(std::int64_t row, storage::fetch_options options)
{
    // The continuation holds its own copy of the subscripts and not `this`, so it stays valid if
    // the column is destroyed before the read completes.
    return sample_of(*source_, row, options)
        .then([subscripts = subscripts_](nd::array sample) { return apply(std::move(sample), subscripts); }, here());
}

async::promise<nd::array> sliced_column::request_sample(std::int64_t row, std::span<const std::int64_t> indices,
                                                        storage::fetch_options options)
{
    if (indices.empty()) {
        return request_sample(row, options);
    }
    nd::dimension_selectors more;
    for (const std::int64_t index : indices) {
        more.emplace_back(nd::slice_spec::single_index(index));
    }
    // Two passes, because the indices count within the subscripted sample and not within the
    // source's: with the subscript 2:5, index 1 picks the source's element 3.
    return sample_of(*source_, row, options)
        .then([subscripts = subscripts_,
               more = std::move(more)](nd::array sample) { return apply(apply(std::move(sample), subscripts), more); },
              here());
}

async::promise<nd::array> sliced_column::request_range(std::int64_t start, std::int64_t end,
                                                       storage::fetch_options options,
                                                       std::shared_ptr<nd::array_allocator>)
{
    return range_of(*source_, start, end, options)
        .then([subscripts =
                   batch_subscripts(subscripts_)](nd::array batch) { return apply(std::move(batch), subscripts); },
              here());
}

async::promise<nd::array> sliced_column::request_sample_shape(std::int64_t row, storage::fetch_options options)
{
    // The bounds do not tell the extents of one particular row, so the sample is fetched and
    // subscripted just to be measured.
    return sample_of(*source_, row, options)
        .then(
            [subscripts = subscripts_](nd::array sample) { return shape_array(apply(std::move(sample), subscripts)); },
            here());
}

async::promise<nd::array> sliced_column::request_range_shape(std::int64_t start, std::int64_t end,
                                                             storage::fetch_options options)
{
    return range_of(*source_, start, end, options)
        .then(
            [subscripts = subscripts_](nd::array batch) {
                // Iterating over the batch already removes the row axis, so each row takes the
                // column's own subscripts and not the batch form. Each row keeps a separate shape
                // array, which lets rows differ in shape.
                icm::vector<nd::array> shapes;
                shapes.reserve(batch.size());
                for (nd::array row : batch) {
                    shapes.push_back(shape_array(apply(std::move(row), subscripts)));
                }
                return nd::impl::make_dynamic_array(std::move(shapes));
            },
            here());
}

} // namespace heimdall_common
