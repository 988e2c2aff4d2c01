// The module functions that link, copy, connect, disconnect and replay
// datasets. Arguments are converted with the interpreter lock held; the
// operation starts and is waited for with it released.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/stl.h>

#include "backend/storage_platform.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvenic_api/dataset/platform_datasets.hpp"
#include "morvenic_api/dataset/platform_registration.hpp"
#include "morvenic_api/recording/span.hpp"
#include "morvenic_api/transfer/transfer.hpp"
#include "morvenic_api/versions/replay.hpp"
#include "morvenic_api_py/dataset/dataset_binding.hpp"
#include "morvenic_api_py/module/module_functions.hpp"
#include "morvenic_api_py/storage/storage_binding.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/future_core_impl.hpp"
#include "storage/dispatch/dataset_url.hpp"
#include "storage/linked/platform_client.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

using async::targets::main_queue;
using optional_text = std::optional<std::string>;
using ro_ptr = std::shared_ptr<morvenic_api::read_only_dataset>;

// link_async hands this to its future as the converter for a finished result; the blocking link
// makes the same cast itself.
py::object read_only_to_python(ro_ptr&& ds)
{
    return py::cast(std::move(ds));
}

// A given token replaces any "token" entry already in the map, so {"token": "a"} with token "b"
// ends as "b". Without one, the caller's entry stays. An empty string still counts as given.
void put_token(storage::credentials_map& creds, const optional_text& token)
{
    if (token) {
        creds.insert_or_assign("token", *token);
    }
}

// Blocks the calling thread until the link has finished, while other Python threads can run.
py::object link(const std::string& source, const std::string& destination, const optional_creds& creds,
                const optional_text& token)
{
    auto options = to_credentials(creds);
    ro_ptr linked;
    linked = py_core::with_lock_released(
        [&] { return py_core::wait_blocking(morvenic_api::link(source, destination, std::move(options), token)); });
    // The cast creates a Python object and so needs the interpreter lock; it stays outside the
    // released section.
    return py::cast(std::move(linked));
}

// Same operation as link, but only the start happens with the lock released. Nothing is waited
// for: the pending promise goes into a Python future.
std::shared_ptr<py_core::typed_future_wrapper> link_async(const std::string& source, const std::string& destination,
                                                          const optional_creds& creds, const optional_text& token)
{
    auto options = to_credentials(creds);
    async::promise<ro_ptr> linking;
    linking =
        py_core::with_lock_released([&] { return morvenic_api::link(source, destination, std::move(options), token); });
    // The two callbacks turn the outcome into Python terms: the first converts a linked dataset,
    // the second an error.
    return py_core::make_future<ro_ptr>(std::move(linking), &read_only_to_python, &to_runtime_error);
}

// A platform destination is registered with the platform before anything is
// copied to it.
async::promise<void> start_copy(const std::string& src, const std::string& dst, storage::credentials_map source_creds,
                                storage::credentials_map destination_creds, const optional_text& token)
{
    // The split destination serves three steps below: choosing the platform context, filling the
    // copy request and finding the name to register.
    const auto destination = storage::split_versioned_url(dst);
    const auto source = storage::split_versioned_url(src);
    // The token has to be merged before from_url reads the destination credentials and before both
    // maps are moved into the request.
    put_token(source_creds, token);
    put_token(destination_creds, token);
    // Needs destination_creds intact, so it comes before the request, which moves them away.
    const auto context = morvenic_api::platform_context::from_url(destination, destination_creds);
    morvenic_api::copy_request request{storage::format_path_with_version(source),
                                       storage::format_path_with_version(destination), std::move(source_creds),
                                       std::move(destination_creds)};
    // Any other destination needs no registration, and its copy starts at once.
    if (!context.is_platform) {
        return morvenic_api::copy(std::move(request));
    }
    auto path = storage::parse_dataset_path(storage::format_path_with_version(destination));
    // One trailing slash is dropped, so a parsed name "flowers/" is registered as "flowers". Only
    // the registered name changes; the request keeps the destination as formatted above.
    if (path.ds_name.ends_with('/')) {
        path.ds_name.pop_back();
    }
    // The copy is started from the continuation, on the main queue, once registration has
    // completed. The lambda owns the request because this function returns before then, and it is
    // mutable so that it can move the request on.
    return morvenic_api::register_dataset_on_platform(backend::current_or_new_client(), path.org_id, path.ds_name,
                                                      context.token)
        .then([request = std::move(request)]() mutable { return morvenic_api::copy(std::move(request)); },
              main_queue());
}

// Blocking form of start_copy. Each side has its own credentials, but a single token, when given,
// overrides the "token" entry of both.
void copy(const std::string& src, const std::string& dst, const optional_creds& src_creds,
          const optional_creds& dst_creds, const optional_text& token)
{
    auto destination_creds = to_credentials(dst_creds);
    auto source_creds = to_credentials(src_creds);
    // Capturing by reference works because wait_blocking keeps this frame, and the strings it
    // refers to, alive until the copy ends.
    py_core::with_lock_released([&] {
        // The span is attached to the promise, so it covers the registration and the copy rather
        // than just the call that starts them.
        auto span = morvenic_api::make_span("Creating dataset");
        py_core::wait_blocking(morvenic_api::attach_span(
            start_copy(src, dst, std::move(source_creds), std::move(destination_creds), token), std::move(span)));
    });
}

void disconnect(const std::string& url, const optional_text& token)
{
    py_core::with_lock_released([&] { py_core::wait_blocking(morvenic_api::disconnect(url, token)); });
}

// The target is named in one of two ways: org_id alone, which leaves the dataset name unset, or
// dest, a platform URL that supplies both organization and name. Giving both or neither raises
// ValueError before any request starts.
py::object connect(const std::string& src, const optional_text& dest, const optional_text& org_id,
                   const optional_text& creds_key, const optional_text& token)
{
    std::string org;
    optional_text name;
    // Tests presence, not content: an empty org_id still selects this branch and still conflicts
    // with dest.
    if (org_id) {
        if (dest) {
            throw py::value_error("'org_id' and 'dest' cannot be provided at the same time.");
        }
        org = *org_id;
    } else {
        if (!dest) {
            throw py::value_error("Either 'org_id' or 'dest' must be provided.");
        }
        // The prefix is checked before parsing, so a bucket URL or a local path is refused here.
        // The comparison is case-sensitive.
        if (!dest->starts_with("tw://") && !dest->starts_with("vek://")) {
            throw backend::incorrect_vek_path_error();
        }
        auto path = storage::parse_dataset_path(*dest);
        // Same trimming as in start_copy: a single trailing slash does not become part of the
        // name.
        if (path.ds_name.ends_with('/')) {
            path.ds_name.pop_back();
        }
        org = std::move(path.org_id);
        name = std::move(path.ds_name);
    }
    std::shared_ptr<morvenic_api::dataset> connected;
    connected = py_core::with_lock_released([&] {
        return py_core::wait_blocking(morvenic_api::connect(src, org, name, creds_key, token, plain_dataset_deleter()));
    });
    // Wrapping happens after the released section has ended, with the interpreter lock held again.
    return wrap_dataset(std::move(connected));
}

// A failed replay shows on standard error only; the call returns None.
void replay_log(const std::string& source_path, const std::string& destination_path, const optional_creds& src_creds,
                const optional_creds& dst_creds, const optional_text& token)
{
    auto destination_creds = to_credentials(dst_creds);
    auto source_creds = to_credentials(src_creds);
    py_core::with_lock_released([&] {
        // Both maps are plain C++ values by now, so merging the token needs no interpreter lock.
        put_token(source_creds, token);
        put_token(destination_creds, token);
        auto replayed = morvenic_api::debug_log::replay(source_path, std::move(source_creds), destination_path,
                                                        std::move(destination_creds));
        py_core::wait_blocking(morvenic_api::debug_log::report_replay_failure(std::move(replayed)));
    });
}

} // namespace

// Defines the Python names, keywords and defaults of the functions above.
void define_platform_functions(py::module_& module)
{
    // These two defaults are shared by several definitions below. None arrives in C++ as an empty
    // optional, which the functions treat as not given.
    const auto creds = py::arg("creds") = py::none();
    const auto token = py::arg("token") = py::none();
    module.def("link", &link, py::arg("source"), py::arg("destination"), creds, token);
    module.def("link_async", &link_async, py::arg("source"), py::arg("destination"), creds, token);
    module.def("copy", &copy, py::arg("src"), py::arg("dst"), py::arg("src_creds") = py::none(),
               py::arg("dst_creds") = py::none(), token);
    module.def("disconnect", &disconnect, py::arg("url"), token);
    module.def("connect", &connect, py::arg("src"), py::arg("dest") = py::none(), py::arg("org_id") = py::none(),
               py::arg("creds_key") = py::none(), token);
    module.def("replay_log", &replay_log,
               "Replay operations from a source dataset's debug logs to a destination dataset", py::arg("source_path"),
               py::arg("destination_path"), py::arg("src_creds") = py::none(), py::arg("dst_creds") = py::none(),
               token);
}

} // namespace morvenic_api_py
