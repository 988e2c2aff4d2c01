#include "storage/cloud/gcs_errors.hpp"

#include "base/exception.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace storage {

void throw_gcs_error(const gcs_client::status& status, const std::string& path)
{
    using gcs_client::status_code;
    const auto& m = status.message;
    switch (status.code) {
    case status_code::deadline_exceeded:
    case status_code::aborted:
    case status_code::unavailable:
        throw storage_network_connection(base::compose_message({"[GCS] Network connection error:", path, m}));
    case status_code::not_found: throw storage_key_not_found("[GCS] Key not found:", path + " " + m);
    case status_code::already_exists: throw storage_key_already_exists("[GCS] Key already exists:", path + " " + m);
    case status_code::permission_denied:
        throw storage_access_denied(base::compose_message({"[GCS] Access denied:", path, m}));
    case status_code::resource_exhausted:
        throw storage_exeeded_block_limit("[GCS] Exceeded per user quota:", {path, m});
    default: break;
    }
    throw storage_other_error({"[GCS]", "Error with code " + std::to_string(status.number()), path, m});
}

} // namespace storage
