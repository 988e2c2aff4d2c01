#include "py_core/numpy_allocator.hpp"

#include <algorithm>
#include <vector>

#include "base/read_buffer.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/values/eval.hpp"
#include "py_core/exception.hpp"
#include "py_core/impl/numpy_view.hpp"

namespace py = pybind11;

namespace py_core {

namespace {

bool has_numpy_twin(nd::dtype d) noexcept
{
    return nd::is_numeric(d) && d != nd::dtype::int128;
}

bool same_row_shape(const icm::shape& a, const icm::shape& b) noexcept
{
    return a.size() == b.size() && !a.empty() && std::equal(a.begin() + 1, a.end(), b.begin() + 1);
}

std::uint64_t row_bytes_of(const icm::shape& shape, nd::dtype d) noexcept
{
    std::uint64_t bytes = nd::dtype_size(d);
    for (std::size_t i = 1; i < shape.size(); ++i) {
        bytes *= static_cast<std::uint64_t>(shape[i]);
    }
    return bytes;
}

} // namespace

std::shared_ptr<numpy_allocator> numpy_allocator::make(nd::dtype dtype, const icm::shape& shape)
{
    if (!has_numpy_twin(dtype) || shape.empty() ||
        std::any_of(shape.begin(), shape.end(), [](std::int64_t e) { return e < 0; })) {
        return nullptr;
    }
    // numpy leaves the memory of a new array as the allocator gives it: the
    // reads fill it, nothing zero-fills it first.
    py::array array(impl::numpy_element_type(dtype), std::vector<py::ssize_t>(shape.begin(), shape.end()));
    return std::make_shared<numpy_allocator>(std::move(array), dtype, shape);
}

numpy_allocator::numpy_allocator(py::array array, nd::dtype dtype, icm::shape shape)
    : data_(static_cast<std::uint8_t*>(array.mutable_data()))
    , capacity_(static_cast<std::uint64_t>(array.nbytes()))
    , dtype_(dtype)
    , shape_(std::move(shape))
{
    array_ = share_py_array(std::move(array));
}

nd::destination_block numpy_allocator::allocate(std::uint64_t bytes, nd::dtype dtype, const icm::shape& shape)
{
    const bool rows_of_array = dtype == dtype_ && same_row_shape(shape, shape_) &&
                               static_cast<std::uint64_t>(shape[0]) * row_bytes_of(shape_, dtype_) == bytes;
    {
        std::lock_guard lock(mutex_);
        if (rows_of_array && bytes <= capacity_ - used_) {
            std::uint8_t* place = data_ + used_;
            used_ += bytes;
            return {place, bytes, std::shared_ptr<void>(array_, place)};
        }
        declined_ = true;
    }
    std::shared_ptr<std::uint8_t[]> own(new std::uint8_t[std::max<std::uint64_t>(bytes, 1)]);
    std::uint8_t* place = own.get();
    return {place, bytes, std::move(own)};
}

nd::array numpy_allocator::wrap(nd::destination_block&& block, nd::dtype dtype, const icm::shape& shape)
{
    base::read_buffer bytes(block.data, static_cast<std::size_t>(block.length), std::move(block.owner));
    return nd::adapt_buffer(std::move(bytes), shape, dtype);
}

bool numpy_allocator::accepts_range(const morvenic_core::datafile_reader&, std::int32_t, std::int32_t)
{
    return false;
}

nd::destination_block numpy_allocator::allocate_strings(std::uint64_t, std::uint64_t, std::span<const std::uint32_t>)
{
    return {};
}

nd::array numpy_allocator::wrap_strings(nd::destination_block&&, std::uint64_t, std::span<const std::uint32_t>)
{
    throw py_core::exception("A numpy buffer does not hold strings.");
}

bool numpy_allocator::fits(const nd::array& result) const
{
    if (result.is_null() || result.is_null_value() || result.dtype() != dtype_) {
        return false;
    }
    if (!result.is_dynamic()) {
        return result.shape() == shape_;
    }
    // Rows of one shape still make one dense array, as evaluation finds.
    if (result.size() == 0) {
        return false;
    }
    if ((result.flags() & nd::array::flag_lazy_copy) != 0 && !result.is_lazy()) {
        // Rows that share one fixed shape by their holder's account (it
        // copies them out at once): the first row tells the shape of all.
        const icm::shape row = result[0].shape();
        return shape_.size() == row.size() + 1 && static_cast<std::uint64_t>(shape_[0]) == result.size() &&
               std::equal(row.begin(), row.end(), shape_.begin() + 1);
    }
    // Every row must be present and of the array's row shape: a missing row
    // (an outer join's) has no elements to copy, and the general conversion
    // hands it out as None.
    if (shape_.size() == 0 || static_cast<std::uint64_t>(shape_[0]) != result.size()) {
        return false;
    }
    for (std::uint64_t i = 0; i < result.size(); ++i) {
        const nd::array row = result[i];
        if (row.is_null_value()) {
            return false;
        }
        const icm::shape s = row.shape();
        if (s.size() + 1 != shape_.size() || !std::equal(s.begin(), s.end(), shape_.begin() + 1)) {
            return false;
        }
    }
    return true;
}

numpy_allocator::settled numpy_allocator::settle(const nd::array& result)
{
    if (!fits(result)) {
        return settled::not_fitting;
    }
    {
        std::lock_guard lock(mutex_);
        // The reads take their blocks in row order. When every row was read
        // through this allocator, each block lies where its rows belong;
        // when none was, the array is untouched. Otherwise a block may sit
        // below its place, where copying the rows before it would overwrite
        // it.
        if (declined_ || (used_ != 0 && used_ != capacity_)) {
            return settled::needs_other_array;
        }
    }
    copy_elements(result, buffer());
    return settled::in_array;
}

py::array numpy_allocator::array() const
{
    py::array result = *array_;
    py::detail::array_proxy(result.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return result;
}

void copy_elements(const nd::array& result, std::span<std::uint8_t> destination)
{
    nd::impl::copy_array_data(result, destination.data(), destination.size());
}

} // namespace py_core
