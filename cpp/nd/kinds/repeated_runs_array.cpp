/*
 * Makes rows on demand from one value and one length per run. Both factories check the values
 * against the lengths and the run numbers against the list, then bind moves the finished object
 * into a shared holder. Reads pass through checked, which turns a row number into a run number;
 * nothing after that tests the run again, so the reads rely on what the factories established.
 */
#include "nd/kinds/repeated_runs_array.hpp"

#include <algorithm>
#include <utility>

#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/repeated_array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/exceptions.hpp"

namespace nd::impl {

namespace {

// Whether `values` holds one value per run in a form the rows are made
// from: dense fixed-width numbers, or one-dimensional texts.
bool holds_one_value_per_run(const nd::array& values, std::size_t runs)
{
    if (values.is_null() || values.ndim() != 1) {
        return false;
    }
    const icm::shape shape = values.shape();
    if (shape.size() != 1 || shape[0] != static_cast<std::int64_t>(runs)) {
        return false;
    }
    // Texts need no byte count check, because subscript takes them by index and not by slicing
    // data().
    if (values.dtype() == nd::dtype::str) {
        return true;
    }
    // subscript slices data() at r * width, so the bytes must be exactly one element per run: 3
    // runs of an 8-byte dtype need 24.
    return nd::is_numeric(values.dtype()) && !values.is_dynamic() && values.is_contiguous() &&
           values.data().size() == runs * nd::dtype_size(values.dtype());
}

nd::array bind(repeated_runs_array&& runs)
{
    // Each row is a repeated value of no dimensions: two dimensions above it.
    const nd::dtype d = runs.values().dtype();
    return nd::array::make_holder<repeated_runs_array>(outer_ndim(outer_ndim(0)), d, nd::array::flag_dynamic_shape,
                                                       std::move(runs));
}

} // namespace

repeated_runs_array::repeated_runs_array(nd::array values, std::shared_ptr<const lengths_type> lengths,
                                         std::size_t first, std::size_t count)
    : values_(std::move(values))
    , lengths_(std::move(lengths))
    , first_(first)
    , count_(count)
    , shape_{static_cast<std::int64_t>(count)}
{
}

// runs must not be null. Members initialise in declaration order, so count_ reads runs_ after it
// is set, and shape_ reads count_.
repeated_runs_array::repeated_runs_array(nd::array values, std::shared_ptr<const lengths_type> lengths,
                                         std::shared_ptr<const runs_type> runs)
    : values_(std::move(values))
    , lengths_(std::move(lengths))
    , runs_(std::move(runs))
    , count_(runs_->size())
    , shape_{static_cast<std::int64_t>(count_)}
{
}

std::size_t repeated_runs_array::checked(std::uint64_t i) const
{
    // The bound is the row count, not the number of runs: with first 2 and count 3, row 2 is run 4
    // and row 3 throws.
    if (i >= count_) {
        throw nd::index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(count_));
    }
    return run(static_cast<std::size_t>(i));
}

template <typename U>
U repeated_runs_array::raw(std::uint64_t i) const
{
    return values_.value<U>(checked(i));
}
ND_RAW_READS(repeated_runs_array);

nd::array repeated_runs_array::subscript(std::uint64_t i) const
{
    const std::size_t r = checked(i);
    // A negative length becomes an empty row; cast unclamped, it would turn into a huge count.
    const auto length = static_cast<std::size_t>(std::max<std::int64_t>((*lengths_)[r], 0));
    const nd::dtype d = values_.dtype();
    if (d == nd::dtype::str) {
        return make_dynamic_repeated_array(values_[r], length);
    }
    // Numbers are stored inline, one scalar per row made.
    const std::size_t width = nd::dtype_size(d);
    return make_dynamic_repeated_array(nd::array::inline_value(d, values_.data().subspan(r * width, width)), length);
}

nd::array make_repeated_runs_array(nd::array values, std::shared_ptr<const std::vector<std::int64_t>> lengths,
                                   std::size_t first, std::size_t count)
{
    // Testing first beforehand keeps the subtraction from wrapping, and first + count could
    // overflow. Of 5 lengths, first 3 takes count 2 but not 3.
    if (!lengths || !holds_one_value_per_run(values, lengths->size()) || first > lengths->size() ||
        count > lengths->size() - first) {
        throw nd::invalid_operation("Runs of repeated values do not match their values.");
    }
    return bind(repeated_runs_array(std::move(values), std::move(lengths), first, count));
}

nd::array make_repeated_runs_array(nd::array values, std::shared_ptr<const std::vector<std::int64_t>> lengths,
                                   std::vector<std::size_t> runs)
{
    if (!lengths || !holds_one_value_per_run(values, lengths->size())) {
        throw nd::invalid_operation("Runs of repeated values do not match their values.");
    }
    // An empty list passes and gives an array of no rows.
    for (const std::size_t run : runs) {
        if (run >= lengths->size()) {
            throw nd::invalid_operation("Runs of repeated values do not match their values.");
        }
    }
    return bind(repeated_runs_array(std::move(values), std::move(lengths),
                                    std::make_shared<const repeated_runs_array::runs_type>(std::move(runs))));
}

} // namespace nd::impl
