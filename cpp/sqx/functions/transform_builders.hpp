#pragma once

// The builders that lift a function over arrays into a built-in query
// function. Each returns the factory stored in the built-in table: it
// compiles the call's arguments once, and the functor it returns evaluates
// them per batch and wraps the element function into a lazy array whose
// rows are computed only when read.

#include <cstdint>
#include <optional>

#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "sqx/functions/functions_registries.hpp"

namespace sqx::impl::functions_parser {

using factory = decltype(global_function::factory);

using unary_function = nd::array (*)(nd::array);
using binary_function = nd::array (*)(nd::array, nd::array);
using boolean_unary_function = bool (*)(const nd::array&);
using optional_argument_function = nd::array (*)(const nd::array&, std::optional<std::int32_t>);

// The dtype of f's rows, from the argument dtypes.
using unary_result_dtype = nd::dtype (*)(nd::dtype);
using binary_result_dtype = nd::dtype (*)(nd::dtype, nd::dtype);

// Row i of the result is f(row i of the argument). Declared type and htype
// are the argument's, the dtype replaced by `result` when given: a key of
// ORDER BY or GROUP BY is chosen by the declared dtype, and integer keys
// would cut the fractions of a norm or mean of an integer column.
factory create_unary_transform_function(unary_function f, unary_result_dtype result = nullptr);

// A reduction: row i is f(the values of row i of the argument that are
// present); a row of missing values only gives a missing value. Declared
// rows are scalars of the argument's dtype, or of `result` when it is given;
// the htype is the argument's.
factory create_reduction_function(unary_function f, unary_result_dtype result = nullptr);

// Row i is f(row i of the first, row i of the second argument). Declared
// dtype: `result` of the two arguments' dtypes when given, else their
// promotion; htype generic.
factory create_binary_transform_function(binary_function f, binary_result_dtype result = nullptr);

// The row shape of f's result, from the two arguments' declared row shapes.
using binary_result_shape = icm::shape (*)(const icm::shape&, const icm::shape&);

// As create_binary_transform_function, with the declared row shape given by
// `shape` (a similarity gives one value per pair of rows, not a row of the
// first argument's shape).
factory create_shaped_binary_transform_function(binary_function f, binary_result_shape shape,
                                                binary_result_dtype result = nullptr);

// BM25_SIMILARITY outside an index-served ordering: the binary builder over
// an element function that always refuses with sqx::parser_error
// "BM25_SIMILARITY cannot be used without index.".
factory create_refusing_bm25_function();

// Row i is the bool f(row i of the argument); declared dtype bool.
factory create_boolean_unary_transform_function(boolean_unary_function f);

// f applied once to the two whole argument batches (f is itself lazy and
// element-wise); declared dtype bool.
factory create_boolean_binary_transform_function(binary_function f);

// One argument, and an optional second that must fold to an integer at
// compile time: row i is f(row i of the argument, the folded value). More
// than two arguments throw sqx::parser_error "Function \"{}\" requires
// maximum 2 arguments, got: {}".
factory create_boolean_binary_transform_with_one_optional_arg(optional_argument_function f);

} // namespace sqx::impl::functions_parser
