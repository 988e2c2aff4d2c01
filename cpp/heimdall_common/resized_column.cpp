/*
 * Presents columns at another row count without copying their data. Each read is normalized
 * against the new length and then split at wrapped_rows(): rows below it are fetched from the
 * source, rows past it are made up as none arrays, and a range across it becomes a shorter fetch
 * whose block is wrapped in a padded_array. The dataset functions at the end apply this to whole
 * views, to one given length, to one marker row past a count, or to the longest column.
 */
#include "heimdall_common/resized_column.hpp"

#include <span>
#include <utility>
#include <vector>

#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/row_rules.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/none_array.hpp"

namespace heimdall_common {

using async::targets::here;

namespace {

std::uint8_t rank_of(const icm::shape& s)
{
    // A dynamic shape has no fixed number of extents to report, so its rank is given as 0.
    return static_cast<std::uint8_t>(s.is_dynamic() ? 0 : s.size());
}

// k placeholder rows of a dtype and row rank: the padding of a block of no
// rows, so that they read as absent like the padding past a fetched block
// (not as zero values).
nd::array empty_rows(std::int64_t k, nd::dtype d, std::uint8_t rank)
{
    // One extent more than the row rank, as the leading one counts rows: rank 3 gives four zeros,
    // and padded_array takes the leading axis off again for each placeholder row.
    const std::vector<std::int64_t> no_rows(static_cast<std::size_t>(rank) + 1, 0);
    return impl::make_padded_array(nd::make_empty_array(d, icm::shape(std::span<const std::int64_t>(no_rows))), k);
}

} // namespace

nd::array resized_column::placeholder() const
{
    // The dtype is this column's and the rank comes from the source's max_shape, so a placeholder
    // still tells what kind of row is absent.
    return nd::impl::make_none_array(rank_of(source_->max_shape()), dtype_of(type()));
}

std::int64_t resized_column::sequence_length(std::int64_t row) const
{
    // The row is read in this column's numbering first, by length_; only then does the comparison
    // with wrapped_rows() tell whether the source has it.
    const std::int64_t r = normalize_row(row, length_);
    return r >= wrapped_rows() ? 0 : source_->sequence_length(r);
}

async::promise<nd::array> resized_column::request_sample(std::int64_t row, storage::fetch_options options)
{
    const std::int64_t r = normalize_row(row, length_);
    // The source is asked only for a row it has, as wrapped_rows() is at most its current size. A
    // placeholder needs no fetch, so its promise is already fulfilled.
    return r < wrapped_rows() ? source_->request_sample(r, options) : fulfilled(placeholder());
}

async::promise<nd::array> resized_column::request_sample(std::int64_t row, std::span<const std::int64_t> indices,
                                                         storage::fetch_options options)
{
    const std::int64_t r = normalize_row(row, length_);
    return r < wrapped_rows() ? source_->request_sample(r, indices, options) : fulfilled(placeholder());
}

async::promise<nd::array> resized_column::request_sample_variant_a(std::int64_t row, bool decode_stored_bytes,
                                                                   storage::fetch_options options)
{
    const std::int64_t r = normalize_row(row, length_);
    return r < wrapped_rows() ? source_->request_sample_variant_a(r, decode_stored_bytes, options)
                              : fulfilled(placeholder());
}

async::promise<nd::array> resized_column::request_sample_variant_b(std::int64_t row, std::int64_t first,
                                                                   std::int64_t second, storage::fetch_options options)
{
    const std::int64_t r = normalize_row(row, length_);
    return r < wrapped_rows() ? source_->request_sample_variant_b(r, first, second, options) : fulfilled(placeholder());
}

async::promise<nd::array> resized_column::request_sample_shape(std::int64_t row, storage::fetch_options options)
{
    const std::int64_t r = normalize_row(row, length_);
    return r < wrapped_rows() ? source_->request_sample_shape(r, options) : fulfilled(placeholder());
}

async::promise<nd::array> resized_column::request_bytes(std::int64_t row, storage::fetch_options options)
{
    const std::int64_t r = normalize_row(row, length_);
    // The bytes of an absent row are a none array of rank 0 and unknown dtype, not the column's
    // own placeholder, whose rank and dtype describe decoded samples.
    return r < wrapped_rows() ? source_->request_bytes(r, options)
                              : fulfilled(nd::impl::make_none_array(0, nd::dtype::unknown));
}

async::promise<nd::array> resized_column::request_range(std::int64_t start, std::int64_t end,
                                                        storage::fetch_options options,
                                                        std::shared_ptr<nd::array_allocator>)
{
    const auto rows = normalize_interval(start, end, length_);
    // Read once, because wrapped_rows() asks the source for its size each time; the tests and the
    // padding below must agree on one value. With length 10 and n 6, rows 7 to 9 are two
    // placeholders, 2 to 5 go straight to the source, and 4 to 9 fetch 4 to 6 and add 3.
    const std::int64_t n = wrapped_rows();
    // An empty range that starts at n also ends here and gives a block of no rows without reaching
    // the source.
    if (rows.start >= n) {
        return fulfilled(empty_rows(rows.end - rows.start, dtype_of(type()), rank_of(source_->max_shape())));
    }
    if (rows.end <= n) {
        return source_->request_range(rows.start, rows.end, options, nullptr);
    }
    // The fetch stops at n, so the source is not asked for rows it lacks; the rest is added when
    // the block arrives. The caller's allocator is not passed on in either fetch.
    return source_->request_range(rows.start, n, options, nullptr)
        .then([padding = rows.end - n](nd::array block) { return impl::make_padded_array(std::move(block), padding); },
              here());
}

async::promise<nd::array> resized_column::request_range_shape(std::int64_t start, std::int64_t end,
                                                              storage::fetch_options options)
{
    // Split at n in the same way as request_range, with the block of shapes padded by the rows
    // past n.
    const auto rows = normalize_interval(start, end, length_);
    const std::int64_t n = wrapped_rows();
    if (rows.start >= n) {
        return fulfilled(nd::make_empty_array(dtype_of(type()), icm::shape{rows.end - rows.start}));
    }
    if (rows.end <= n) {
        return source_->request_range_shape(rows.start, rows.end, options);
    }
    return source_->request_range_shape(rows.start, n, options)
        .then([padding = rows.end - n](nd::array block) { return impl::make_padded_array(std::move(block), padding); },
              here());
}

async::promise<nd::array> resized_column::request_range_bytes(std::int64_t start, std::int64_t end,
                                                              storage::fetch_options options)
{
    const auto rows = normalize_interval(start, end, length_);
    const std::int64_t n = wrapped_rows();
    if (rows.start >= n) {
        // Rank 0 because the bytes of a row form a single value; the dtype is bytes and not the
        // column's.
        return fulfilled(empty_rows(rows.end - rows.start, nd::dtype::bytes, 0));
    }
    if (rows.end <= n) {
        return source_->request_range_bytes(rows.start, rows.end, options);
    }
    return source_->request_range_bytes(rows.start, n, options)
        .then([padding = rows.end - n](nd::array block) { return impl::make_padded_array(std::move(block), padding); },
              here());
}

std::shared_ptr<heimdall::dataset_view> make_resized_dataset(const std::shared_ptr<heimdall::dataset_view>& view,
                                                             std::int64_t length)
{
    auto sources = view->column_views();
    column_list columns;
    columns.reserve(sources.size());
    for (auto& column : sources) {
        // One read of the size decides both whether the column is kept and
        // how many of its rows a resized column shows.
        const std::int64_t n = column->size();
        if (n == length) {
            columns.push_back(std::move(column));
        } else {
            // The constructor caps n at the new length. From 6 rows to 10 it shows 6 and adds 4
            // placeholders; from 10 rows to 4 it shows the first 4 and adds none.
            columns.push_back(std::make_shared<resized_column>(column->shared_from_this(), length, n));
        }
    }
    return std::make_shared<chained_dataset>(view, std::move(columns));
}

std::shared_ptr<heimdall::dataset_view> make_marker_padded_dataset(const std::shared_ptr<heimdall::dataset_view>& view,
                                                                   std::int64_t shown)
{
    auto sources = view->column_views();
    column_list columns;
    columns.reserve(sources.size());
    for (auto& column : sources) {
        // Wrapped even when the column already has the wanted length, since its own last row would
        // otherwise show at the marker's place. With shown 5 the length is 6 and row 5 is the
        // placeholder.
        columns.push_back(std::make_shared<resized_column>(column->shared_from_this(), shown + 1, shown));
    }
    return std::make_shared<chained_dataset>(view, std::move(columns));
}

std::shared_ptr<heimdall::dataset_view> equalize_column_lengths(const std::shared_ptr<heimdall::dataset_view>& view)
{
    const auto columns = view->column_views();
    if (columns.empty()) {
        return view;
    }
    std::int64_t longest = 0;
    for (const auto& column : columns) {
        longest = std::max(longest, column->size());
    }
    // The sizes are read again in there, so a column that has grown since the loop above is cut to
    // longest. Columns already that long are kept, but the view returned is a new one even if all
    // are.
    return make_resized_dataset(view, longest);
}

namespace impl {

// The members are set in the order of their declaration, block_ first. The shape and row count
// read block_ and not the parameter, which has been moved from by then; declaring block_ later
// would break both.
padded_array::padded_array(nd::array block, std::int64_t padding)
    : block_(std::move(block))
    , shape_{static_cast<std::int64_t>(block_.size()) + padding}
    , rows_(block_.size())
{
}

template <typename U>
U padded_array::raw(std::uint64_t k) const
{
    // k counts rows, so a raw read takes the first element of row k.
    return subscript(k).template raw<U>(0);
}
ND_RAW_READS(padded_array);

nd::array padded_array::subscript(std::uint64_t i) const
{
    if (i < rows_) {
        return block_[i];
    }
    // A row has one axis less than its block, so a block of 4 axes gives rows of rank 3. 0 is kept
    // because 0 - 1 would wrap to 255 in this type, and 255 itself passes through unchanged.
    const std::uint8_t rank = block_.ndim() == 0 || block_.ndim() == 255 ? block_.ndim() : block_.ndim() - 1;
    return nd::impl::make_none_array(rank, block_.dtype());
}

nd::array make_padded_array(nd::array block, std::int64_t padding)
{
    // Taken before the block is moved into the holder below, since the order in which call
    // arguments are evaluated is not fixed.
    const auto ndim = block.ndim();
    const auto dtype = block.dtype();
    // A placeholder row is a none array without extents: rows of one shape
    // end at the block, and an array claiming a fixed shape past it would be
    // copied out as dense numbers that are not there.
    const std::uint8_t flags = block.is_dynamic() || padding > 0 ? nd::array::flag_dynamic_shape : 0;
    return nd::array::make_holder<padded_array>(ndim, dtype, flags, std::move(block), padding);
}

} // namespace impl
} // namespace heimdall_common
