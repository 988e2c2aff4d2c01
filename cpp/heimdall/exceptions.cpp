/*
 * Formats the missing-column message from either a name or a position and passes it to the base
 * exception.
 */
#include "heimdall/exceptions.hpp"

#include <fmt/format.h>

namespace heimdall {

column_does_not_exist::column_does_not_exist(std::string_view name)
    : exception(fmt::format("Column '{}' does not exist", name))
{
}

column_does_not_exist::column_does_not_exist(std::int64_t index)
    : exception(fmt::format("Column '{}' does not exist", index))
{
}

} // namespace heimdall
