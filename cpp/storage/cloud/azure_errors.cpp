/*
 * Turns a rejected request into the storage layer's own exception types by comparing the service's
 * error code text. The result is returned rather than thrown, so the caller decides when to raise
 * it.
 */
#include "storage/cloud/azure_errors.hpp"

#include "azure_blob/service_error.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace storage {

std::exception_ptr make_azure_error(const azure_blob::service_error& error, const std::string& path)
{
    const auto& code = error.code();
    const auto& message = error.service_message();
    // An existing container is reported as an existing key too, with the path still naming the
    // blob that was asked for.
    if (code == "BlobAlreadyExists" || code == "ContainerAlreadyExists") {
        return std::make_exception_ptr(storage_key_already_exists("[Azure] Key already exists: " + path, message));
    }
    if (code == "BlobNotFound") {
        return std::make_exception_ptr(storage_key_not_found("[Azure] Key not found:  " + path, message));
    }
    if (code == "BlockCountExceedsLimit") {
        return std::make_exception_ptr(storage_exeeded_block_limit("[Azure] Exceeded block limit", {path, message}));
    }
    return std::make_exception_ptr(storage_other_error({"[Azure] ", "Error with code" + code, path, message}));
}

} // namespace storage
