/*
 * Binds the classes `TypeKind`, `DataType` and `Type` over the core's own types. The properties
 * are read-only and computed from the core object at each access, so Python can inspect a type but
 * not change it through them. Two helpers translate core values for Python: compression codes
 * become names or None, and shapes become lists. No constructor is bound here for `DataType` or
 * `Type`; the functions of the submodule create such objects.
 */
#include "morvenic_api_py/types/type_classes.hpp"

#include <optional>
#include <string>

#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include "morvenic_api_py/types/types_module.hpp"

namespace py = pybind11;

namespace morvenic_api_py::types {

namespace {

using kind = morvenic_core::type_kind;

// A type that reports no code and one that reports the null code both read as None in Python, so
// callers cannot tell the two apart.
std::optional<std::string> compression_text(std::optional<std::uint8_t> code)
{
    if (!code || *code == morvenic_core::compression::null) {
        return std::nullopt;
    }
    return morvenic_core::compression_name(*code);
}

// The extents of the type's data type in order; an unknown extent reads as
// None, like in the text form.
py::list shape_of(const morvenic_core::type& t)
{
    // Held in a local because `shape` below is a reference taken from it and must stay valid
    // through the loop.
    const nd::type data_type = t.element_type();
    py::list extents;
    const icm::shape& shape = data_type.shape();
    // A dynamic shape has no extents to list and gives an empty list, the same result as a shape
    // with zero extents. Read `data_type` where the difference matters.
    if (shape.is_dynamic()) {
        return extents;
    }
    for (const std::int64_t extent : shape) {
        // The core's marker for an unknown extent must not reach Python as a number: an unknown
        // extent followed by 224 and 3 reads as [None, 224, 3].
        if (extent == icm::shape::unknown_extent) {
            extents.append(py::none());
        } else {
            extents.append(extent);
        }
    }
    return extents;
}

} // namespace

void define_type_kind(py::module_& types_module)
{
    // The members stay on the enum and are not copied into the submodule, where names such as
    // `Text`, `Image` and `Link` belong to the type functions. Some Python names are longer than
    // the core's, such as `BoundingBox` for `bbox`.
    py::enum_<kind>(types_module, "TypeKind")
        .value("Generic", kind::generic)
        .value("Text", kind::text)
        .value("Dict", kind::dict)
        .value("Embedding", kind::embedding)
        .value("Sequence", kind::sequence)
        .value("Image", kind::image)
        .value("BoundingBox", kind::bbox)
        .value("BinaryMask", kind::bmask)
        .value("SegmentMask", kind::smask)
        .value("Polygon", kind::polygon)
        .value("Point", kind::point)
        .value("ClassLabel", kind::class_label)
        .value("Audio", kind::audio)
        .value("Link", kind::link)
        .value("Video", kind::video)
        .value("Medical", kind::medical)
        .value("Mesh", kind::mesh)
        .value("Nullable", kind::nullable)
        .value("Serial", kind::serial);
}

void define_data_type(py::module_& types_module)
{
    // Both comparisons are bound as operators, so comparing with an object of another class falls
    // back to Python's default instead of raising a TypeError.
    data_type_class(types_module, "DataType")
        .def("__str__", [](const nd::type& t) { return nd::to_string(t); })
        .def(py::self == py::self)
        .def(py::self != py::self);
}

void define_type(py::module_& types_module)
{
    // `data_type` and `shape` both start from `element_type()`, so they describe the same data.
    // The two compression properties go through lambdas because the core gives numeric codes where
    // Python expects names.
    type_class(types_module, "Type")
        .def("__str__", &morvenic_core::type::to_string)
        .def(py::self == py::self)
        .def(py::self != py::self)
        .def_property_readonly("data_type", &morvenic_core::type::element_type)
        .def_property_readonly("kind", &morvenic_core::type::kind)
        .def_property_readonly("shape", &shape_of)
        .def_property_readonly("id", &morvenic_core::type::data_type_name)
        .def_property_readonly("is_sequence", &morvenic_core::type::is_sequence)
        .def_property_readonly("is_link", &morvenic_core::type::is_link)
        .def_property_readonly("is_image", &morvenic_core::type::is_image)
        .def_property_readonly("is_segment_mask", &morvenic_core::type::is_segment_mask)
        .def_property_readonly("is_nullable", &morvenic_core::type::is_nullable)
        .def_property_readonly("is_serial", &morvenic_core::type::is_serial)
        .def_property_readonly("sample_compression",
                               [](const morvenic_core::type& t) { return compression_text(t.sample_compression()); })
        .def_property_readonly("chunk_compression",
                               [](const morvenic_core::type& t) { return compression_text(t.chunk_compression()); });
}

} // namespace morvenic_api_py::types
