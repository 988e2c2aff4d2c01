#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "base/read_buffer.hpp"
#include "morvenic_api_py/storage/credentials_argument.hpp"
#include "storage/dispatch/credentials.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvenic_api_py {

// Credentials as every binding takes them; refusals never show a value.
using optional_creds = std::optional<credentials_argument>;

// Submodule `storage`: `ResourceMeta`, `ListIterator`, `Reader`, `Writer`,
// `set_concurrency` and `concurrency`.
void define_storage(pybind11::module_& module);

// The credentials a binding hands to a native operation: a copy of `creds`
// (empty when absent).
storage::credentials_map to_credentials(const optional_creds& creds);

// The same, with a given token stored under "token" over any entry of that
// name from `creds`.
storage::credentials_map to_credentials(const optional_creds& creds, const std::optional<std::string>& token);

// A read result for Python: a `MemoryBuffer` sharing the bytes when the core
// submodule registered that class, otherwise a `bytes` copy. Lock held.
pybind11::object buffer_to_python(base::read_buffer buffer);

// The provider settings that may leave the process in a pickled state:
// everything but secrets (keys, tokens, passwords, signed strings).
std::map<std::string, std::string> shareable_options(const storage::provider_base& provider);

namespace impl {
void define_listing(pybind11::module_& storage_module);
// A new `ListIterator` over the reader's listing of `path`; nothing listed yet.
pybind11::object make_list_iterator(std::shared_ptr<storage::reader> reader, const std::string& path);
} // namespace impl

} // namespace morvenic_api_py
