// The `metadata` property of `ReadOnlyDataset` and `Dataset`. Every read of
// the property builds a new object over the dataset; building it starts no
// work, so it runs with the interpreter lock held.

#include "morvenic_api_py/dataset/dataset_metadata_binding.hpp"

#include <memory>

#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/metadata.hpp"
#include "morvenic_api/dataset/read_only_dataset.hpp"
#include "morvenic_api_py/dataset/dataset_class.hpp"

namespace py = pybind11;

namespace morvenic_api_py {

void define_dataset_metadata(py::module_& module)
{
    using read_only_ptr = std::shared_ptr<morvenic_api::read_only_dataset>;
    auto read_only = py::reinterpret_borrow<py::class_<morvenic_api::read_only_dataset, read_only_ptr>>(
        module.attr("ReadOnlyDataset"));
    read_only.def_property_readonly(
        "metadata", [](const read_only_ptr& ds) { return morvenic_api::read_only_metadata::of_dataset(ds); });
    auto writable = py::reinterpret_borrow<dataset_impl::dataset_class>(module.attr("Dataset"));
    writable.def_property_readonly(
        "metadata", [](const dataset_impl::dataset_ptr& ds) { return morvenic_api::metadata::of_dataset(ds); });
}

} // namespace morvenic_api_py
