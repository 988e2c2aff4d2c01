/*
 * Gives Python the sampling seed and the ready-made column layouts. Each layout function builds a
 * C++ map from its arguments and turns it into a new dict, so a caller may add or drop columns
 * without affecting later calls. The seed object, by contrast, is one shared instance: setting its
 * seed changes it for the whole process.
 */
#include "morvenic_api_py/schema/schemas_binding.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include <pybind11/stl.h>

#include "bifrost/random.hpp"
#include "morvenic_api_py/schema/schema_templates.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

// The values become `DataType`, `str` or `Type` objects, moved out of the
// map.
py::dict template_to_python(schema_template&& columns)
{
    py::dict out;
    for (auto& [name, spec] : columns) {
        // std::visit picks the cast by the alternative the column holds. A dict keeps insertion
        // order, so the columns come out sorted by name, as in the map.
        out[py::str(name)] = std::visit([](auto&& value) { return py::cast(std::move(value)); }, std::move(spec));
    }
    return out;
}

} // namespace

void define_random(py::module_& module)
{
    py::class_<bifrost::random>(module, "Random")
        .def_property(
            "seed", [](const bifrost::random& self) { return self.seed(); },
            // The binding's conversion refuses values outside 0 .. 2^32 - 1
            // with TypeError before the seed changes.
            [](bifrost::random& self, std::optional<std::uint32_t> seed) { self.set_seed(seed); });
    // Python must not own the instance: for a pointer, pybind11's default policy would take
    // ownership and delete the singleton once the attribute is dropped.
    module.attr("random") = py::cast(&bifrost::random::instance(), py::return_value_policy::reference);
}

void define_schemas(py::module_& module)
{
    auto schemas = module.def_submodule("schemas");
    schemas.def(
        "TextEmbeddings",
        [](std::int32_t embedding_size, bool quantize) {
            return template_to_python(schemas::text_embeddings(embedding_size, quantize));
        },
        py::arg("embedding_size"), py::arg("quantize") = false);
    schemas.def(
        "COCOImages",
        [](std::int32_t embedding_size, bool quantize, bool objects, bool keypoints, bool stuffs) {
            return template_to_python(schemas::coco_images(embedding_size, quantize, objects, keypoints, stuffs));
        },
        py::arg("embedding_size"), py::arg("quantize") = false, py::arg("objects") = true, py::arg("keypoints") = false,
        py::arg("stuffs") = false);
}

} // namespace morvenic_api_py
