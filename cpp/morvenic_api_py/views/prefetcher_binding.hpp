#pragma once

// Python class `_Prefetcher`: a dataset view read as batches of consecutive
// rows, each handed to Python as a dict of column name to values, with
// several batches fetched ahead of the loop that consumes them.

#include <cstdint>
#include <memory>

#include <pybind11/pybind11.h>

namespace heimdall {
class dataset_view;
}

namespace morvenic_api_py {

void define_prefetcher(pybind11::module_& module);

// The prefetcher behind `DatasetView.batches`, as a `_Prefetcher` object.
// Raises ValueError for a batch size below 1. Called with the lock held.
pybind11::object view_batches(const std::shared_ptr<heimdall::dataset_view>& view, std::int32_t batch_size,
                              bool drop_last);

} // namespace morvenic_api_py
