#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "icm/vector.hpp"
#include "nd/values/array.hpp"

namespace query_core {

class expr;

// Expressions in a vector are kept on the mimalloc heap, as every container
// of the compiler is.
using expr_vector = icm::vector<expr>;
// One argument of a pair call: (key expression, value expression).
using expr_pair = std::pair<expr, expr>;
using expr_pair_vector = icm::vector<expr_pair>;
// The arguments of a call: a plain list (alternative 0) or pairs (1).
using function_argument_list = std::variant<expr_vector, expr_pair_vector>;

// `*` in a select list or a call; the table qualifier is not kept.
struct star_expr {};

// A `?` placeholder: the 0-based parameter number.
struct parameter_expr {
    std::int32_t index = 0;
};

// A column reference; `table` is empty when the reference is unqualified.
struct column_expr {
    std::string name;
    std::string table;
};

// A call; `name` is upper-cased when the tree is built, so lookups are exact.
struct function_expr {
    std::string name;
    std::shared_ptr<const function_argument_list> arguments;
};

enum class unary_op : std::uint8_t {
    logical_not = 0,
    negate = 1,
    is_null = 2,
};

struct unary_expr {
    std::shared_ptr<const expr> operand;
    unary_op op = unary_op::logical_not;
};

enum class binary_op : std::uint8_t {
    add = 0,
    subtract = 1,
    multiply = 2,
    divide = 3,
    modulo = 4,
    equal = 5,
    not_equal = 6,
    less = 7,
    less_equal = 8,
    greater = 9,
    greater_equal = 10,
    logical_and = 11,
    logical_or = 12,
    // The right operand is a list_expr of the values.
    in = 13,
    like = 14,
    not_like = 15,
    ilike = 16,
};

struct binary_expr {
    // (left, right).
    std::shared_ptr<const std::pair<expr, expr>> operands;
    binary_op op = binary_op::add;
};

enum class ternary_op : std::uint8_t {
    between = 0,
};

struct ternary_expr {
    // For between: value, lower bound, upper bound.
    std::shared_ptr<const std::array<expr, 3>> operands;
    ternary_op op = ternary_op::between;
};

// An array literal `[a, b]`, and the value list of IN.
struct list_expr {
    std::shared_ptr<const expr_vector> elements;
};

// `x[1, 2:5]`: each index is an integer literal, a slice or another expression.
struct index_expr {
    std::shared_ptr<const expr> operand;
    std::shared_ptr<const expr_vector> indices;
};

// `x['key']`.
struct key_expr {
    std::shared_ptr<const expr> operand;
    std::shared_ptr<const std::string> key;
};

// `x[y]` for an arbitrary expression y.
struct dynamic_index_expr {
    std::shared_ptr<const expr> operand;
    std::shared_ptr<const expr> index;
};

// `start:stop:step`; an omitted part is the empty expression.
struct slice_expr {
    std::shared_ptr<const std::array<expr, 3>> parts;
};

// The tag of an expression; the values are part of the interface (the
// compilers and the printer dispatch on them).
enum class expr_tag : std::uint8_t {
    float_literal = 0,
    string_literal = 1,
    integer_literal = 2,
    boolean_literal = 3,
    array_constant = 4,
    star = 5,
    parameter = 6,
    column = 7,
    function = 8,
    unary = 9,
    binary = 10,
    ternary = 11,
    list = 12,
    index = 13,
    key = 14,
    dynamic_index = 15,
    slice = 16,
    empty = 17,
};

// A compiled query expression: a value type whose children are shared and
// never modified after construction, so copies are cheap and share their
// subtrees. Copies may be read from several threads at once.
class expr {
public:
    using value_type = std::variant<double, std::string, std::int64_t, bool, nd::array, star_expr, parameter_expr,
                                    column_expr, function_expr, unary_expr, binary_expr, ternary_expr, list_expr,
                                    index_expr, key_expr, dynamic_index_expr, slice_expr, std::monostate>;

    // The empty expression (tag 17).
    expr() noexcept : value_(std::monostate{}) {}
    // Any one alternative; literals are given by their C++ type (double,
    // std::string, std::int64_t, bool).
    template <typename T>
        requires std::is_constructible_v<value_type, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, expr>)
    expr(T&& value) : value_(std::forward<T>(value))
    {
    }

    // Gives the expression the array-constant alternative (4).
    expr& operator=(nd::array constant)
    {
        value_ = std::move(constant);
        return *this;
    }

    [[nodiscard]] expr_tag tag() const noexcept { return static_cast<expr_tag>(value_.index()); }
    [[nodiscard]] bool empty() const noexcept { return tag() == expr_tag::empty; }

    template <typename T>
    [[nodiscard]] bool holds() const noexcept
    {
        return std::holds_alternative<T>(value_);
    }
    // The alternative T; the standard variant-access error for another one.
    template <typename T>
    [[nodiscard]] const T& get() const
    {
        return std::get<T>(value_);
    }
    template <typename T>
    [[nodiscard]] const T* get_if() const noexcept
    {
        return std::get_if<T>(&value_);
    }
    [[nodiscard]] const value_type& value() const noexcept { return value_; }

private:
    value_type value_;
};

static_assert(std::variant_size_v<expr::value_type> == 18);
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(expr_tag::array_constant), expr::value_type>,
                   nd::array>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(expr_tag::slice), expr::value_type>,
                             slice_expr>);

// Node builders: each shared container is made with one allocation for its
// control block and its value.
expr make_function(std::string name, expr_vector arguments);
expr make_function(std::string name, expr_pair_vector arguments);
expr make_unary(unary_op op, expr operand);
expr make_binary(binary_op op, expr left, expr right);
expr make_ternary(ternary_op op, expr value, expr lower, expr upper);
expr make_list(expr_vector elements);
expr make_index(expr operand, expr_vector indices);
expr make_key(expr operand, std::string key);
expr make_dynamic_index(expr operand, expr index);
expr make_slice(expr start, expr stop, expr step);

// The plain argument vector of a call; query_core::exception "Function {}
// has argument pairs, instead of a list of arguments" for a pair call.
const expr_vector& function_arguments(const function_expr& call);
// The pairs of a pair call; query_core::exception "Function {} has a list of
// arguments, instead of argument pairs" for a plain call.
const expr_pair_vector& function_argument_pairs(const function_expr& call);

// Strips index, key and dynamic-index subscripts: the expression they apply
// to (the subscripted column, as a rule).
const expr& subscript_base(const expr& e) noexcept;

} // namespace query_core
