/*
 * Registers the functions that build plain data types for Python: the booleans, the bytes and
 * three overloads of `Array`. pybind11 tries the `Array` overloads in the order they are
 * registered, so an integer picks the rank form, a list picks the extents form, and a dtype alone
 * gives a dynamic shape. Each form takes only the scalar part of its dtype argument.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "icm/vector.hpp"
#include "morvenic_api_py/types/type_arguments.hpp"
#include "morvenic_api_py/types/type_functions.hpp"

namespace py = pybind11;

namespace morvenic_api_py::types {

namespace {

// The number of dimensions of an array type is kept in one byte; a count
// that does not fit is refused rather than wrapped (256 would otherwise
// silently become a scalar).
constexpr std::int32_t max_dimensions = 255;

nd::type array_of_dimensions(const dtype_argument& dtype, std::int32_t dimensions)
{
    const nd::type element = strict_element_type(dtype);
    // The range is checked while the count is still signed: cast first, -1 would become a huge
    // size_t.
    if (dimensions < 0 || dimensions > max_dimensions) {
        throw std::invalid_argument(
            fmt::format("Array dimensions must be between 0 and {}, got {}", max_dimensions, dimensions));
    }
    return nd::type(element.scalar(), static_cast<std::size_t>(dimensions));
}

nd::type array_of_shape(const dtype_argument& dtype, const std::vector<std::int32_t>& shape)
{
    const nd::type element = strict_element_type(dtype);
    // Only a list of exactly this one value means a dynamic shape; inside a longer list the value
    // meets the per-extent check below.
    if (shape.size() == 1 && shape.front() == icm::shape::dynamic_extent) {
        return nd::type(element.scalar(), icm::shape::dynamic());
    }
    if (shape.size() > static_cast<std::size_t>(max_dimensions)) {
        throw std::invalid_argument(
            fmt::format("Array dimensions must be between 0 and {}, got {}", max_dimensions, shape.size()));
    }
    icm::vector<std::int64_t> extents;
    extents.reserve(shape.size());
    for (const std::int32_t extent : shape) {
        // With [-1, 224, 3] all three extents pass and the rank is 3; a -1 leaves that extent
        // open. An empty list skips the loop and gives a shape of zero extents.
        if (extent < icm::shape::unknown_extent) {
            throw std::invalid_argument(
                fmt::format("Array extents must be -1 (any extent) or at least 0, got {}", extent));
        }
        extents.push_back(extent);
    }
    return nd::type(element.scalar(), icm::shape::from_extents(extents.data(), extents.size()));
}

} // namespace

void define_data_type_functions(py::module_& types_module)
{
    types_module.def("Bool", [] { return nd::type(nd::dtype::boolean); });
    types_module.def("Bytes", [] { return nd::type(nd::dtype::bytes); });
    types_module.def("Array", &array_of_dimensions, py::arg("dtype"), py::arg("dimensions"));
    types_module.def("Array", &array_of_shape, py::arg("dtype"), py::arg("shape"));
    types_module.def(
        "Array",
        [](const dtype_argument& dtype) {
            return nd::type(strict_element_type(dtype).scalar(), icm::shape::dynamic());
        },
        py::arg("dtype"));
}

} // namespace morvenic_api_py::types
