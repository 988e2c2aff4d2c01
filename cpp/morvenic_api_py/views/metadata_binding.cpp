// Interpreter lock rule: keys are listed with the lock held; values are read
// with it released and converted once it is back; an assignment converts the
// value with the lock held and runs the setter on the main queue while the
// caller waits with the lock released, so writes from several threads are
// applied one after another.

#include "morvenic_api_py/views/metadata_binding.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "async/post_to_main_queue.hpp"
#include "morvenic_api/dataset/metadata.hpp"
#include "py_core/array_to_object.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/lock_retake.hpp"
#include "py_core/object_to_array.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using read_only_metadata = morvenic_api::read_only_metadata;
using metadata = morvenic_api::metadata;

py::object plain_value(const nd::array& value)
{
    return py_core::to_python(value, true);
}

bool contains(const read_only_metadata& self, const std::string& key)
{
    for (const auto& listed : self.list_keys()) {
        if (listed == key) {
            return true;
        }
    }
    return false;
}

py::object get_item(const read_only_metadata& self, const std::string& key)
{
    nd::array value;
    value = py_core::with_lock_released([&] { return self.get_value(key); });
    return plain_value(value);
}

py::dict to_dict(const read_only_metadata& self)
{
    std::vector<std::string> keys;
    std::vector<nd::array> values;
    {
        const py_core::lock_released unlocked;
        keys = self.list_keys();
        values.reserve(keys.size());
        for (const auto& key : keys) {
            values.push_back(self.get_value(key));
        }
    }
    py::dict out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        out[py::str(keys[i])] = plain_value(values[i]);
    }
    return out;
}

void set_item(const std::shared_ptr<metadata>& self, std::string key, const py::handle value)
{
    auto converted = py_core::object_to_array(value);
    py_core::with_lock_released([&] {
        py_core::wait_blocking(async::post_to_main_queue(
            [self, key = std::move(key), converted = std::move(converted)]() { self->set_value(key, converted); }));
    });
}

} // namespace

void define_metadata(py::module_& module)
{
    py::class_<read_only_metadata, std::shared_ptr<read_only_metadata>>(module, "ReadOnlyMetadata")
        .def("__contains__", &contains, py::arg("key"))
        .def("keys", [](const read_only_metadata& self) { return self.list_keys(); })
        .def("__getitem__", &get_item, py::arg("key"))
        .def("to_dict", &to_dict);
    py::class_<metadata, read_only_metadata, std::shared_ptr<metadata>>(module, "Metadata")
        .def("__setitem__", &set_item, py::arg("key"), py::arg("value"));
}

} // namespace morvenic_api_py
