#include "azure_blob/service_error.hpp"

#include <utility>

namespace azure_blob {

service_error::service_error(std::int32_t status, std::string code, std::string message)
    : base::exception("Azure Blob service answered " + std::to_string(status) + " " + code + ": " + message)
    , status_(status)
    , code_(std::move(code))
    , message_(std::move(message))
{
}

} // namespace azure_blob
