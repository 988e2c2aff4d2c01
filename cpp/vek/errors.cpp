/*
 * Builds the message and the named parameters of each reader error. The short message is what a
 * log line shows, while the parameters keep the reason and resource apart for code that inspects
 * them.
 */
#include "vek/errors.hpp"

namespace vek {

dataset_corrupted::dataset_corrupted(const std::string& reason)
    : exception("dataset_corrupted", {{"message", "Dataset is corrupted"}, {"reason", reason}})
{
}

dataset_corrupted::dataset_corrupted(const std::string& reason, const std::string& resource)
    : exception("dataset_corrupted: " + resource + ": " + reason,
                {{"message", "Dataset is corrupted"}, {"reason", reason}, {"resource", resource}})
{
}

// The reason is fixed text, so this type fits only a missing dataset_meta.json, not other failures
// to read it.
dataset_not_found::dataset_not_found(const std::string& location)
    : exception("Dataset '" + location + "' not_found",
                {{"resource", location}, {"reason", "dataset_meta.json not found"}})
{
}

link_tensor_shape_request_error::link_tensor_shape_request_error(const std::string& resource,
                                                                 const std::string& message)
    : exception("link_tensor_shape_request_failed", {{"resource", resource}, {"message", message}})
{
}

none_sample_exception::none_sample_exception() : exception("The sample in chunk is None.") {}

} // namespace vek
