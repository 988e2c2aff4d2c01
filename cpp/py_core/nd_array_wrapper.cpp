/*
 * Lets Python index and describe a native array without converting the whole of it. An index is
 * first resolved to a row selection against the present row count; the subscript then picks the
 * rows, either on the calling thread or in a queued task whose result becomes a Python object
 * later. The shape tuple and the printed text both start from the reported extents, where -1 marks
 * a dimension without one common extent.
 */
#include "py_core/nd_array_wrapper.hpp"

#include <pybind11/numpy.h>

#include "async/post_to_main_queue.hpp"
#include "base/trace_context.hpp"
#include "nd/kinds/subscript.hpp"
#include "py_core/array_to_object.hpp"
#include "py_core/future.hpp"
#include "py_core/future_core_impl.hpp"
#include "py_core/impl/numpy_view.hpp"
#include "py_core/impl/shape_range.hpp"
#include "py_core/numpy_arrays.hpp"

namespace py = pybind11;

namespace py_core {

namespace {

icm::index_mapping_t<long> slice_selection(const py::slice& slice, std::uint64_t rows)
{
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    Py_ssize_t step = 0;
    if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) {
        throw py::error_already_set();
    }
    // Clips the bounds to the rows there are: `[-3:]` over 10 rows gives start 7, stop 10, step 1.
    // For `[::-1]` over 5 rows it gives start 4, stop -1, step -1, where the -1 means "before the
    // first row" and must not be read as the last row.
    PySlice_AdjustIndices(static_cast<Py_ssize_t>(rows), &start, &stop, step);
    return icm::index_mapping_t<long>::slice(start, stop, step);
}

icm::index_mapping_t<long> list_selection(const py::sequence& items)
{
    if (py::len(items) == 0) {
        return {};
    }
    icm::index_mapping_t<long>::list_type indices;
    indices.reserve(py::len(items));
    for (const auto item : items) {
        // An item that does not convert to a 64-bit integer throws here. The range is not checked
        // against the row count at this point.
        indices.push_back(item.cast<std::int64_t>());
    }
    return icm::index_mapping_t<long>::list(std::move(indices));
}

std::string shape_text(const nd::array& a)
{
    // The null test comes first, so a null array skips this branch and prints as "()". A dynamic
    // shape is not spelled out here, although `shape()` does report its extents one by one.
    if (!a.is_null() && a.shape().is_dynamic()) {
        return "(unknown)";
    }
    const auto extents = impl::reported_extents(a);
    std::string text = "(";
    for (std::size_t i = 0; i < extents.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += extents[i] == -1 ? std::string("None") : std::to_string(extents[i]);
    }
    return text + ")";
}

} // namespace

icm::index_mapping_t<long> index_to_selection(const array_index& index, std::uint64_t rows)
{
    return std::visit(
        [rows](const auto& value) -> icm::index_mapping_t<long> {
            using value_type = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<value_type, std::int64_t>) {
                return icm::index_mapping_t<long>::single_index(value);
            } else if constexpr (std::is_same_v<value_type, py::slice>) {
                return slice_selection(value, rows);
            } else {
                // Lists and tuples both land here, as each converts to a sequence.
                return list_selection(value);
            }
        },
        index);
}

std::uint64_t nd_array_wrapper::rows() const
{
    if (array_.is_null()) {
        return 0;
    }
    const auto shape = array_.shape();
    // With 0 rows, as for an array without dimensions, every slice adjusts to an empty range.
    return shape.empty() ? 0 : static_cast<std::uint64_t>(shape[0]);
}

py::object nd_array_wrapper::get_item(const array_index& index) const
{
    const auto selection = index_to_selection(index, rows());
    return array_to_object(nd::subscript(array_, selection));
}

std::shared_ptr<typed_future_wrapper> nd_array_wrapper::get_async(const array_index& index)
{
    // Resolved before posting because the index holds Python objects, which the task must not
    // touch; a bad index therefore throws to the caller and not through the future.
    auto selection = index_to_selection(index, rows());
    // Keeps the wrapper and its array alive for the task even if Python drops its last reference
    // meanwhile.
    auto self = shared_from_this();
    // Only native work runs on the main-queue thread here: the subscript
    // reads the shared array and never touches Python, so the task needs no
    // interpreter lock and the caller keeps its own (posting does not wait).
    auto body = [self, selection = std::move(selection), trace = base::capture_trace_context()]() {
        auto scope = base::activate_trace_context(trace);
        return nd::subscript(self->array_, selection);
    };
    // The conversion makes Python objects, so it is handed to the future apart from the queued
    // body.
    return make_future<nd::array>(async::post_to_main_queue(std::move(body)),
                                  [self](nd::array&& rows) { return array_to_object(rows); });
}

py::tuple nd_array_wrapper::shape() const
{
    const auto extents = impl::reported_extents(array_);
    py::tuple result(extents.size());
    for (std::size_t i = 0; i < extents.size(); ++i) {
        result[i] = extents[i] == -1 ? py::object(py::none()) : py::object(py::int_(extents[i]));
    }
    return result;
}

py::object nd_array_wrapper::dtype() const
{
    // numpy has no 128-bit integer type, so this one is answered before the general mapping.
    if (array_.dtype() == nd::dtype::int128) {
        return impl::numpy_element_type(nd::dtype::int128);
    }
    return dtype_to_numpy(array_.dtype());
}

std::string nd_array_wrapper::text() const
{
    return "Array: shape=" + shape_text(array_) + ", dtype=" + std::string(nd::dtype_name(array_.dtype()));
}

} // namespace py_core
