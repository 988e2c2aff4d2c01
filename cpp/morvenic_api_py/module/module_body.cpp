#include "morvenic_api_py/module/module_body.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>

#include "async/exit_stop.hpp"
#include "base/atfork_handler.hpp"
#include "morvenic_api_py/dataset/branch_binding.hpp"
#include "morvenic_api_py/dataset/dataset_binding.hpp"
#include "morvenic_api_py/dataset/dataset_gc_binding.hpp"
#include "morvenic_api_py/dataset/dataset_maintenance_binding.hpp"
#include "morvenic_api_py/dataset/dataset_metadata_binding.hpp"
#include "morvenic_api_py/dataset/read_only_dataset_binding.hpp"
#include "morvenic_api_py/dataset/tabular_import_binding.hpp"
#include "morvenic_api_py/dataset/tag_binding.hpp"
#include "morvenic_api_py/module/client_binding.hpp"
#include "morvenic_api_py/module/core_module.hpp"
#include "morvenic_api_py/module/define_exceptions.hpp"
#include "morvenic_api_py/module/exit_warning.hpp"
#include "morvenic_api_py/module/module_functions.hpp"
#include "morvenic_api_py/module/module_state.hpp"
#include "morvenic_api_py/module/morvenic_api_py.hpp"
#include "morvenic_api_py/module/report_bindings.hpp"
#include "morvenic_api_py/module/system_report.hpp"
#include "morvenic_api_py/query/sqx_module.hpp"
#include "morvenic_api_py/schema/schema_binding.hpp"
#include "morvenic_api_py/schema/schemas_binding.hpp"
#include "morvenic_api_py/schema/search_config_binding.hpp"
#include "morvenic_api_py/storage/credentials_argument.hpp"
#include "morvenic_api_py/storage/storage_binding.hpp"
#include "morvenic_api_py/types/types_module.hpp"
#include "morvenic_api_py/values/array_binding.hpp"
#include "morvenic_api_py/views/column_binding.hpp"
#include "morvenic_api_py/views/dataset_view_binding.hpp"
#include "morvenic_api_py/views/history_binding.hpp"
#include "morvenic_api_py/views/metadata_binding.hpp"
#include "morvenic_api_py/views/prefetcher_binding.hpp"
#include "morvenic_api_py/views/row_binding.hpp"
#include "morvenic_api_py/views/row_range_binding.hpp"
#include "morvenic_api_py/views/version_binding.hpp"
#include "py_core/define_future.hpp"
#include "py_core/exception.hpp"
#include "py_core/lock_retake.hpp"
#include "py_core/numpy_arrays.hpp"
#include "py_core/python_gate.hpp"
#include "query_engine/point/direct_point_query.hpp"
#include "query_engine/results/result_dataset.hpp"
#include "query_engine/session/spare_databases.hpp"
#include "sqx/flow/query_counter.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

// Native threads stop calling into Python as soon as the interpreter begins
// to exit (before it finalises), so none is caught taking the lock then.
void close_python_gate_at_exit()
{
    static bool registered = false;
    py_core::open_python_gate();
    if (!registered) {
        // The handlers run in the reverse order of their registration. The
        // lock retaking closes last: a native thread inside a Python call
        // (a registered function, a callback) that calls a binding gives the
        // lock up and takes it back there, and the gate waits for that call
        // to return. From then on a thread that gave the lock up never takes
        // it back.
        py::module_::import("atexit").attr("register")(py::cpp_function(&py_core::close_lock_retaking));
        py::module_::import("atexit").attr("register")(py::cpp_function(&py_core::close_python_gate));
        // The SQL bridge drops the result dataset it made ahead, and its
        // helpers finish the database they are making and stop, with the
        // interpreter lock released while they finish.
        py::module_::import("atexit").attr("register")(py::cpp_function([] {
            const py_core::lock_released released;
            query_engine::stop_preparing_result_datasets();
            query_engine::stop_spare_databases();
        }));
        registered = true;
    }
}

// The process's static objects are torn down after the interpreter has
// finalised: the pools are stopped just before (the interpreter's last
// handlers run then), so that no pool thread runs our code during that.
void stop_pools_at_exit()
{
    static const bool registered = [] {
        return Py_AtExit([] { static_cast<void>(async::stop_pools_for_exit(async::exit_task_bound)); }) == 0;
    }();
    if (!registered) {
        throw py_core::exception("Error during initialization: no room for the module's exit handler");
    }
}

void create_module_object()
{
    auto& state = module_state::instance();
    close_python_gate_at_exit();
    stop_pools_at_exit();
    state.module_object.reset();
    state.module_object = std::make_shared<morvenic_api_py>();
    base::register_atfork_handler(state.module_object);
    // Made once per module object whatever the telemetry setting; runs drop
    // or remake it as the setting says.
    sqx::make_query_counter();
}

void define_system_report(py::module_& module)
{
    py::class_<system_report_result>(module, "_SystemReportResult")
        .def_readonly("total_memory", &system_report_result::total_memory)
        .def_readonly("free_memory", &system_report_result::free_memory)
        .def_readonly("cpu_cores", &system_report_result::cpu_cores)
        .def_readonly("process_id", &system_report_result::process_id)
        .def_readonly("has_avx", &system_report_result::has_avx)
        .def_readonly("has_avx512", &system_report_result::has_avx512)
        .def("__repr__", &system_report_text);
}

void add_cleanup_capsule(py::module_& module)
{
    constexpr const char* name = "_cleanup";
    if (py::hasattr(module, name)) {
        throw py_core::exception(
            "Error during initialization: multiple incompatible definitions with name \"_cleanup\"");
    }
    // The capsule owns the state: it lives exactly as long as the module.
    auto capsule = make_cleanup_capsule(&module_state::instance(),
                                        [](void* state) { free_module_state(static_cast<module_state*>(state)); });
    module.add_object(name, capsule);
}

} // namespace

void module_body(py::module_& module)
{
    py_core::load_numpy_interface();
    create_module_object();
    module.def("__prepare_atfork", [] { prepare_atfork_callback(); });
    py_core::define_future(module);
    define_array(module);
    define_exceptions(module);
    define_core_module(module);
    define_system_report(module);
    module.def("_system_report", &system_report);
    // For tests: how many PostgreSQL-dialect point queries the scan answered
    // without the engine's planning.
    module.def("_direct_point_answers", [] { return query_engine::direct_point_answers(); });
    define_client(module);
    // Random source, report records, column statistics and schema templates
    // (the types submodule comes between the first two, as templates use it).
    define_random(module);
    define_types_module(module);
    define_datafile_infos(module);
    define_reports(module);
    define_gc_report(module);
    define_column_statistics(module);
    define_schemas(module);
    define_storage(module);
    // Metadata objects, column definitions and the schemas that hand them out.
    define_metadata(module);
    define_column_definition_view(module);
    define_schema_view(module);
    define_column_definition(module);
    define_schema(module);
    define_branch(module);
    define_branch_view(module);
    define_branches(module);
    define_branches_view(module);
    declare_dataset_view(module);
    define_prefetcher(module);
    define_tag(module);
    define_tag_view(module);
    declare_executor(module);
    impl::define_row_view(module);
    impl::define_row(module);
    impl::define_row_range_view(module);
    impl::define_row_range(module);
    impl::define_column_view(module);
    impl::define_column(module);
    define_dataset_view(module);
    define_read_only_dataset_class(module);
    define_version(module);
    define_history(module);
    define_tags(module);
    define_tags_view(module);
    define_search_config(module);
    define_read_only_dataset(module);
    // The client, dataset, schema, view, query and storage definitions follow
    // here in their fixed order as their layers are built.
    define_dataset(module);
    define_dataset_functions(module);
    define_tabular_import(module);
    auto sqx_functions = define_sqx(module);
    define_executor(module);
    define_branch_open(module);
    define_read_only_dataset_tags(module);
    define_dataset_metadata(module);
    define_dataset_maintenance(module);
    define_dataset_gc(module);
    hide_credentials_in_argument_errors(module);
    module_state::instance().handlers.push_back(std::move(sqx_functions));
    add_cleanup_capsule(module);

    // Datasets still holding uncommitted rows at interpreter exit are named
    // in a warning while Python's logging still works.
    register_uncommitted_rows_warning();
}

} // namespace morvenic_api_py
