// `Dataset` compactions: compact (with its `_async` twin) and
// _heavy_compact.
//
// Interpreter lock rule: every operation is started and waited for with the
// lock released; `compact_async` starts with the lock released and wraps the
// promise into a `FutureVoid` once the lock is back.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "morvenic_api_py/dataset/dataset_class.hpp"
#include "py_core/call_plumbing.hpp"
#include "py_core/future.hpp"

namespace py = pybind11;

namespace morvenic_api_py::dataset_impl {

namespace {

constexpr const char* heavy_compact_doc =
    "Heavy-compact a branch in place: rewrite live rows into fresh coalesced blocks (fewer/larger blocks => faster "
    "reads). Branch UUID preserved; incremental from the last heavy marker. Quiesced-only-safe (not for branches "
    "under concurrent writes).";

} // namespace

void define_compaction(dataset_class& cls)
{
    cls.def("compact",
            [](const dataset_ptr& ds) { py_core::with_lock_released([&] { py_core::wait_blocking(ds->compact()); }); });
    cls.def("compact_async", [](const dataset_ptr& ds) {
        async::promise<void> started;
        started = py_core::with_lock_released([&] { return ds->compact(); });
        return py_core::make_future_void(std::move(started));
    });
    cls.def(
        "_heavy_compact",
        [](const dataset_ptr& ds, std::optional<std::string> branch) {
            auto name = branch_or_current(ds, std::move(branch));
            return py_core::with_lock_released([&] {
                return py_core::wait_blocking(
                    std::move(name).then([ds](std::string resolved) { return ds->heavy_compact(resolved); },
                                         async::continuation_target::main()));
            });
        },
        py::arg("branch") = py::none(), heavy_compact_doc);
}

} // namespace morvenic_api_py::dataset_impl
