#include "morvenic_api_py/module/morvenic_api_py.hpp"

#include <Python.h>

#include <future>
#include <memory>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "async/exit_stop.hpp"
#include "async/queue.hpp"
#include "codecs/dicom_codec.hpp"
#include "codecs/video_frame_extractor.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_api/bridges/pg_query_hook.hpp"
#include "morvenic_api_py/module/links_factory_install.hpp"
#include "morvenic_api_py/module/process_services.hpp"
#include "morvenic_api_py/module/reporting.hpp"
#include "py_core/future_registry.hpp"
#include "py_core/lock_retake.hpp"
#include "py_core/logger_adapter_python.hpp"
#include "py_core/python_gate.hpp"
#include "py_core/video_frame_extractor.hpp"
#include "query_engine/session/run_query.hpp"
#include "vek_api/open.hpp"

namespace morvenic_api_py {

namespace py = pybind11;

namespace {

// Runs `action` with the interpreter lock released when the calling thread
// holds it, so that the main-queue thread can finish a call into Python.
template <typename Action>
void without_interpreter_lock(Action&& action)
{
    PyThreadState* saved = nullptr;
    if (Py_IsInitialized() != 0 && PyGILState_Check() != 0) {
        saved = PyEval_SaveThread();
    }
    action();
    if (saved != nullptr) {
        py_core::retake_interpreter_lock(saved);
    }
}

// Cancels every Python future still alive.
void cancel_all_futures_quietly() noexcept
{
    try {
        py_core::cancel_all_futures();
    } catch (...) {
    }
}

void start_services()
{
    // The parent of a fork keeps its bridge.
    std::shared_ptr<base::logger_adapter> bridge;
    if (!base::process_log_sink_up()) {
        bridge = std::make_shared<py_core::logger_adapter_python>();
    }
    base::initialize_process_services(std::move(bridge));
}

// The services, the platform endpoint, telemetry and the future registry,
// as the module runs them.
void bring_services_up()
{
    start_services();
    install_default_platform_endpoint();
    start_telemetry({});
    py_core::enable_future_registry();
}

// Makes the interpreter bring the services up again in every child it
// forks itself (`os.fork`, multiprocessing), after its own after-fork work
// and after the gate to Python has reopened; once per process.
void restart_services_in_forked_children()
{
    static bool registered = false;
    if (registered) {
        return;
    }
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                           py::cpp_function([] { bring_services_up(); }));
    registered = true;
}

} // namespace

morvenic_api_py::morvenic_api_py()
{
    // Forked children re-open the gate to Python once the interpreter is
    // ready there (the fork handlers below run before that).
    py_core::resume_python_gate_in_forked_children();
    restart_services_in_forked_children();
    initialize_error_reporting_once();
    start_services();
    // Once per process; later constructions find them registered.
    codecs::register_dicom_jpeg_decoders();
    // Linked samples of former-format datasets read through the process-wide
    // link factory, made once with the token known now.
    install_links_factory_once();
    // Every construction replaces the process's video frame extractor: the
    // frames of stored videos are decoded through Python from here on.
    codecs::install_video_frame_extractor(std::make_shared<py_core::video_frame_extractor>());
    // Stored PostgreSQL-dialect queries of tags run through the SQL bridge,
    // over the view under the tag's source name ("morvenic" without one).
    morvenic_api::set_pg_query_hook(
        [](std::shared_ptr<heimdall::dataset_view> view, const std::string& query, const std::string& source) {
            return query_engine::run_query(std::move(view), query, source.empty() ? "morvenic" : source);
        });
    install_default_platform_endpoint();
    // Platform datasets of the former format opened without a token use the
    // token known now.
    install_former_token_function_once();
    // Former-format datasets open as query sources by URL: over HTTP, and
    // through the platform or the storage dispatch (asked first). The query
    // counter is not built yet.
    vek_api::initialize();
    start_telemetry({});
    py_core::enable_future_registry();
}

morvenic_api_py::~morvenic_api_py()
{
    auto cancelled = async::run_on_main_with_end([] { cancel_all_futures_quietly(); });
    // A main-queue thread stuck in a task (a request that does not return)
    // holds the module's teardown only for the exit's bound. The registry is
    // then left as it is for good, for the cancelling task, which keeps its
    // own end, may still run after the teardown.
    bool in_time = false;
    without_interpreter_lock(
        [&] { in_time = cancelled.wait_for(async::exit_task_bound) == std::future_status::ready; });
    if (in_time) {
        py_core::disable_future_registry();
    }
}

std::any morvenic_api_py::prepare()
{
    prepare_fork();
    return {};
}

void morvenic_api_py::parent(std::any)
{
    after_fork();
}

void morvenic_api_py::child(std::any)
{
    // No thread is started here: this handler runs in every forked child,
    // also in the one a subprocess forks only to exec at once, and a child
    // of a multi-threaded process should start none before it execs. The
    // interpreter's own after-fork hook brings the services up in the
    // children that go on running Python, with a log sink of their own.
    base::forget_log_sinks_in_child();
    base::forget_queues_in_child();
    py_core::reset_python_gate_in_child();
    py_core::reset_lock_retaking_in_child();
}

void morvenic_api_py::prepare_fork()
{
    py_core::disable_future_registry();
    shutdown_telemetry();
    release_platform_client();
    base::stop_process_services();
}

void morvenic_api_py::after_fork()
{
    bring_services_up();
}

void prepare_atfork_callback()
{
    without_interpreter_lock([] {
        py_core::disable_future_registry();
        shutdown_telemetry();
        if (base::process_services_up()) {
            base::stop_process_services();
        }
        // The calling thread's JSON parsers start afresh in the child.
        icm::impl::parser_pool::reset_current();
    });
}

} // namespace morvenic_api_py
