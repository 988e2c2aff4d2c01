/*
 * Serves a vector of numbers held in memory as a column, and wraps a list of columns as a dataset
 * view. Requests for a row or an interval first normalise it against the column's size, then
 * answer with a promise that is already fulfilled. Range and byte reads go through `share`, which
 * builds an array over the vector's own memory and passes the owner along, while single samples
 * and shapes are built fresh. The owner points to a const vector, so arrays handed out earlier
 * keep showing the same numbers. The factories move the caller's values into that owner.
 */
#include "heimdall_common/scalar_column.hpp"

#include <utility>

#include "base/read_buffer.hpp"
#include "heimdall_common/exceptions.hpp"
#include "heimdall_common/row_rules.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"

namespace heimdall_common {

namespace impl {

namespace {

// Whatever is not float is labelled int64, so T has to be float or a 64-bit integer, as `long` is
// on LP64 platforms; `share` lays this dtype over the raw memory without converting anything.
template <typename T>
constexpr nd::dtype element_dtype = std::is_same_v<T, float> ? nd::dtype::float32 : nd::dtype::int64;

// The bytes of values [s, e) as an array of `d`, sharing the values' owner.
template <typename T>
nd::array share(const std::shared_ptr<const icm::vector<T>>& owner, std::int64_t s, std::int64_t e, nd::dtype d)
{
    // The offset is added before the cast, so it counts elements and not bytes: for floats, s = 3
    // starts 12 bytes in. Nothing is checked here, so callers pass an interval already normalised
    // to the column.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(owner->data() + s);
    // Length in bytes whatever the dtype: rows [2, 5) of floats give 3 * 4 = 12.
    const auto length = static_cast<std::size_t>(e - s) * sizeof(T);
    // An empty interval gets a null pointer instead of one that may lie past the last element. The
    // owner travels with the buffer because the array may outlive the column.
    return nd::make_buffer_array(base::read_buffer(length == 0 ? nullptr : bytes, length, owner), d);
}

// Rows [s, e) of shape [1] each.
nd::array unit_shapes(std::int64_t count)
{
    // One extent per row, so the number of ones equals the product of the block's extents: count =
    // 3 gives a 3 x 1 block.
    icm::vector<std::int64_t> ones(static_cast<std::size_t>(count), 1);
    return nd::impl::make_vector_array_with_shape(std::move(ones), icm::shape{count, 1});
}

} // namespace

template <typename T>
scalar_column<T>::scalar_column(std::string name, std::shared_ptr<const icm::vector<T>> values) noexcept
    : name_(std::move(name))
    , owner_(std::move(values))
{
}

template <typename T>
morvenic_core::type scalar_column<T>::type() const
{
    // The element shape is empty, a plain scalar, although the shape bounds and the shape requests
    // describe each row as [1].
    return morvenic_core::type::make_generic(nd::type(element_dtype<T>, icm::shape()));
}

template <typename T>
nd::dict scalar_column<T>::metadata() const
{
    return nd::dict(nd::dict::byte_ordered_map{});
}

template <typename T>
std::int64_t scalar_column<T>::sequence_length(std::int64_t) const
{
    throw exception("sequence_length is not applicable to non-sequence column.");
}

template <typename T>
std::shared_ptr<heimdall::links_info_holder> scalar_column<T>::links_info()
{
    throw exception("Links info is not available for scalar column.");
}

template <typename T>
async::promise<nd::array> scalar_column<T>::request_shapes(storage::fetch_options)
{
    return fulfilled(unit_shapes(size()));
}

template <typename T>
async::promise<nd::array> scalar_column<T>::request_all_bytes(storage::fetch_options options)
{
    return request_range_bytes(0, size(), options);
}

template <typename T>
async::promise<nd::array> scalar_column<T>::request_sample(std::int64_t row, storage::fetch_options)
{
    // The row is normalised while still signed; a negative number cast first would become a huge
    // index. The result is built from the one value, not over the shared memory.
    return fulfilled(nd::array((*owner_)[static_cast<std::size_t>(normalize_row(row, size()))]));
}

template <typename T>
async::promise<nd::array> scalar_column<T>::request_range(std::int64_t start, std::int64_t end, storage::fetch_options,
                                                          std::shared_ptr<nd::array_allocator>)
{
    // Only the normalised bounds may reach `share`, which does pointer arithmetic with them
    // unchecked.
    const auto rows = normalize_interval(start, end, size());
    return fulfilled(share(owner_, rows.start, rows.end, element_dtype<T>));
}

template <typename T>
async::promise<nd::array> scalar_column<T>::request_sample_shape(std::int64_t row, storage::fetch_options)
{
    // The normalised row is dropped because the answer, [1], is the same for each row.
    normalize_row(row, size());
    return fulfilled(nd::impl::make_vector_array(icm::vector<std::int64_t>{1}));
}

template <typename T>
async::promise<nd::array> scalar_column<T>::request_range_shape(std::int64_t start, std::int64_t end,
                                                                storage::fetch_options)
{
    const auto rows = normalize_interval(start, end, size());
    return fulfilled(unit_shapes(rows.end - rows.start));
}

template <typename T>
async::promise<nd::array> scalar_column<T>::request_bytes(std::int64_t row, storage::fetch_options)
{
    // One row is the interval [r, r + 1), so the result is sizeof(T) bytes long, 4 for float.
    const std::int64_t r = normalize_row(row, size());
    return fulfilled(share(owner_, r, r + 1, nd::dtype::bytes));
}

template <typename T>
async::promise<nd::array> scalar_column<T>::request_range_bytes(std::int64_t start, std::int64_t end,
                                                                storage::fetch_options)
{
    const auto rows = normalize_interval(start, end, size());
    return fulfilled(share(owner_, rows.start, rows.end, nd::dtype::bytes));
}

// The member templates are defined in this source file, so each T in use needs a line here and its
// extern counterpart in the header; otherwise it fails to link.
template class scalar_column<float>;
template class scalar_column<long>;

} // namespace impl

namespace {

class dataset_with_columns final : public heimdall::dataset_view {
public:
    explicit dataset_with_columns(icm::vector<std::shared_ptr<heimdall::column_view>> columns)
        : columns_(std::move(columns))
    {
    }

    icm::json to_json() const override { return icm::json::object(); }
    std::int32_t columns_count() const override { return static_cast<std::int32_t>(columns_.size()); }
    std::shared_ptr<heimdall::column_view> get_column_view(std::int32_t index) const override
    {
        // The index must lie in [0, columns_count()); it is not tested here, and the cast would
        // turn -1 into a huge position.
        return columns_[static_cast<std::size_t>(index)];
    }

private:
    icm::vector<std::shared_ptr<heimdall::column_view>> columns_;
};

} // namespace

std::shared_ptr<heimdall::column_view> make_scalar_column(std::string name, icm::vector<float> values)
{
    return std::make_shared<impl::scalar_column<float>>(std::move(name),
                                                        std::make_shared<const icm::vector<float>>(std::move(values)));
}

std::shared_ptr<heimdall::column_view> make_scalar_column(std::string name, icm::vector<long> values)
{
    return std::make_shared<impl::scalar_column<long>>(std::move(name),
                                                       std::make_shared<const icm::vector<long>>(std::move(values)));
}

std::shared_ptr<heimdall::dataset_view>
make_dataset_with_columns(const icm::vector<std::shared_ptr<heimdall::column_view>>& columns)
{
    // The list is copied, so later changes to the caller's vector do not reach the view; the
    // columns themselves are shared.
    return std::make_shared<dataset_with_columns>(columns);
}

} // namespace heimdall_common
