/*
 * Supplies two computed columns laid over a source column: one turns each row's JSON information
 * into an array, the other gives each row's shape as numbers. Both share a base that answers with
 * its own htype and refuses chunk and byte requests. The information column reads through a holder
 * fetched once, when the column is made, while the shape column asks its source again at each
 * request. Both are made by the factory functions, which take shared ownership of the source, so
 * it outlives the reads made through them.
 */
#include "sqx/compile/virtual_columns.hpp"

#include "heimdall/exceptions.hpp"
#include "heimdall_common/row_rules.hpp"
#include "heimdall_common/transformed_column.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/json_conversion.hpp"
#include "sqx/compile/exception.hpp"

namespace sqx::impl {

using async::targets::here;

namespace {

// Being noreturn lets callers that must return a value end with this call and no return statement.
[[noreturn]] void not_chunked()
{
    throw heimdall::invalid_operation("The column is not chunked.");
}

// A virtual column's values are computed, never stored: it has no bytes to
// give, whatever its source has.
[[noreturn]] void no_bytes()
{
    throw heimdall::invalid_operation("Can't fetch bytes of the virtual column.");
}

// A JSON null gives the null value (no elements, flagged as null).
nd::array info_array(const icm::const_simd_json& info)
{
    return nd::from_json(info);
}

// The shape [1] written as an array with a single int32 element; both shape requests of the
// information column answer with it.
nd::array one_shape()
{
    return nd::impl::make_vector_array(icm::vector<std::int32_t>{1});
}

} // namespace

std::uint8_t virtual_column::htype() const
{
    // The qualified name makes this a non-virtual call: it runs column_view's own version and
    // passes over any override in the classes between, which could answer for the source instead.
    return heimdall::column_view::htype();
}

bool virtual_column::is_chunked() const
{
    return false;
}
std::int64_t virtual_column::max_chunk_size() const
{
    not_chunked();
}
std::vector<std::int64_t> virtual_column::chunk_boundaries() const
{
    not_chunked();
}

// The exception leaves the call itself rather than failing a returned promise, so a caller that
// handles only the promise's failure does not see it.
async::promise<nd::array> virtual_column::request_bytes(std::int64_t, storage::fetch_options)
{
    no_bytes();
}

async::promise<nd::array> virtual_column::request_range_bytes(std::int64_t, std::int64_t, storage::fetch_options)
{
    no_bytes();
}

// Takes both pointers as they are. The check that there is a holder is in make_sample_info_tensor,
// and the reads below use the holder without testing it again.
sample_info_tensor::sample_info_tensor(std::shared_ptr<heimdall::column_view> source,
                                       std::shared_ptr<heimdall::sample_info_holder> info_holder) noexcept
    : virtual_column(std::move(source))
    , info_holder_(std::move(info_holder))
{
}

morvenic_core::type sample_info_tensor::type() const
{
    return morvenic_core::dict_type{};
}
icm::shape sample_info_tensor::min_shape() const
{
    return icm::shape{1};
}
icm::shape sample_info_tensor::max_shape() const
{
    return icm::shape{1};
}
std::uint8_t sample_info_tensor::htype() const
{
    return static_cast<std::uint8_t>(morvenic_core::htype::json);
}

async::promise<nd::array> sample_info_tensor::request_sample(std::int64_t row, storage::fetch_options options)
{
    // The holder gets the normalised row, whereas request_sample_info further down hands over its
    // row untouched and leaves the range check to the holder.
    const std::int64_t r = heimdall_common::normalize_row(row, size());
    return info_holder_->request_sample_info(r, options)
        .then([](icm::const_simd_json info) { return info_array(info); }, here());
}

// The allocator is left unnamed because it plays no part here: the arrays are built from the JSON
// values.
async::promise<nd::array> sample_info_tensor::request_range(std::int64_t start, std::int64_t end,
                                                            storage::fetch_options options,
                                                            std::shared_ptr<nd::array_allocator>)
{
    const auto rows = heimdall_common::normalize_interval(start, end, size());
    return info_holder_->request_sample_info_range(rows.start, rows.end, options)
        .then(
            [](std::vector<icm::const_simd_json> infos) {
                icm::vector<nd::array> rows;
                rows.reserve(infos.size());
                // Each entry gives exactly one array, a JSON null included, so the positions in
                // the result stay in step with the holder's answer.
                for (const auto& info : infos) {
                    rows.push_back(info_array(info));
                }
                return nd::impl::make_dynamic_array(std::move(rows));
            },
            here());
}

async::promise<nd::array> sample_info_tensor::request_sample_shape(std::int64_t row, storage::fetch_options)
{
    // The result is dropped because the shape is the same for all rows. The call stays so that a
    // row is put through the same check here as in request_sample.
    heimdall_common::normalize_row(row, size());
    return async::make_fulfilled_promise(one_shape());
}

async::promise<nd::array> sample_info_tensor::request_range_shape(std::int64_t start, std::int64_t end,
                                                                  storage::fetch_options)
{
    const auto rows = heimdall_common::normalize_interval(start, end, size());
    icm::vector<nd::array> shapes;
    shapes.reserve(static_cast<std::size_t>(rows.end - rows.start));
    // The shapes are made without asking the holder. A normalised interval from 2 to 5 gives three
    // entries, for rows 2, 3 and 4; an empty one gives an empty array.
    for (std::int64_t row = rows.start; row < rows.end; ++row) {
        shapes.push_back(one_shape());
    }
    return async::make_fulfilled_promise(nd::impl::make_dynamic_array(std::move(shapes)));
}

async::promise<icm::const_simd_json> sample_info_tensor::request_sample_info(std::int64_t row,
                                                                             storage::fetch_options options)
{
    return info_holder_->request_sample_info(row, options);
}

async::promise<std::vector<icm::const_simd_json>>
sample_info_tensor::request_sample_info_range(std::int64_t start, std::int64_t end, storage::fetch_options options)
{
    return info_holder_->request_sample_info_range(start, end, options);
}

async::promise<std::vector<icm::const_simd_json>>
sample_info_tensor::request_all_sample_info(storage::fetch_options options)
{
    return info_holder_->request_all_sample_info(options);
}

std::shared_ptr<heimdall::column_view> make_sample_info_tensor(heimdall::column_view& column)
{
    // Comes before the holder is asked for, so a column not owned by a shared pointer fails here,
    // whether or not it has sample info.
    auto source = column.shared_from_this();
    auto holder = column.sample_info();
    if (holder == nullptr) {
        throw parser_error("Tensor '" + column.name() + "' has no sample info.");
    }
    return std::make_shared<sample_info_tensor>(std::move(source), std::move(holder));
}

morvenic_core::type shape_tensor::type() const
{
    return morvenic_core::type::make_generic(nd::type(nd::scalar_type(nd::dtype::int64), std::size_t{1}));
}

icm::shape shape_tensor::min_shape() const
{
    // A row of this column is a list with one number per dimension of the source row. A source
    // minimum of [10, 20, 3] therefore gives [3].
    return icm::shape{static_cast<std::int64_t>(source()->min_shape().ndim())};
}

icm::shape shape_tensor::max_shape() const
{
    // Taken from the source's maximum shape, so it differs from the minimum when the two source
    // shapes have different numbers of dimensions.
    return icm::shape{static_cast<std::int64_t>(source()->max_shape().ndim())};
}

// The wrapped column answers a shape request with an array that has the
// row's shape; the values here are those shapes as numbers.
async::promise<nd::array> shape_tensor::request_sample(std::int64_t row, storage::fetch_options options)
{
    // The row goes on as given, without normalising it here. A source row of shape [480, 640, 3]
    // reads as the three values 480, 640 and 3.
    return heimdall_common::shape_of(*source(), row, options)
        .then([](nd::array value) { return heimdall_common::shape_of_value(value); }, here());
}

async::promise<nd::array> shape_tensor::request_range(std::int64_t start, std::int64_t end,
                                                      storage::fetch_options options,
                                                      std::shared_ptr<nd::array_allocator>)
{
    return heimdall_common::shapes_of(*source(), start, end, options)
        .then([](nd::array rows) { return heimdall_common::shapes_of_rows(rows); }, here());
}

// A row's value has the row's shape, as every shape answer does.
async::promise<nd::array> shape_tensor::request_sample_shape(std::int64_t row, storage::fetch_options options)
{
    return request_sample(row, options);
}

async::promise<nd::array> shape_tensor::request_range_shape(std::int64_t start, std::int64_t end,
                                                            storage::fetch_options options)
{
    // A null allocator is fine, since request_range above ignores that parameter.
    return request_range(start, end, options, nullptr);
}

std::shared_ptr<heimdall::column_view> make_shape_tensor(heimdall::column_view& column)
{
    return std::make_shared<shape_tensor>(column.shared_from_this());
}

} // namespace sqx::impl
