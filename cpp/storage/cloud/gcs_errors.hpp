#pragma once

#include <string>

#include "gcs_client/status.hpp"

namespace storage {

// Throws the storage error of a failed GCS request named by `path`:
// "[GCS] Network connection error:" (DEADLINE_EXCEEDED, ABORTED,
// UNAVAILABLE), "[GCS] Key not found:", "[GCS] Key already exists:",
// "[GCS] Access denied:", "[GCS] Exceeded per user quota:" (RESOURCE_EXHAUSTED),
// and "[GCS] Error with code N" for every other status; each piece followed
// by a space, then the path and the service's message.
[[noreturn]] void throw_gcs_error(const gcs_client::status& status, const std::string& path);

} // namespace storage
