/*
 * Presents consecutive runs of a source column's rows as one row per run, given a length for each
 * run. The factories build either a spatial column, whose type gains a dimension, or a sequence
 * column, whose type wraps the source's; both rely on a base constructor that derives offsets and
 * shape bounds once from the lengths. Slicing a sequence column uses those lengths and offsets to
 * find source rows, filters the source, applies the remaining subscripts and regroups when needed.
 */
#include "heimdall_common/group_column.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "heimdall_common/filtered_column.hpp"
#include "heimdall_common/row_rules.hpp"
#include "heimdall_common/sliced_column.hpp"
#include "icm/vector.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/eval.hpp"

namespace heimdall_common {

namespace {

// Prepends one extent, so 3 with (4, 5) gives (3, 4, 5), and a rest without dimensions gives (3).
icm::shape with_leading(std::int64_t first, const icm::shape& rest)
{
    std::vector<std::int64_t> extents;
    extents.reserve(rest.size() + 1);
    extents.push_back(first);
    for (std::size_t d = 0; d < rest.size(); ++d) {
        extents.push_back(rest[d]);
    }
    return icm::shape(std::span<const std::int64_t>(extents));
}

} // namespace

std::shared_ptr<heimdall::column_view> make_spatial_column(const std::shared_ptr<heimdall::column_view>& column,
                                                           std::vector<std::int64_t> lengths)
{
    // shared_from_this needs a column already owned by a shared_ptr; the group column then shares
    // that ownership and keeps its source alive.
    return std::make_shared<impl::spatial_column>(column->shared_from_this(), std::move(lengths));
}

std::shared_ptr<heimdall::column_view> make_sequence_column(const std::shared_ptr<heimdall::column_view>& column,
                                                            std::vector<std::int64_t> lengths)
{
    return std::make_shared<impl::sequence_column>(column->shared_from_this(), std::move(lengths));
}

std::shared_ptr<heimdall::column_view> make_spatial_column(const std::shared_ptr<heimdall::column_view>& column,
                                                           std::vector<std::int64_t> lengths, nd::array run_values)
{
    return std::make_shared<impl::spatial_column>(column->shared_from_this(), std::move(lengths),
                                                  std::move(run_values));
}

std::shared_ptr<heimdall::column_view> make_sequence_column(const std::shared_ptr<heimdall::column_view>& column,
                                                            std::vector<std::int64_t> lengths, nd::array run_values)
{
    return std::make_shared<impl::sequence_column>(column->shared_from_this(), std::move(lengths),
                                                   std::move(run_values));
}

namespace impl {

group_column::group_column(std::shared_ptr<heimdall::column_view> source, std::vector<std::int64_t> lengths)
    : group_column(std::move(source), std::move(lengths), nd::array())
{
}

group_column::group_column(std::shared_ptr<heimdall::column_view> source, std::vector<std::int64_t> lengths,
                           nd::array run_values)
    : chained_column_view(std::move(source))
    , lengths_(std::make_shared<const std::vector<std::int64_t>>(std::move(lengths)))
{
    // Values of another count or form are not used: the source answers.
    if (!run_values.is_null() && run_values.dtype() == nd::dtype::str && run_values.ndim() == 1 &&
        run_values.shape()[0] == static_cast<std::int64_t>(this->lengths().size())) {
        run_values_ = std::move(run_values);
    } else if (!run_values.is_null() && !run_values.is_dynamic() && run_values.ndim() == 1 &&
               nd::is_numeric(run_values.dtype()) && run_values.dtype() != nd::dtype::int128 &&
               run_values.shape()[0] == static_cast<std::int64_t>(this->lengths().size())) {
        run_values_ = nd::eval(run_values);
        // Evaluated values are kept only as one contiguous block of the expected size: 3 groups of
        // a 4-byte dtype need exactly 12 bytes. Otherwise run_values_ goes back to a null array.
        if (!run_values_.is_contiguous() ||
            run_values_.data().size() != this->lengths().size() * nd::dtype_size(run_values_.dtype())) {
            run_values_ = nd::array();
        }
    }
    // The lengths parameter was moved from in the initializer list and hides the accessor of that
    // name, so this->lengths() is needed to read the stored vector.
    offsets_.reserve(this->lengths().size());
    std::int64_t sum = 0;
    std::int64_t largest = 0;
    std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
    for (const std::int64_t length : this->lengths()) {
        // The sum is stored before adding, so each offset is the run's first source row: lengths
        // 2, 0, 3 give offsets 0, 2, 2, with largest 3 and smallest 0.
        offsets_.push_back(sum);
        sum += length;
        largest = std::max(largest, length);
        smallest = std::min(smallest, length);
    }
    max_shape_ = with_leading(largest, source_->max_shape());
    min_shape_ = with_leading(smallest, source_->min_shape());
}

std::int64_t group_column::sequence_length(std::int64_t row) const
{
    // Normalizing comes before the cast, since a negative row cast to size_t would become a huge
    // index.
    return lengths()[static_cast<std::size_t>(normalize_row(row, size()))];
}

morvenic_core::type spatial_column::type() const
{
    const nd::type element = source()->type().element_type();
    const icm::shape& shape = element.shape();
    // A known rank of 254 still becomes 255; a rank of 255 or more, or a dynamic shape, yields a
    // dynamic shape.
    if (shape.is_dynamic() || shape.size() >= 255) {
        return morvenic_core::type::make_generic(nd::type(element.scalar(), icm::shape::dynamic()));
    }
    return morvenic_core::type::make_generic(nd::type(element.scalar(), shape.size() + 1));
}

morvenic_core::type sequence_column::type() const
{
    return morvenic_core::type::make_sequence(source()->type());
}

} // namespace impl

std::shared_ptr<heimdall::column_view> slice_sequence_column(const impl::sequence_column& column,
                                                             const nd::dimension_selectors& subscripts)
{
    using mapping = icm::index_mapping_t<long>;
    // Reading the front needs at least one subscript; it selects elements within each sequence,
    // not sequences.
    const auto& first = subscripts.front();
    const bool single =
        std::holds_alternative<nd::slice_spec>(first) && std::get<nd::slice_spec>(first).is_single_index();
    const auto& lengths = column.lengths();
    const auto& offsets = column.offsets();
    icm::vector<long> rows;
    std::vector<std::int64_t> picked_lengths;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const mapping picked = nd::impl::to_index_mapping(first, lengths[i]);
        // With lengths 2, 3 and single index 1, the source rows are 0 + 1 and 2 + 1, so 1 and 3.
        for (const long j : picked) {
            // An element outside its sequence would read a neighbour's row.
            rows.push_back(offsets[i] + normalize_row(j, lengths[i]));
        }
        // A single index removes the sequence level, so no lengths are recorded; a slice records
        // even zero picks, which keeps that sequence as an empty row.
        if (!single) {
            picked_lengths.push_back(static_cast<std::int64_t>(picked.size()));
        }
    }
    auto inner = make_filtered_column(column.source(), rows.empty() ? mapping() : mapping::list(std::move(rows)));
    nd::dimension_selectors rest(subscripts.begin() + 1, subscripts.end());
    auto sliced = make_sliced_column(inner, rest);
    if (!picked_lengths.empty()) {
        return make_sequence_column(sliced, std::move(picked_lengths));
    }
    return sliced;
}

} // namespace heimdall_common
