#pragma once

// The module-level dataset functions of `_morvenic`: `create`,
// `create_async`, `link`, `link_async`, `_create_global_cache`, `delete`, `delete_async`, `copy`, `exists`,
// `exists_async`, `open`, `open_async`, `like`, `disconnect`, `connect` and
// `replay_log`, registered right after `Dataset`.

#include <string>

#include <pybind11/pybind11.h>

#include "morvenic_api/dataset/open.hpp"
#include "storage/dispatch/credentials.hpp"

namespace morvenic_api_py {

void define_dataset_functions(pybind11::module_& module);
// `like(src, dest, creds=None, token=None)`.
void define_like(pybind11::module_& module);

// The columns `schema=` asks for: None, a dict of column name to type
// description, or a pydantic model class (one column per field, typed by
// its annotation). Ordered by name. Interpreter lock held.
morvenic_api::schema_map python_to_schema(pybind11::handle schema);

// `link`, `link_async`, `copy`, `connect`, `disconnect` and `replay_log`.
void define_platform_functions(pybind11::module_& module);

} // namespace morvenic_api_py
