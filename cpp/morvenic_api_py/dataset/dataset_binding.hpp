#pragma once

// The Python class `Dataset` (the writable dataset) and its two setting
// enumerations `IndexingMode` and `CompactionMode`.

#include <memory>

#include <pybind11/pybind11.h>

#include "morvenic_api/dataset/dataset.hpp"

namespace morvenic_api_py {

// Registers `IndexingMode`, `CompactionMode` and `Dataset` on the module.
void define_dataset(pybind11::module_& module);

// The Python object of a writable dataset: the `Dataset` already bound to it,
// else a new one sharing it. Interpreter lock held.
pybind11::object wrap_dataset(std::shared_ptr<morvenic_api::dataset> dataset);

// The deleter of datasets handed out by `create`, `open` and `like`. When the
// last owner lets go it commits uncommitted changes with "Auto commit"
// (waiting for the commit, or detaching it on the main-queue thread; a
// failure is logged at error level), then destroys the facade, with the
// interpreter lock released whenever the releasing thread held it. Once the
// interpreter is finalised it does nothing at all: the facade is left alone.
morvenic_api::dataset::deleter python_dataset_deleter();

// The same without the closing commit (a new dataset on a writer, an
// unpickled dataset).
morvenic_api::dataset::deleter plain_dataset_deleter();

} // namespace morvenic_api_py
