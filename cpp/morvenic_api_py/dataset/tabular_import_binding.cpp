// `from_csv` and `from_parquet`: the argument is read with the interpreter
// lock held (bytes are copied out of the Python object), the import runs
// with it released, and the result is handed back once it is taken again.

#include "morvenic_api_py/dataset/tabular_import_binding.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morvenic_api/dataset/read_only_dataset.hpp"
#include "morvenic_api/transfer/tabular_import.hpp"
#include "py_core/call_plumbing.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

// `bytes` is always content; `str` and `bytearray` name a local file.
morvenic_api::tabular_source source_of(const py::object& value)
{
    if (py::isinstance<py::bytes>(value)) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(value.ptr(), &data, &size) != 0) {
            throw py::error_already_set();
        }
        const auto* first = reinterpret_cast<const std::uint8_t*>(data);
        return morvenic_api::tabular_bytes{std::vector<std::uint8_t>(first, first + size)};
    }
    if (py::isinstance<py::str>(value)) {
        return morvenic_api::tabular_path{value.cast<std::string>()};
    }
    if (py::isinstance<py::bytearray>(value)) {
        return morvenic_api::tabular_path{
            std::string(PyByteArray_AsString(value.ptr()), static_cast<std::size_t>(PyByteArray_Size(value.ptr())))};
    }
    throw py::type_error("url_or_bytes must be bytes or str");
}

std::shared_ptr<morvenic_api::read_only_dataset> import(const py::object& url_or_bytes,
                                                        morvenic_api::tabular_format format)
{
    auto source = source_of(url_or_bytes);
    return py_core::with_lock_released([&] { return morvenic_api::import_tabular(std::move(source), format); });
}

} // namespace

void define_tabular_import(py::module_& module)
{
    module.def(
        "from_parquet",
        [](const py::object& url_or_bytes) { return import(url_or_bytes, morvenic_api::tabular_format::parquet); },
        py::arg("url_or_bytes"));
    module.def(
        "from_csv",
        [](const py::object& url_or_bytes) { return import(url_or_bytes, morvenic_api::tabular_format::csv); },
        py::arg("url_or_bytes"));
}

} // namespace morvenic_api_py
