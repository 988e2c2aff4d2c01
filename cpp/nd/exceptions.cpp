/*
 * Builds the message texts of the array model's errors. The constructors format their text once
 * and pass it up through nd::exception to base::exception, so a handler for a base type sees the
 * finished message.
 */
#include "nd/exceptions.hpp"

#include <utility>

#include <fmt/format.h>

namespace nd {

exception::exception(std::string message) : base::exception(std::move(message)) {}

invalid_type::invalid_type(std::string_view type_text)
    : exception(fmt::format("Invalid type: '{}'", type_text))
{
}

// The tag sets this constructor apart from the one above, so a derived class can give a finished
// message that is not wrapped in "Invalid type: '...'".
invalid_type::invalid_type(message_tag, std::string message) : exception(std::move(message)) {}

// Being an invalid_type, it is also caught by handlers of that type, though its text does not
// begin like theirs.
unknown_dtype::unknown_dtype() : invalid_type(message_tag{}, "Dtype is unknown.") {}

unknown_dtype::unknown_dtype(std::string_view name)
    : invalid_type(message_tag{}, "Unknown dtype: " + std::string(name))
{
}

non_numeric_dtype::non_numeric_dtype(std::string_view dtype_name)
    : exception(fmt::format("Dtype {} is not numeric.", dtype_name))
{
}

non_comparable_dtype::non_comparable_dtype(std::string_view dtype_name)
    : exception(fmt::format("Dtype {} is not comparable.", dtype_name))
{
}

// The prefix is added here, so callers pass the bare reason: "Null array" becomes "Invalid
// Operation: Null array".
invalid_operation::invalid_operation(std::string_view text)
    : exception("Invalid Operation: " + std::string(text))
{
}

division_by_zero::division_by_zero() : exception("Division by zero.") {}

cannot_cast_dtype::cannot_cast_dtype(std::string_view source_name, std::string_view target_name)
    : exception(fmt::format("Cannot cast from type {} to type {}", source_name, target_name))
{
}

invalid_dynamic_eval::invalid_dynamic_eval() : exception("Can't eval dynamic shape array.") {}

invalid_dynamic_eval_shapes_missmatch::invalid_dynamic_eval_shapes_missmatch() = default;

shape_dimensions_do_not_match::shape_dimensions_do_not_match(std::int64_t first, std::int64_t second)
    : exception(fmt::format("Shape dimensions do not match {} != {} ", first, second))
{
}

// The size is the open end of the range: index 5 into 5 elements reads "Index 5 is out of bounds
// [0-5)".
index_out_of_bounds::index_out_of_bounds(std::int64_t index, std::int64_t size)
    : exception(fmt::format("Index {} is out of bounds [0-{})", index, size))
{
}

index_out_of_bounds::index_out_of_bounds(std::string message) : exception(std::move(message)) {}

non_array_json::non_array_json(std::string_view json_text)
    : exception(fmt::format("The given json '{}' is not an array.", json_text))
{
}

invalid_type_dimensions::invalid_type_dimensions(std::int64_t expected, std::int64_t given)
    : exception(fmt::format("Data must have {} dimensions provided {}", expected, given))
{
}

invalid_type_dimensions::invalid_type_dimensions(std::string_view type_text, std::int64_t expected,
                                                 std::int64_t given)
    : exception(fmt::format("Data of type {} must have '{}' dimensions provided '{}'", type_text, expected,
                            given))
{
}

void throw_object_dtype_not_numeric()
{
    throw non_numeric_dtype("object");
}

} // namespace nd
