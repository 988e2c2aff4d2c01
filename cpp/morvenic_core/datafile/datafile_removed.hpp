#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "storage/dispatch/exceptions.hpp"

namespace morvenic_core {

// A datafile whose object is no longer in storage while something still
// reads it. The datafiles a process reads stay in the live set of its own
// cleanups, so a cleanup run by another process (which sees only what the
// branches' versions read) removed it. An error of the storage kind, not a
// missing key: the key is the dataset's own business.
BASE_EXCEPTION_TEXT(datafile_removed, storage::storage_other_error,
                    "The datafile '{}' is gone: a datafile cleanup (_cleanup_datafiles) removed it while it was still "
                    "read. A cleanup in another process does not see the query results and handles of this one: only "
                    "its min_age_seconds spares their files.",
                    std::string_view);

// `error` itself, or `datafile_removed` naming `path` when `error` is a
// missing storage key.
std::exception_ptr name_removed_datafile(std::exception_ptr error, const std::string& path);

} // namespace morvenic_core
