// `ResourceMeta` and the paged listing `ListIterator` of the storage
// submodule.
//
// Interpreter lock rule: `__next__` waits for its page with the lock
// released; `__anext__` hands the wait to a background task and returns a
// `Future` at once.

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/chrono.h>
#include <pybind11/stl.h>

#include "morvenic_api_py/storage/storage_binding.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/future_core_impl.hpp"
#include "storage/dispatch/list_iterator.hpp"
#include "storage/dispatch/records.hpp"

namespace py = pybind11;

namespace morvenic_api_py::impl {

namespace {

// The Python object of a listing. Dropping it stops a running listing, so
// the provider does not keep producing pages nobody will read.
class python_list_iterator {
public:
    python_list_iterator(std::shared_ptr<storage::reader> reader, std::string path)
        : pages_(std::move(reader), std::move(path))
    {
    }
    ~python_list_iterator() { pages_.reset(); }
    python_list_iterator(const python_list_iterator&) = delete;
    python_list_iterator& operator=(const python_list_iterator&) = delete;

    storage::list_iterator& pages() noexcept { return pages_; }

private:
    storage::list_iterator pages_;
};

py::list page_to_python(const storage::meta_list& page)
{
    py::list out;
    for (const auto& entry : page) {
        out.append(py::cast(entry));
    }
    return out;
}

py::object next_page(python_list_iterator& self)
{
    std::optional<storage::meta_list> page;
    page = py_core::with_lock_released([&] { return self.pages().next(); });
    if (!page) {
        self.pages().reset();
        throw py::stop_iteration();
    }
    return page_to_python(*page);
}

py::object runtime_error(const char* text)
{
    return py::reinterpret_steal<py::object>(PyObject_CallOneArg(PyExc_RuntimeError, py::str(text).ptr()));
}

py::object anext_page(const std::shared_ptr<python_list_iterator>& self)
{
    auto pending = self->pages().async_next();
    // The error converter runs with the lock held; it also keeps the iterator
    // alive until the step is delivered.
    auto errors = [self](std::exception_ptr error) -> py::object {
        py::object converted;
        try {
            std::rethrow_exception(error);
        } catch (const storage::list_iterator::stop_iteration&) {
            converted = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
        } catch (const std::exception& e) {
            converted = runtime_error(e.what());
        } catch (...) {
            converted = runtime_error("Unknown Error");
        }
        self->pages().reset();
        if (!converted) {
            throw py::error_already_set();
        }
        return converted;
    };
    return py::cast(py_core::make_future<storage::meta_list>(
        std::move(pending), [](storage::meta_list&& page) -> py::object { return page_to_python(page); },
        std::move(errors)));
}

// Path order alone, byte by byte as unsigned bytes; a proper prefix first.
bool path_less(const storage::resource_meta& a, const storage::resource_meta& b) noexcept
{
    return a.path < b.path;
}

} // namespace

void define_listing(py::module_& storage_module)
{
    py::class_<storage::resource_meta>(storage_module, "ResourceMeta")
        .def_readonly("path", &storage::resource_meta::path)
        .def_readonly("size", &storage::resource_meta::size)
        .def_readonly("last_modified", &storage::resource_meta::last_modified)
        .def_readonly("etag", &storage::resource_meta::etag)
        .def("__repr__",
             [](const storage::resource_meta& self) {
                 return "ResourceMeta(path='" + self.path + "', size=" + std::to_string(self.size) + ")";
             })
        .def("__lt__", &path_less, py::is_operator())
        .def(
            "__eq__", [](const storage::resource_meta& a, const storage::resource_meta& b) { return a == b; },
            py::is_operator());

    py::class_<python_list_iterator, std::shared_ptr<python_list_iterator>>(storage_module, "ListIterator")
        .def("__next__", &next_page)
        .def("reset", [](python_list_iterator& self) { self.pages().reset(); })
        .def("__iter__",
             [](py::object self) {
                 self.cast<python_list_iterator&>().pages().start();
                 return self;
             })
        .def("__aiter__",
             [](py::object self) {
                 self.cast<python_list_iterator&>().pages().start();
                 return self;
             })
        .def("__anext__", &anext_page);
}

py::object make_list_iterator(std::shared_ptr<storage::reader> reader, const std::string& path)
{
    return py::cast(std::make_shared<python_list_iterator>(std::move(reader), path));
}

} // namespace morvenic_api_py::impl
