/*
 * Decodes video frames and reads video metadata by calling a Python module through the interpreter
 * gate. Both extract_frames overloads share one template, which passes the location and frame
 * indices to Python and converts the answer to an array. get_info copies a dict of numbers into a
 * native structure. The Python work finishes on the calling thread before either returns, so the
 * promises are already fulfilled and errors are thrown directly from the call.
 */
#include "py_core/video_frame_extractor.hpp"

#include <cmath>
#include <map>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "py_core/exception.hpp"
#include "py_core/numpy_arrays.hpp"
#include "py_core/python_gate.hpp"

namespace py = pybind11;

namespace py_core {

namespace {

constexpr const char* decoding_module = "morvframe";

// The gate refuses native threads once the interpreter is shutting down.
void expect_entered(const python_call& call)
{
    if (!call) {
        throw exception("The Python interpreter is not available for video decoding");
    }
}

// A missing key reads as 0, so callers cannot tell it from a reported zero.
double entry(const std::map<std::string, double>& values, const char* key)
{
    const auto it = values.find(key);
    return it == values.end() ? 0.0 : it->second;
}

// Truncation toward zero, from a double that may exceed the signed range.
std::uint64_t as_unsigned(double value) noexcept
{
    // Written as a negation so that NaN, which fails every comparison, also gives 0.
    if (!(value > 0.0)) {
        return 0;
    }
    // The bound is 2^64, the first double past the range; converting it or anything larger would
    // be undefined behaviour.
    if (value >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(value);
}

std::int64_t as_signed(double value) noexcept
{
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // Strictly less, unlike the upper check: -2^63 is itself a valid int64 value, while 2^63 is
    // not.
    if (value < -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

template <typename V>
async::promise<nd::array> extract(const std::string& location, const icm::index_mapping_t<V>& selection)
{
    // Expanded before the gate is entered, so this step does not itself take the interpreter lock.
    const auto indices = selection.materialize();
    // Declared ahead of every Python object here, so it is destroyed after them and their
    // references are dropped with the lock still held.
    const python_call call;
    expect_entered(call);
    py::list listed(indices.size());
    for (std::size_t k = 0; k < indices.size(); ++k) {
        listed[k] = py::int_(indices[k]);
    }
    const py::object frames = py::module_::import(decoding_module).attr("extract_frames")(py::str(location), listed);
    const py::object as_array = py::module_::import("numpy").attr("asarray")(frames);
    const auto numpy_array = py::array::ensure(as_array);
    if (!numpy_array) {
        throw py::error_already_set();
    }
    return async::make_fulfilled_promise(numpy_to_array(numpy_array));
}

} // namespace

async::promise<nd::array> video_frame_extractor::extract_frames(const std::string& location,
                                                                const icm::index_mapping_t<int>& selection)
{
    return extract(location, selection);
}

async::promise<nd::array> video_frame_extractor::extract_frames(const std::string& location,
                                                                const icm::index_mapping_t<long>& selection)
{
    return extract(location, selection);
}

async::promise<codecs::video_info> video_frame_extractor::get_info(const std::string& location)
{
    const python_call call;
    expect_entered(call);
    const py::object answer = py::module_::import(decoding_module).attr("get_info")(py::str(location));
    // The cast covers the whole dict, so a non-numeric value makes it throw even under a key not
    // read below.
    const auto values = answer.cast<std::map<std::string, double>>();
    codecs::video_info info;
    info.tag = 0;
    info.num_frames = as_unsigned(entry(values, "num_frames"));
    info.height = as_unsigned(entry(values, "height"));
    info.width = as_unsigned(entry(values, "width"));
    info.num_channels = as_unsigned(entry(values, "num_channels"));
    info.fps = entry(values, "fps");
    // Fractions are dropped here, so 12.9 becomes 12, whereas fps keeps its fraction.
    info.duration = as_unsigned(entry(values, "duration"));
    info.time_base_num = as_signed(entry(values, "time_base_num"));
    info.time_base_den = as_signed(entry(values, "time_base_den"));
    return async::make_fulfilled_promise(info);
}

} // namespace py_core
