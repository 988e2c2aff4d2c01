#include "morvenic_api/exceptions.hpp"

#include <fmt/format.h>

namespace morvenic_api {

exception::exception(std::string message) : base::exception(std::move(message)) {}

empty_column_name_exception::empty_column_name_exception() : exception("Column name cannot be empty.") {}

cannot_tag_view::cannot_tag_view(std::string_view detail)
    : exception(fmt::format("Cannot tag the dataset view. {}", detail))
{
}

cannot_open_uncommitted_version::cannot_open_uncommitted_version()
    : exception("Cannot open an uncommitted version. Please use the original dataset instead.")
{
}

invalid_link_type::invalid_link_type(std::string_view type_name)
    : exception(fmt::format("Link to type of '{}' is not supported yet.", type_name))
{
}

invalid_type_and_format_pair::invalid_type_and_format_pair(std::string_view type_name, std::string_view format)
    : exception(fmt::format("The type '{}' cannot be stored in the format '{}'.", type_name, format))
{
}

unknown_string_type::unknown_string_type(std::string_view name)
    : exception(fmt::format("Unknown string type '{}'.", name))
{
}

} // namespace morvenic_api
