// `MemoryBuffer`: bytes read from storage, seen through the buffer protocol
// in place. The Python object holds a copy of the buffer value, which shares
// the bytes' owner, so the bytes live as long as the object or any view of it.

#include <cstdint>

#include <pybind11/pybind11.h>

#include "base/read_buffer.hpp"
#include "morvenic_api_py/module/core_module.hpp"

namespace py = pybind11;

namespace morvenic_api_py::impl {

void define_memory_buffer(py::module_& core)
{
    py::class_<base::read_buffer>(core, "MemoryBuffer", py::buffer_protocol())
        .def_buffer([](const base::read_buffer& buffer) {
            // An empty buffer may have no data pointer; a view needs one.
            static const std::uint8_t no_bytes = 0;
            const void* data = buffer.data() != nullptr ? buffer.data() : &no_bytes;
            return py::buffer_info(const_cast<void*>(data), 1, py::format_descriptor<std::uint8_t>::format(), 1,
                                   {static_cast<py::ssize_t>(buffer.size())}, {1}, /*readonly=*/true);
        });
}

} // namespace morvenic_api_py::impl
