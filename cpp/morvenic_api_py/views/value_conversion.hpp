#pragma once

// Turning read arrays into Python values, and the waits of the view classes.
// Conversions run with the interpreter lock held.
//
// Interpreter lock rule: `wait_released` is called WITH the lock held and
// releases it for the wait only (the read completes on native threads that
// may need the lock to deliver other results); it never waits on the
// main-queue thread.

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/array.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/future.hpp"

namespace morvenic_api_py::views {

using value_converter = std::function<pybind11::object(nd::array&&)>;
using future_ptr = std::shared_ptr<py_core::typed_future_wrapper>;
using future_void_ptr = std::shared_ptr<py_core::future_void_wrapper>;

// The conversion of a column's values: a video column, or a link to video
// through any chain of links, as an unconverted `Array`; any other column by
// py_core::array_to_object.
value_converter conversion_for_type(const morvenic_core::type& column_type);

// The conversion of the values of several rows (a range or a list of rows):
// as `conversion_for_type`, except that a selection of no rows reads as
// numpy would give it, an empty array of the column's dtype shaped (0, the
// fixed extents of a row...), unknown extents 0; columns whose values
// are not numbers (text, dicts, bytes) give an empty list, as their rows
// come as lists.
value_converter rows_conversion_for_type(const morvenic_core::type& column_type);

// The conversion for the column of that exact name in the view's schema;
// heimdall::column_does_not_exist "Column '{}' does not exist" when the schema
// has none (raised before anything is read).
value_converter column_value_conversion(const heimdall::dataset_view& view, std::string_view column);

// Bytes values: a one-dimensional (or scalar) bytes array as one `bytes`
// object, a deeper one as a list over its first dimension converted the same
// way. Any other dtype raises std::runtime_error "The array is not a bytes
// array".
pybind11::object bytes_array_to_object(const nd::array& value);

// A Python value to be written, converted with the lock held; changing a
// numpy array after the call does not change what is written.
nd::array write_value(pybind11::handle value);

// A `Future` whose result is `convert` applied to the read value.
future_ptr value_future(async::promise<nd::array> read, value_converter convert);

// A `FutureVoid` over a write.
future_void_ptr write_future(async::promise<void> write);

// Waits for `operation` with the interpreter lock released (see the rule
// above) and hands back its outcome; errors are rethrown unchanged.
template <typename T>
T wait_released(async::promise<T> operation)
{
    return py_core::with_lock_released([&] { return py_core::wait_blocking(std::move(operation)); });
}

// Runs `start` (which issues a native operation and returns its promise)
// with the interpreter lock released, then takes the lock back.
template <typename Start>
auto start_released(Start&& start)
{
    return py_core::with_lock_released([&] { return std::forward<Start>(start)(); });
}

} // namespace morvenic_api_py::views
