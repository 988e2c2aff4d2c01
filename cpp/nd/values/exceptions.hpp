#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/exception.hpp"
#include "icm/shape.hpp"

namespace nd {

// Root of the array model's errors.
BASE_EXCEPTION_CLASS(exception, base::exception);

// "Invalid type: '{}'"
class invalid_type : public exception {
public:
    explicit invalid_type(std::string_view type_text);

protected:
    struct message_tag {};
    invalid_type(message_tag, std::string message);
};

// "Dtype is unknown." without a name, "Unknown dtype: " + name with one.
class unknown_dtype : public invalid_type {
public:
    unknown_dtype();
    explicit unknown_dtype(std::string_view name);
};

BASE_EXCEPTION_TEXT(non_numeric_dtype, exception, "Dtype {} is not numeric.", std::string_view);

BASE_EXCEPTION_TEXT(non_comparable_dtype, exception, "Dtype {} is not comparable.", std::string_view);

BASE_EXCEPTION_TEXT(invalid_operation, exception, "Invalid Operation: {}", std::string_view);

BASE_EXCEPTION_TEXT(division_by_zero, exception, "Division by zero.");

BASE_EXCEPTION_TEXT(cannot_cast_dtype, exception, "Cannot cast from type {} to type {}", std::string_view,
                    std::string_view);

BASE_EXCEPTION_TEXT(invalid_dynamic_eval, exception, "Can't eval dynamic shape array.");

// Same text as its base.
BASE_EXCEPTION_CLASS(invalid_dynamic_eval_shapes_missmatch, invalid_dynamic_eval);

BASE_EXCEPTION_TEXT(shape_dimensions_do_not_match, exception, "Shape dimensions do not match {} != {} ", std::int64_t,
                    std::int64_t);

// "Index {} is out of bounds [0-{})"
class index_out_of_bounds : public exception {
public:
    index_out_of_bounds(std::int64_t index, std::int64_t size);
    // A message formatted by the caller.
    explicit index_out_of_bounds(std::string message);
};

BASE_EXCEPTION_TEXT(non_array_json, exception, "The given json '{}' is not an array.", std::string_view);

// "Data must have {} dimensions provided {}", or with a type text
// "Data of type {} must have '{}' dimensions provided '{}'"; for a value of
// the right rank whose extents differ from the type's fixed ones, "Data must
// have shape {} provided {}" with both shapes in their text form ("(3)",
// "(None, 3)").
class invalid_type_dimensions : public exception {
public:
    invalid_type_dimensions(std::int64_t expected, std::int64_t given);
    invalid_type_dimensions(std::string_view type_text, std::int64_t expected, std::int64_t given);
    invalid_type_dimensions(const icm::shape& expected, const icm::shape& given);
};

// Throws nd::non_numeric_dtype for the dtype name "object".
[[noreturn]] void throw_object_dtype_not_numeric();

} // namespace nd
