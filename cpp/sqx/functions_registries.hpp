#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nd/array.hpp"
#include "query_core/expr.hpp"
#include "query_core/functor.hpp"
#include "sqx/external_function.hpp"
#include "sqx/parsing_context.hpp"

namespace sqx::impl {

// A built-in function: what a call compiles to, and how many plain
// arguments it takes (`any_arity` for any number).
struct global_function {
    static constexpr std::int32_t any_arity = std::numeric_limits<std::int32_t>::max();

    std::function<query_core::generic_functor<nd::array>(const query_core::function_expr&, parsing_context&)> factory;
    std::int32_t arity = any_arity;
};

// The built-in functions by upper-case name. The table is fixed when it is
// first used and only read afterwards, so any thread may look names up.
class global_functions_registry {
public:
    using table = std::map<std::string, global_function, std::less<>>;

    explicit global_functions_registry(table entries) : entries_(std::move(entries)) {}

    static const global_functions_registry& instance();

    // The entry of exactly this name (case-sensitive), or null.
    [[nodiscard]] const global_function* find(std::string_view name) const;

private:
    table entries_;
};

// A function registered by the user (from Python) under its name.
// `whole_array` false (what registration from Python stores): the function
// takes one row of each argument and returns one row, and a call applies it
// lazily, row by row. True: it takes and returns whole batches.
struct user_function {
    std::uint32_t argument_count = 0;
    external_function function;
    bool whole_array = false;
};

// The process-wide functions registered by the user, created on first use.
// Registration and lookups may come from several threads; every access takes
// the registry's lock.
class user_functions_registry {
public:
    static user_functions_registry& instance();

    // Registers or replaces the function of this name.
    void add(std::string name, user_function function);
    // Removes the entry of this name (upper-cased first); sqx::exception
    // "The function with name '{NAME}' does not exist." when there is none.
    void remove(std::string_view name);
    // A copy of the entry of exactly this name, if any.
    [[nodiscard]] std::optional<user_function> find(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, user_function, std::less<>> entries_;
};

} // namespace sqx::impl
