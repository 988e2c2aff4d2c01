#pragma once

#include <map>
#include <memory>
#include <string>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"

namespace morvenic_api {

// The query source of this format's datasets: the FROM name is opened
// read-only as a dataset URL, the query's parameters are its credentials.
// The dataset records the name (`read_only_dataset::source_name`).
async::promise<std::shared_ptr<heimdall::dataset_view>>
open_data_source(const std::string& name, const std::map<std::string, std::string>& parameters);

// Adds `open_data_source` to the registry of query sources, once per process.
void register_data_source();

} // namespace morvenic_api
