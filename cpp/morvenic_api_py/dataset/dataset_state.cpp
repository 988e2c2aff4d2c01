// `Dataset`: its credentials key (set and read), its pickled state (capture
// and restore) and its refresh.
//
// Interpreter lock rule: the state is captured by a main-queue task waited
// for with the lock released, and restored with the lock released; the
// refresh is started with the lock held and waited for with it released.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "async/post_to_main_queue.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "icm/json_wrapper/json.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvenic_api_py/dataset/dataset_binding.hpp"
#include "morvenic_api_py/dataset/dataset_class.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/future.hpp"
#include "storage/dispatch/credentials.hpp"
#include "storage/dispatch/provider_selection.hpp"

namespace py = pybind11;

namespace morvenic_api_py::dataset_impl {

namespace {

constexpr const char* uncommitted_pickle_warning =
    "The dataset has ongoing changes which cannot be pickled. Consider using ds.commit(), otherwise the changes will "
    "be lost after unpickling.";

// A query string without the parameters that carry secrets (signed URLs).
std::string without_secret_query(std::string_view query)
{
    std::string kept;
    while (!query.empty()) {
        const auto end = query.find('&');
        const auto part = query.substr(0, end);
        const auto key = part.substr(0, part.find('='));
        if (!part.empty() && !storage::is_secret_option(key)) {
            kept.append(kept.empty() ? "" : "&").append(part);
        }
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    }
    return kept;
}

// The URL without user information ("user:password@") and without secret
// query parameters.
std::string shareable_url(std::string_view url)
{
    std::string out;
    const auto scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos) {
        const auto authority_start = scheme_end + 3;
        const auto authority_end = url.find_first_of("/?#", authority_start);
        const auto authority =
            url.substr(authority_start, authority_end == std::string_view::npos ? std::string_view::npos
                                                                                : authority_end - authority_start);
        const auto at = authority.rfind('@');
        out.append(url.substr(0, authority_start));
        out.append(at == std::string_view::npos ? authority : authority.substr(at + 1));
        url = authority_end == std::string_view::npos ? std::string_view() : url.substr(authority_end);
    }
    const auto question = url.find('?');
    if (question == std::string_view::npos) {
        out.append(url);
        return out;
    }
    const auto fragment = url.find('#', question);
    out.append(url.substr(0, question));
    const auto query_length = fragment == std::string_view::npos ? std::string_view::npos : fragment - question - 1;
    const auto query = without_secret_query(url.substr(question + 1, query_length));
    if (!query.empty()) {
        out.append("?").append(query);
    }
    if (fragment != std::string_view::npos) {
        out.append(url.substr(fragment));
    }
    return out;
}

// One storage location of the descriptor, rebuilt from what may travel: the
// descriptor already leaves secrets out, and this keeps it so whatever the
// provider reported.
icm::json shareable_location(const icm::json_cref& location)
{
    auto params = icm::json::object({});
    const auto given = location["params"];
    if (given.is_object()) {
        for (const auto& key : given.keys()) {
            if (!storage::is_secret_option(key) && given[key].is_string()) {
                params.set(key, icm::json(given[key].get_string()));
            }
        }
    }
    const auto url = location["url"];
    return icm::json::object({{"url", icm::json(url.is_string() ? shareable_url(url.get_string()) : std::string())},
                              {"params", std::move(params)}});
}

struct captured_state {
    std::string text;
    bool had_pending_changes = false;
};

captured_state capture(const morvenic_api::dataset& ds)
{
    const auto location = ds.to_json();
    auto out = icm::json::object({});
    for (const char* side : {"writer", "reader"}) {
        if (location.contains(side)) {
            out.set(side, shareable_location(location[side]));
        }
    }
    out.set("branch_id", icm::json(location["branch_id"]));
    out.set("type", icm::json("dataset"));
    return {out.dump(), ds.has_pending_changes()};
}

py::tuple get_state(const dataset_ptr& ds)
{
    captured_state state;
    state = py_core::with_lock_released(
        [&] { return py_core::wait_blocking(async::post_to_main_queue([ds]() { return capture(*ds); })); });
    // Warned on the calling thread, where the caller's warning filters apply.
    if (state.had_pending_changes) {
        py::module_::import("warnings").attr("warn")(uncommitted_pickle_warning);
    }
    return py::make_tuple(py::str(state.text));
}

// A dataset reopened from a pickled state, on the branch it names. The
// state carries no secrets: the storage is opened with the settings it
// names and the credentials the environment provides. Released without the
// closing commit.
dataset_ptr set_state(const py::tuple& state)
{
    const auto text = state[0].cast<std::string>();
    const auto parsed = icm::const_json::parse(text);
    if (parsed["type"].get_string() != "dataset") {
        throw std::runtime_error("Invalid state!");
    }
    const auto writer = parsed["writer"];
    std::string url(writer["url"].get_string());
    storage::credentials_map params;
    for (const auto& [key, value] : writer["params"].members()) {
        params.emplace(std::string(key), std::string(value.get_string()));
    }
    std::string branch_id(parsed["branch_id"].get_string());
    return py_core::with_lock_released([&] {
        auto opening =
            morvenic::dataset::open_on_writer(storage::open_dataset_writer({url, {}}, params))
                .then(
                    [branch_id](std::shared_ptr<morvenic::dataset> ds) {
                        return morvenic_api::open_continuation(std::move(ds), branch_id, plain_dataset_deleter());
                    },
                    async::continuation_target::main());
        return py_core::wait_blocking(std::move(opening));
    });
}

// The refresh's outcome without its value; started with the lock held.
async::promise<void> start_refresh(morvenic_api::dataset& ds)
{
    return ds.refresh().then([](bool) {}, async::continuation_target::any_thread());
}

} // namespace

void define_state(dataset_class& cls)
{
    cls.def(
        "set_creds_key",
        [](const dataset_ptr& ds, std::string key, std::optional<std::string> token) {
            py_core::with_lock_released(
                [&] { py_core::wait_blocking(ds->container()->set_creds_key(key, std::move(token))); });
        },
        py::arg("key"), py::arg("token") = py::none());
    cls.def_property_readonly("creds_key", [](const morvenic_api::dataset& ds) { return ds.creds_key(); });
    cls.def(py::pickle(&get_state, &set_state));
    cls.def("refresh", [](const dataset_ptr& ds) {
        auto refreshing = start_refresh(*ds);
        py_core::with_lock_released([&] { py_core::interruptible_wait(refreshing); });
    });
    cls.def("refresh_async", [](const dataset_ptr& ds) { return py_core::make_future_void(start_refresh(*ds)); });
}

} // namespace morvenic_api_py::dataset_impl
