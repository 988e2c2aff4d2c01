#pragma once

// The module-level dataset functions of `_morvenic`: `create`,
// `create_async`, `_create_global_cache`, `delete`, `delete_async`, `exists`,
// `exists_async`, `open` and `open_async`, registered right after `Dataset`.

#include <string>

#include <pybind11/pybind11.h>

#include "async/promise.hpp"
#include "morvenic_api/open.hpp"
#include "storage/credentials.hpp"

namespace morvenic_api_py {

void define_dataset_functions(pybind11::module_& module);
// `like(src, dest, creds=None, token=None)`.
void define_like(pybind11::module_& module);

// The columns `schema=` asks for: None, a dict of column name to type
// description, or a pydantic model class (one column per field, typed by
// its annotation). Ordered by name. Interpreter lock held.
morvenic_api::schema_map python_to_schema(pybind11::handle schema);

// Removes every stored object of the dataset at a storage location: the
// first `_meta` commit file (so the location stops being a dataset at once),
// the commit-claim counters, then the whole prefix; the process-wide read
// caches are emptied afterwards. Platform URLs are refused: their deletion
// needs the platform's permission check, which is not available here.
async::promise<void> delete_dataset(const std::string& url, storage::credentials_map creds);

} // namespace morvenic_api_py
