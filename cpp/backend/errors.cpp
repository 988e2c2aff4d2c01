#include "backend/errors.hpp"

#include <utility>

#include <fmt/format.h>

namespace backend {

agreement_not_accepted_error::agreement_not_accepted_error(std::vector<std::string> terms, std::string org,
                                                           std::string dataset)
    : agreement_error("You did not accept the agreement. Make sure you type in the dataset name exactly as it appears.")
    , terms_(std::move(terms))
    , org_(std::move(org))
    , dataset_(std::move(dataset))
{
}

unexpected_status_error::unexpected_status_error(std::int32_t status, std::string_view text)
    : exception(fmt::format("The platform answered with status {}: {}", status, text))
    , status_(status)
{
}

} // namespace backend
