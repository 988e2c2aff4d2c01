#pragma once

// The Python class `ReadOnlyDataset` and the module functions
// `open_read_only` and `open_read_only_async`.

#include <memory>

#include <pybind11/pybind11.h>

#include "async/promise.hpp"
#include "morvenic_api/dataset/read_only_dataset.hpp"

namespace morvenic_api_py {

// The bare class (name, native class, holder), with the Python base
// `DatasetView` when that class is registered.
void define_read_only_dataset_class(pybind11::module_& module);

// The members of `ReadOnlyDataset` and the two module functions. Needs the
// bare class, `SearchConfig`, `SchemaView` and the storage `Reader`.
void define_read_only_dataset(pybind11::module_& module);

// `push` and `push_async`.
void define_read_only_transfer(
    pybind11::class_<morvenic_api::read_only_dataset, std::shared_ptr<morvenic_api::read_only_dataset>>& cls);

// Reloads the newest state of the dataset's branch into the dataset in place
// (the dataset-wide state and the branch's table concurrently), on the main
// queue.
async::promise<void> refresh_in_place(std::shared_ptr<morvenic_api::read_only_dataset> ds);

} // namespace morvenic_api_py
