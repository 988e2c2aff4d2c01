#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace query_core {

class expr;

// A reference to a column by its name.
struct column_reference {
    std::string name;
};

// A call of a named function on argument expressions.
struct function_call {
    std::string name;
    std::vector<expr> arguments;
};

// A compiled query expression: empty, a column reference or a function call.
class expr {
public:
    using value_type = std::variant<std::monostate, column_reference, function_call>;

    expr() noexcept = default;
    expr(column_reference reference) : value_(std::move(reference)) {}
    expr(function_call call) : value_(std::move(call)) {}

    [[nodiscard]] bool empty() const noexcept { return std::holds_alternative<std::monostate>(value_); }
    [[nodiscard]] const column_reference* as_column_reference() const noexcept
    {
        return std::get_if<column_reference>(&value_);
    }
    [[nodiscard]] const function_call* as_function_call() const noexcept
    {
        return std::get_if<function_call>(&value_);
    }
    [[nodiscard]] const value_type& value() const noexcept { return value_; }

private:
    value_type value_;
};

} // namespace query_core
