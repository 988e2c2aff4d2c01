#pragma once

#include <pybind11/pybind11.h>

// The index description classes of the `types` submodule: the enums
// `IndexType` and `QuantizationType` (their members also copied into the
// submodule), one class per index category, `EmbeddingIndex`,
// `EmbeddingsMatrixIndex`, and `Index`, into which every category object
// converts implicitly.
namespace morvenic_api_py::types {

void define_index_classes(pybind11::module_& types_module);

} // namespace morvenic_api_py::types
