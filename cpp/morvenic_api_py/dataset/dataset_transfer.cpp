// `push`, `pull` and their `_async` twins on `Dataset`, and `push`,
// `push_async` on `ReadOnlyDataset`. Each starts with the interpreter lock
// released; the operation keeps its own reference to the dataset, so a
// dataset dropped before its future is waited on is still pushed.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "morvenic_api/transfer/transfer.hpp"
#include "morvenic_api_py/dataset/dataset_class.hpp"
#include "morvenic_api_py/dataset/read_only_dataset_binding.hpp"
#include "morvenic_api_py/storage/storage_binding.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/future.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using optional_token = std::optional<std::string>;
using ro_ptr = std::shared_ptr<morvenic_api::read_only_dataset>;

// Calls start() and waits for its promise within one release of the interpreter lock. The callable
// must therefore touch no Python object; starter meets this by converting its arguments
// beforehand.
template <typename Start>
void wait_for(Start start)
{
    py_core::with_lock_released([&] { py_core::wait_blocking(start()); });
}

// Only the start runs with the lock released; the wrapper is made after the lock is back. An
// exception thrown by start() itself is raised at the call, whereas a failure of the running
// operation is carried by the promise inside the future.
template <typename Start>
std::shared_ptr<py_core::future_void_wrapper> as_future(Start start)
{
    async::promise<void> started;
    started = py_core::with_lock_released([&] { return start(); });
    return py_core::make_future_void(std::move(started));
}

// The operation `Op` on a dataset of type `Ptr`, with the URL, credentials
// and token converted first.
template <typename Ptr, typename Op>
auto starter(const Ptr& ds, const std::string& url, const optional_creds& creds, const optional_token& token, Op op)
{
    // The arguments are captured by value because the references come from pybind11's argument
    // conversion and end with the call. The capture of options runs to_credentials as the lambda
    // is created, which is still under the interpreter lock, and not when the lambda is later
    // called.
    return [ds, url, options = to_credentials(creds), token, op]() { return op(ds, url, options, token); };
}

// Wrapping push in a lambda with a fixed dataset type settles which push is meant, so the
// operation can be passed on as a single value. push_read_only does the same for the other dataset
// type.
constexpr auto push_writable = [](const dataset_impl::dataset_ptr& ds, const std::string& url,
                                  const storage::credentials_map& creds,
                                  const optional_token& token) { return morvenic_api::push(ds, url, creds, token); };
constexpr auto pull_writable = [](const dataset_impl::dataset_ptr& ds, const std::string& url,
                                  const storage::credentials_map& creds,
                                  const optional_token& token) { return morvenic_api::pull(ds, url, creds, token); };
constexpr auto push_read_only = [](const ro_ptr& ds, const std::string& url, const storage::credentials_map& creds,
                                   const optional_token& token) { return morvenic_api::push(ds, url, creds, token); };

// Ptr cannot be deduced from the arguments, so callers name it explicitly; it is the holder type
// in which the dataset arrives. The bound functions outlive this call, which is why each of them
// stores its own copy of op.
template <typename Class, typename Ptr, typename Op>
void define_pair(Class& cls, const char* name, const char* async_name, Op op)
{
    // The same three argument descriptions serve both definitions, which keeps the names and
    // defaults of the blocking form and its twin identical. None for creds or token arrives as an
    // empty optional.
    const auto url = py::arg("url");
    const auto creds = py::arg("creds") = py::none();
    const auto token = py::arg("token") = py::none();
    cls.def(
        name,
        [op](const Ptr& ds, const std::string& u, const optional_creds& c, const optional_token& t) {
            wait_for(starter(ds, u, c, t, op));
        },
        url, creds, token);
    cls.def(
        async_name,
        [op](const Ptr& ds, const std::string& u, const optional_creds& c, const optional_token& t) {
            return as_future(starter(ds, u, c, t, op));
        },
        url, creds, token);
}

} // namespace

namespace dataset_impl {

void define_transfer(dataset_class& cls)
{
    define_pair<dataset_class, dataset_ptr>(cls, "push", "push_async", push_writable);
    define_pair<dataset_class, dataset_ptr>(cls, "pull", "pull_async", pull_writable);
}

} // namespace dataset_impl

// Registers no pull, so a read-only dataset can be the source of a transfer but not its target.
void define_read_only_transfer(py::class_<morvenic_api::read_only_dataset, ro_ptr>& cls)
{
    define_pair<py::class_<morvenic_api::read_only_dataset, ro_ptr>, ro_ptr>(cls, "push", "push_async", push_read_only);
}

} // namespace morvenic_api_py
