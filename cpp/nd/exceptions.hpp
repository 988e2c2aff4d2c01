#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/exception.hpp"

namespace nd {

// Root of the array model's errors.
class exception : public base::exception {
public:
    explicit exception(std::string message);
};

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

// "Dtype {} is not numeric."
class non_numeric_dtype : public exception {
public:
    explicit non_numeric_dtype(std::string_view dtype_name);
};

// "Dtype {} is not comparable."
class non_comparable_dtype : public exception {
public:
    explicit non_comparable_dtype(std::string_view dtype_name);
};

// "Invalid Operation: " + text
class invalid_operation : public exception {
public:
    explicit invalid_operation(std::string_view text);
};

// "Division by zero."
class division_by_zero : public exception {
public:
    division_by_zero();
};

// "Cannot cast from type {} to type {}"
class cannot_cast_dtype : public exception {
public:
    cannot_cast_dtype(std::string_view source_name, std::string_view target_name);
};

// "Can't eval dynamic shape array."
class invalid_dynamic_eval : public exception {
public:
    invalid_dynamic_eval();
};

// Same text as its base.
class invalid_dynamic_eval_shapes_missmatch : public invalid_dynamic_eval {
public:
    invalid_dynamic_eval_shapes_missmatch();
};

// "Shape dimensions do not match {} != {} " (the text ends with a blank).
class shape_dimensions_do_not_match : public exception {
public:
    shape_dimensions_do_not_match(std::int64_t first, std::int64_t second);
};

// "Index {} is out of bounds [0-{})"
class index_out_of_bounds : public exception {
public:
    index_out_of_bounds(std::int64_t index, std::int64_t size);
    // A message formatted by the caller.
    explicit index_out_of_bounds(std::string message);
};

// "The given json '{}' is not an array."
class non_array_json : public exception {
public:
    explicit non_array_json(std::string_view json_text);
};

// "Data must have {} dimensions provided {}", or with a type text
// "Data of type {} must have '{}' dimensions provided '{}'".
class invalid_type_dimensions : public exception {
public:
    invalid_type_dimensions(std::int64_t expected, std::int64_t given);
    invalid_type_dimensions(std::string_view type_text, std::int64_t expected, std::int64_t given);
};

// Throws nd::non_numeric_dtype for the dtype name "object".
[[noreturn]] void throw_object_dtype_not_numeric();

} // namespace nd
