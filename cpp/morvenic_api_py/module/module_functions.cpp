// The module-level dataset functions.
//
// Calling order of every function: convert the Python arguments with the
// interpreter lock held; release the lock (with_lock_released) and start the
// native operation; wait for it (blocking or interruptible form) or wrap it
// into a `Future`/`FutureVoid`; take the lock back and convert the result.
// No wait is ever made with the lock held.

#include "morvenic_api_py/module/module_functions.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/stl.h>

#include "morvenic_api/dataset/platform_datasets.hpp"
#include "morvenic_api_py/dataset/dataset_binding.hpp"
#include "morvenic_api_py/storage/storage_binding.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/future_core_impl.hpp"
#include "storage/cache/cached_reader.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using dataset_ptr = std::shared_ptr<morvenic_api::dataset>;
using optional_token = std::optional<std::string>;

// The converter `create_async` and `open_async` hand to their futures, so a dataset obtained
// through a future is wrapped just as one from the blocking `create` and `open`. It produces a
// Python object and so needs the interpreter lock.
py::object dataset_to_python(dataset_ptr&& ds)
{
    return wrap_dataset(std::move(ds));
}

// The same role for `exists_async`. The blocking `exists` needs no such step, because pybind11
// converts its plain `bool` result.
py::object bool_to_python(bool&& value)
{
    return py::bool_(value);
}

// Starts the create with the lock released; the schema was converted before.
async::promise<dataset_ptr> start_create(const std::string& url, morvenic_api::schema_map columns,
                                         storage::credentials_map creds, const optional_token& token,
                                         bool start_logging)
{
    // An empty column map goes to the overload that takes no columns. Both `create` and
    // `create_async` come through here, so the choice is made in one place.
    if (columns.empty()) {
        return morvenic_api::create(url, creds, token, start_logging, python_dataset_deleter());
    }
    return morvenic_api::create(url, std::move(columns), creds, token, start_logging, python_dataset_deleter());
}

py::object create(const std::string& url, const optional_creds& creds, const optional_token& token,
                  const py::object& schema, bool start_logging)
{
    // Both conversions read Python objects and must precede the release of the lock. A schema or
    // credentials that cannot be converted raise here, before the native create has started.
    auto columns = python_to_schema(schema);
    auto options = to_credentials(creds);
    dataset_ptr created;
    // Start and wait share one released section, so other Python threads can run during the whole
    // create.
    created = py_core::with_lock_released([&] {
        return py_core::wait_blocking(start_create(url, std::move(columns), std::move(options), token, start_logging));
    });
    return wrap_dataset(std::move(created));
}

std::shared_ptr<py_core::typed_future_wrapper> create_async(const std::string& url, const optional_creds& creds,
                                                            const optional_token& token, const py::object& schema,
                                                            bool start_logging)
{
    // Conversion is not deferred to the future: a bad schema raises from the call itself.
    auto columns = python_to_schema(schema);
    auto options = to_credentials(creds);
    async::promise<dataset_ptr> creating;
    // Only the start happens in here. The lambda has finished before this function goes on, so
    // capturing the arguments by reference is valid while it runs.
    creating = py_core::with_lock_released(
        [&] { return start_create(url, std::move(columns), std::move(options), token, start_logging); });
    return py_core::make_future<dataset_ptr>(std::move(creating), &dataset_to_python, &to_runtime_error);
}

py::object open(const std::string& url, const optional_creds& creds, const optional_token& token)
{
    auto options = to_credentials(creds);
    dataset_ptr opened;
    // Waits in the interruptible form, as `exists` does, whereas `create` and `delete_` use the
    // blocking one.
    opened = py_core::with_lock_released(
        [&] { return py_core::wait_interruptible(morvenic_api::open(url, options, token, python_dataset_deleter())); });
    return wrap_dataset(std::move(opened));
}

std::shared_ptr<py_core::typed_future_wrapper> open_async(const std::string& url, const optional_creds& creds,
                                                          const optional_token& token)
{
    auto options = to_credentials(creds);
    async::promise<dataset_ptr> opening;
    opening =
        py_core::with_lock_released([&] { return morvenic_api::open(url, options, token, python_dataset_deleter()); });
    return py_core::make_future<dataset_ptr>(std::move(opening), &dataset_to_python, &to_runtime_error);
}

bool exists(const std::string& url, const optional_creds& creds, const optional_token& token)
{
    auto options = to_credentials(creds);
    // The result is a plain C++ value, so it can cross back from the released section without
    // touching Python.
    return py_core::with_lock_released(
        [&] { return py_core::wait_interruptible(morvenic_api::exists(url, options, token)); });
}

std::shared_ptr<py_core::typed_future_wrapper> exists_async(const std::string& url, const optional_creds& creds,
                                                            const optional_token& token)
{
    auto options = to_credentials(creds);
    async::promise<bool> testing;
    testing = py_core::with_lock_released([&] { return morvenic_api::exists(url, options, token); });
    return py_core::make_future<bool>(std::move(testing), &bool_to_python, &to_runtime_error);
}

// The trailing underscore is needed because `delete` is a C++ keyword; Python sees the name
// "delete".
void delete_(const std::string& url, const optional_creds& creds, const optional_token& token)
{
    auto options = to_credentials(creds);
    // The options are used once and moved into the operation. Nothing is returned, so Python gets
    // None once the wait ends.
    py_core::with_lock_released(
        [&] { py_core::wait_blocking(morvenic_api::delete_dataset(url, std::move(options), token)); });
}

std::shared_ptr<py_core::future_void_wrapper> delete_async(const std::string& url, const optional_creds& creds,
                                                           const optional_token& token)
{
    auto options = to_credentials(creds);
    async::promise<void> deleting;
    deleting =
        py_core::with_lock_released([&] { return morvenic_api::delete_dataset(url, std::move(options), token); });
    // There is no value to convert, so this form takes no converter, unlike `make_future`.
    return py_core::make_future_void(std::move(deleting));
}

// The caches are replaced while no read is expected to be in progress.
void create_global_cache(std::int64_t size)
{
    // Negative sizes become zero before they reach the storage layer: -1 gives 0, and 4096 stays
    // 4096.
    py_core::with_lock_released([&] { storage::create_global_cache(size < 0 ? 0 : size); });
}

} // namespace

// Binds the functions above, then lets two other functions add theirs to the same module.
void define_dataset_functions(py::module_& module)
{
    // The argument descriptions are shared, so the names and defaults stay equal between a
    // function and its async form. They match C++ parameters by position, so each list below must
    // follow its function's parameter order.
    const auto url = py::arg("url");
    // None becomes an empty optional through the converters of `pybind11/stl.h`.
    const auto creds = py::arg("creds") = py::none();
    const auto token = py::arg("token") = py::none();
    const auto schema = py::arg("schema") = py::none();
    const auto start_logging = py::arg("start_logging") = false;
    module.def("create", &create, url, creds, token, schema, start_logging);
    module.def("create_async", &create_async, url, creds, token, schema, start_logging);
    // `size` has no default, so callers must pass it.
    module.def("_create_global_cache", &create_global_cache, py::arg("size"));
    module.def("delete", &delete_, url, creds, token);
    module.def("delete_async", &delete_async, url, creds, token);
    module.def("exists", &exists, url, creds, token);
    module.def("exists_async", &exists_async, url, creds, token);
    module.def("open", &open, url, creds, token);
    module.def("open_async", &open_async, url, creds, token);
    define_like(module);
    define_platform_functions(module);
}

} // namespace morvenic_api_py
