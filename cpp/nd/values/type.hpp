#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "icm/schema.hpp"
#include "icm/shape.hpp"
#include "nd/values/dtype.hpp"

namespace nd {

class type;

// The fields of a struct element type, in the order they were first added.
using type_schema = icm::schema<type>;

// The element of an array type: a dtype, or a shared struct schema.
using scalar_type = std::variant<dtype, std::shared_ptr<const type_schema>>;

// The dtype a scalar type reads as: its dtype, or object for a schema.
dtype scalar_dtype(const scalar_type& s) noexcept;

// The schema of a scalar type, or null when it holds a dtype.
const type_schema* scalar_schema(const scalar_type& s) noexcept;

// Equal dtypes, or two schemas with the same number of fields whose names
// and types agree position by position (each in its own field order). A
// dtype never equals a schema.
bool scalar_types_equal(const scalar_type& a, const scalar_type& b) noexcept;

// The type of an array: its shape and its scalar type.
class type {
public:
    // A scalar of dtype unknown.
    type() noexcept : scalar_(nd::dtype::unknown) {}
    // The scalar shape.
    explicit type(scalar_type scalar) : scalar_(std::move(scalar)) {}
    // `free_dimensions` extents of -1 (none: the scalar shape).
    type(scalar_type scalar, std::size_t free_dimensions);
    type(scalar_type scalar, icm::shape shape) : shape_(std::move(shape)), scalar_(std::move(scalar)) {}
    type(nd::dtype d, icm::shape shape) : shape_(std::move(shape)), scalar_(d) {}

    [[nodiscard]] const icm::shape& shape() const noexcept { return shape_; }
    [[nodiscard]] const scalar_type& scalar() const noexcept { return scalar_; }
    // The dtype (object for a struct schema).
    [[nodiscard]] nd::dtype dtype() const noexcept { return scalar_dtype(scalar_); }
    [[nodiscard]] bool is_struct() const noexcept { return scalar_schema(scalar_) != nullptr; }
    [[nodiscard]] const type_schema* schema() const noexcept { return scalar_schema(scalar_); }

    friend bool operator==(const type& a, const type& b) noexcept
    {
        return scalar_types_equal(a.scalar_, b.scalar_) && a.shape_ == b.shape_;
    }

private:
    icm::shape shape_;
    scalar_type scalar_;
};

// A scalar type wrapping a copy of the schema.
scalar_type make_schema_scalar(type_schema schema);

// Text of a scalar type: its dtype name ("text" for str), or one line per
// struct field joined by newlines ("name: text", or for a struct field
// "name:" followed by a newline and the field's indented text).
std::string to_string(const scalar_type& s);

// Text of a type: the scalar text for the scalar shape, else
// "array(dtype=<scalar text>, shape=<shape text>)". With `indent`, four
// blanks lead the text and follow every newline in it.
std::string to_string(const type& t, bool indent = false);

} // namespace nd
