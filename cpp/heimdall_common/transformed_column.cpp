/*
 * Computes virtual columns by running a functor over batches of rows. The nullary column has no
 * source: it makes an array that matters only for its length and evaluates at once. The unary
 * column reads rows from its source and evaluates them in a continuation on the main queue. Both
 * end in `run`, which wraps the rows in a one-column batch and records where they start. For
 * ordering, the unary column puts its functor's expression into the top-k request and lets the
 * source's index answer it.
 */
#include "heimdall_common/transformed_column.hpp"

#include <algorithm>
#include <utility>

#include "heimdall/exceptions.hpp"
#include "heimdall_common/exceptions.hpp"
#include "heimdall_common/row_rules.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/vector_array.hpp"

namespace heimdall_common {

// A value of shape [4, 3] gives the two numbers 4 and 3; a scalar, having no extents, gives an
// empty array.
nd::array shape_of_value(const nd::array& value)
{
    const icm::shape s = value.shape();
    return nd::impl::make_vector_array(icm::vector<std::int64_t>(s.begin(), s.end()));
}

nd::array shapes_of_rows(const nd::array& rows)
{
    // Rows of one rank, the usual case, make one n x rank block of numbers.
    const std::uint64_t n = rows.size();
    // Extents are appended row after row, so row i of the block holds the shape of row i: shapes
    // [2, 3] and [4, 5] give 2, 3, 4, 5, read as a 2 x 2 block.
    icm::vector<std::int64_t> flat;
    // -1 means no row has been seen, so the first row cannot count as a mismatch.
    std::int64_t rank = -1;
    for (std::uint64_t i = 0; i < n; ++i) {
        const icm::shape s = rows[i].shape();
        // A block needs equal ranks. At the first row that differs, say [4] after [2, 3], the
        // numbers gathered so far are abandoned and all rows are done again from row 0, each as an
        // array of its own.
        if (rank >= 0 && static_cast<std::int64_t>(s.ndim()) != rank) {
            icm::vector<nd::array> shapes;
            shapes.reserve(n);
            for (std::uint64_t k = 0; k < n; ++k) {
                shapes.push_back(shape_of_value(rows[k]));
            }
            return nd::impl::make_dynamic_array(std::move(shapes));
        }
        rank = static_cast<std::int64_t>(s.ndim());
        flat.insert(flat.end(), s.begin(), s.end());
    }
    // With no rows the rank is still -1; raising it to 0 gives a 0 x 0 block, which agrees with
    // the empty `flat`.
    icm::shape block{static_cast<std::int64_t>(n), std::max<std::int64_t>(rank, 0)};
    return nd::impl::make_vector_array_with_shape(std::move(flat), std::move(block));
}

namespace {

// The functor over a batch of one column whose row 0 is row `start`.
nd::array run(const range_functor& functor, const query_core::data_map& data, std::string name, nd::array rows,
              std::int64_t start)
{
    morvenic_core::batch batch;
    // Taken before `rows` is moved into the batch on the next line.
    const auto count = static_cast<std::int64_t>(rows.size());
    batch.columns.push_back(morvenic_core::batch_column{std::move(name), std::move(rows)});
    // The offset is the position in the whole column, while the sample range counts from 0 within
    // the batch: rows [10, 14) run with offset 10 and the slice 0 to 4. Leaving it at 0 would make
    // each batch look like the column's beginning.
    batch.offset = start;
    return functor(morvenic_core::sample_range::slice(batch, 0, count), data, 0);
}

// Stands in for an evaluation over no rows, so the functor is not called with an empty batch; the
// dtype still comes from the functor's declared type.
nd::array empty_result(const range_functor& functor)
{
    return nd::make_empty_array(functor.type.dtype(), icm::shape{0});
}

// Being noreturn, it lets methods that return a promise end with this call and no return
// statement.
[[noreturn]] void refuse_virtual_bytes()
{
    throw heimdall::invalid_operation("Can't fetch bytes of the virtual column.");
}

} // namespace

nullary_transformed_column::nullary_transformed_column(range_functor functor, query_core::data_map data,
                                                       std::string name, std::int64_t length, icm::shape min_shape,
                                                       icm::shape max_shape)
    : data_(std::move(data))
    , functor_(std::move(functor))
    , name_(std::move(name))
    , min_shape_(std::move(min_shape))
    , max_shape_(std::move(max_shape))
    , length_(length)
{
}

morvenic_core::type nullary_transformed_column::type() const
{
    // Taken from the functor's declared type, so asking for it evaluates nothing.
    return morvenic_core::type::make_generic(functor_.type);
}

nd::dict nullary_transformed_column::metadata() const
{
    return nd::dict(nd::dict::byte_ordered_map{});
}

std::int64_t nullary_transformed_column::sequence_length(std::int64_t) const
{
    throw exception("Virtual columns are not sequences.");
}

std::shared_ptr<heimdall::links_info_holder> nullary_transformed_column::links_info()
{
    throw exception("Links info is not available for virtual columns.");
}

async::promise<nd::array> nullary_transformed_column::request_shapes(storage::fetch_options options)
{
    return request_range_shape(0, size(), options);
}

async::promise<nd::array> nullary_transformed_column::request_all_bytes(storage::fetch_options)
{
    refuse_virtual_bytes();
}

async::promise<nd::array> nullary_transformed_column::request_bytes(std::int64_t, storage::fetch_options)
{
    refuse_virtual_bytes();
}

async::promise<nd::array> nullary_transformed_column::request_range_bytes(std::int64_t, std::int64_t,
                                                                          storage::fetch_options)
{
    refuse_virtual_bytes();
}

std::int64_t nullary_transformed_column::max_chunk_size() const
{
    throw heimdall::invalid_operation("Virtual column is not chunked.");
}

std::vector<std::int64_t> nullary_transformed_column::chunk_boundaries() const
{
    throw heimdall::invalid_operation("Virtual column is not chunked.");
}

// Expects an interval already normalised against the length; request_range deals with the empty
// one before calling.
nd::array nullary_transformed_column::evaluate(std::int64_t start, std::int64_t end) const
{
    // The only column conveys the row count.
    return run(functor_, data_, std::string(), nd::make_empty_array(nd::dtype::int64, icm::shape{end - start}), start);
}

async::promise<nd::array> nullary_transformed_column::request_sample(std::int64_t row, storage::fetch_options)
{
    const std::int64_t r = normalize_row(row, length_);
    // One row is evaluated as a batch of one, and [0] then removes the batch axis: row 7 runs as
    // [7, 8) with offset 7.
    return fulfilled(evaluate(r, r + 1)[0]);
}

async::promise<nd::array> nullary_transformed_column::request_range(std::int64_t start, std::int64_t end,
                                                                    storage::fetch_options,
                                                                    std::shared_ptr<nd::array_allocator>)
{
    const auto rows = normalize_interval(start, end, length_);
    if (rows.start == rows.end) {
        return fulfilled(empty_result(functor_));
    }
    return fulfilled(evaluate(rows.start, rows.end));
}

async::promise<nd::array> nullary_transformed_column::request_sample_shape(std::int64_t row,
                                                                           storage::fetch_options options)
{
    return request_sample(row, options);
}

async::promise<nd::array> nullary_transformed_column::request_range_shape(std::int64_t start, std::int64_t end,
                                                                          storage::fetch_options options)
{
    return request_range(start, end, options, nullptr);
}

unary_transformed_column::unary_transformed_column(range_functor functor, query_core::data_map data, std::string name,
                                                   std::shared_ptr<heimdall::column_view> source)
    : whole_row_reads(std::move(source))
    , data_(std::move(data))
    , functor_(std::move(functor))
    , name_(std::move(name))
{
}

morvenic_core::type unary_transformed_column::type() const
{
    return morvenic_core::type::make_generic(functor_.type);
}

std::shared_ptr<heimdall::links_info_holder> unary_transformed_column::links_info()
{
    throw exception("Links info is not available for virtual columns.");
}

async::promise<nd::array> unary_transformed_column::request_shapes(storage::fetch_options options)
{
    return request_range_shape(0, size(), options);
}

bool unary_transformed_column::is_chunked() const
{
    // Bytes are offered only if the functor has its column_flag set and the source is chunked
    // itself. refuse_bytes relies on this same test, so what the column announces and what the
    // byte requests do cannot drift apart.
    return functor_.column_flag && source_->is_chunked();
}

void unary_transformed_column::refuse_bytes() const
{
    if (!is_chunked()) {
        refuse_virtual_bytes();
    }
}

async::promise<nd::array> unary_transformed_column::request_all_bytes(storage::fetch_options options)
{
    // Going through the range request brings its refusal along, so no test is needed here.
    return request_range_bytes(0, size(), options);
}

async::promise<nd::array> unary_transformed_column::request_bytes(std::int64_t row, storage::fetch_options options)
{
    // Runs before the source is touched, and throws from the call itself instead of through the
    // promise.
    refuse_bytes();
    // The functor is not run: these are the source's bytes, passed on as they come.
    return bytes_of(*source_, row, options);
}

async::promise<nd::array> unary_transformed_column::request_range_bytes(std::int64_t start, std::int64_t end,
                                                                        storage::fetch_options options)
{
    refuse_bytes();
    return bytes_range_of(*source_, start, end, options);
}

// `start` is the normalised position of the first row and becomes the batch offset. `one_row` says
// that the promise yields a bare sample and not a batch, which cannot be told from the array
// itself.
async::promise<nd::array> unary_transformed_column::evaluated(async::promise<nd::array> rows, std::int64_t start,
                                                              bool one_row)
{
    // The continuation keeps the column (its functor, data and source name)
    // alive; it runs on the main queue, never on the thread that fulfilled
    // the source's read. A cancelled read drops it without running.
    auto self = std::static_pointer_cast<const unary_transformed_column>(shared_from_this());
    return std::move(rows).then(
        [self = std::move(self), start, one_row](nd::array fetched) {
            const auto& name = self->source_->name();
            // A bare sample has no row axis, and `run` takes the array's size as the number of
            // rows, so a sample of shape [5] would pass for five rows. It is therefore wrapped
            // into a batch of one, and [0] unwraps the result.
            if (one_row) {
                nd::array batch = nd::impl::make_dynamic_array(icm::vector<nd::array>{std::move(fetched)});
                return run(self->functor_, self->data_, name, std::move(batch), start)[0];
            }
            return run(self->functor_, self->data_, name, std::move(fetched), start);
        },
        async::targets::main_queue());
}

async::promise<nd::array> unary_transformed_column::request_sample(std::int64_t row, storage::fetch_options options)
{
    // The same normalised row goes to the read and to the offset; if they differed, the functor
    // would be told a position that does not belong to the data.
    const std::int64_t r = normalize_row(row, size());
    return evaluated(source_->request_sample(r, options), r, true);
}

async::promise<nd::array> unary_transformed_column::request_range(std::int64_t start, std::int64_t end,
                                                                  storage::fetch_options options,
                                                                  std::shared_ptr<nd::array_allocator>)
{
    const auto rows = normalize_interval(start, end, size());
    // An empty interval is answered without reading the source or waiting for the main queue.
    if (rows.start == rows.end) {
        return fulfilled(empty_result(functor_));
    }
    // The caller's allocator is not passed on, since what the source returns is the functor's
    // input and not the result.
    return evaluated(source_->request_range(rows.start, rows.end, options, nullptr), rows.start, false);
}

async::promise<nd::array> unary_transformed_column::request_sample_shape(std::int64_t row,
                                                                         storage::fetch_options options)
{
    return request_sample(row, options);
}

async::promise<nd::array> unary_transformed_column::request_range_shape(std::int64_t start, std::int64_t end,
                                                                        storage::fetch_options options)
{
    return request_range(start, end, options, nullptr);
}

bool unary_transformed_column::can_order_by(const query_core::top_k_request& request) const
{
    // The request's order is replaced as a whole below, so it may be nothing more than a plain
    // column expression; anything built around the column would be lost. Requests with a filter
    // are turned down as well.
    if (!request.filter.empty() || !request.order.holds<query_core::column_expr>()) {
        return false;
    }
    const auto holder = source_->index_holder();
    if (!holder) {
        return false;
    }
    // Works on a copy, leaving the caller's request as it was. The index belongs to the source, so
    // it is asked about the functor's expression and not about this column.
    auto own = request;
    own.order = functor_.expression;
    return holder->can_order_by(own);
}

async::promise<icm::vector<query_core::query_result>>
unary_transformed_column::top_k(const query_core::top_k_request& request, const query_core::bound_values& values,
                                std::shared_ptr<const icm::roaring> allowed_rows)
{
    // A missing index throws here, where can_order_by just answers false. The filter and order
    // tests are not repeated, so can_order_by must have accepted the request first.
    const auto holder = source_->index_holder();
    if (!holder) {
        throw heimdall::invalid_operation("The column has no index.");
    }
    auto own = request;
    own.order = functor_.expression;
    auto completed = values;
    // The functor's data has to accompany its expression to the index. try_emplace only fills
    // gaps: if the request already binds a reference, its value stays.
    for (const auto& [reference, value] : data_) {
        completed.try_emplace(reference, value);
    }
    // Allowed rows and results pass through unmapped, because row i of this column is computed
    // from row i of the source.
    return holder->top_k(own, completed, std::move(allowed_rows));
}

} // namespace heimdall_common
