#include "morvenic_api_py/dataset/dataset_binding.hpp"

#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

#include "morvenic/container/branch_settings.hpp"
#include "morvenic_api_py/dataset/dataset_class.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

namespace {

void define_modes(py::module_& module)
{
    py::enum_<morvenic::indexing_mode>(module, "IndexingMode")
        .value("Always", morvenic::indexing_mode::always)
        .value("Automatic", morvenic::indexing_mode::automatic)
        .value("Off", morvenic::indexing_mode::off);
    py::enum_<morvenic::compaction_mode>(module, "CompactionMode")
        .value("Automatic", morvenic::compaction_mode::automatic)
        .value("Off", morvenic::compaction_mode::off);
}

} // namespace

void define_dataset(py::module_& module)
{
    define_modes(module);
    // Python base `DatasetView`: registered by the view bindings before this.
    dataset_impl::dataset_class cls(module, "Dataset");
    dataset_impl::define_settings(cls);
    dataset_impl::define_columns(cls);
    dataset_impl::define_versions(cls);
    dataset_impl::define_merges(cls);
    dataset_impl::define_compaction(cls);
    dataset_impl::define_transfer(cls);
    dataset_impl::define_rows(cls);
    dataset_impl::define_state(cls);
    dataset_impl::define_introspection(cls);
    dataset_impl::define_wal(cls);
}

py::object wrap_dataset(std::shared_ptr<morvenic_api::dataset> dataset)
{
    if (!dataset) {
        return py::none();
    }
    return py::cast(std::move(dataset));
}

} // namespace morvenic_api_py
