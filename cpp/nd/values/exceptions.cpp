/*
 * Composes the message texts of the array model's errors. Each text is complete before the base
 * exception is constructed, so a thrown object carries its final wording. The unknown-dtype errors
 * derive from the invalid-type error but pass their own text through a tagged constructor.
 */
#include "nd/values/exceptions.hpp"

#include <utility>

#include <fmt/format.h>

namespace nd {

invalid_type::invalid_type(std::string_view type_text) : exception(fmt::format("Invalid type: '{}'", type_text)) {}

// The tag selects this overload over the public one, which would wrap the text as "Invalid type:
// '...'".
invalid_type::invalid_type(message_tag, std::string message) : exception(std::move(message)) {}

unknown_dtype::unknown_dtype() : invalid_type(message_tag{}, "Dtype is unknown.") {}

unknown_dtype::unknown_dtype(std::string_view name) : invalid_type(message_tag{}, "Unknown dtype: " + std::string(name))
{
}

// The printed range is half-open: index 3 with size 3 gives "Index 3 is out of bounds [0-3)".
index_out_of_bounds::index_out_of_bounds(std::int64_t index, std::int64_t size)
    : exception(fmt::format("Index {} is out of bounds [0-{})", index, size))
{
}

index_out_of_bounds::index_out_of_bounds(std::string message) : exception(std::move(message)) {}

invalid_type_dimensions::invalid_type_dimensions(std::int64_t expected, std::int64_t given)
    : exception(fmt::format("Data must have {} dimensions provided {}", expected, given))
{
}

invalid_type_dimensions::invalid_type_dimensions(std::string_view type_text, std::int64_t expected, std::int64_t given)
    : exception(fmt::format("Data of type {} must have '{}' dimensions provided '{}'", type_text, expected, given))
{
}

invalid_type_dimensions::invalid_type_dimensions(const icm::shape& expected, const icm::shape& given)
    : exception(fmt::format("Data must have shape {} provided {}", expected.to_string(), given.to_string()))
{
}

void throw_object_dtype_not_numeric()
{
    throw non_numeric_dtype("object");
}

} // namespace nd
