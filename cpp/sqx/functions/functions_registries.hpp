#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fork_safe_mutex.hpp"
#include "nd/values/array.hpp"
#include "query_core/expr.hpp"
#include "query_core/function_calls.hpp"
#include "query_core/functor.hpp"
#include "sqx/compile/external_function.hpp"
#include "sqx/compile/parsing_context.hpp"

namespace sqx::impl {

// A built-in function: what a call compiles to, and how many plain
// arguments it takes (`any_arity` for any number).
struct global_function {
    static constexpr std::int32_t any_arity = impl::any_arity;

    std::function<query_core::generic_functor<nd::array>(const query_core::function_expr&, parsing_context&)> factory;
    std::int32_t arity = any_arity;
};

// The built-in functions by upper-case name. The table is fixed when it is
// first used and only read afterwards, so any thread may look names up.
class builtin_function_table {
public:
    using table = std::map<std::string, global_function, std::less<>>;

    explicit builtin_function_table(table entries) : entries_(std::move(entries)) {}

    // The entry of exactly this name (case-sensitive), or null.
    [[nodiscard]] const global_function* find(std::string_view name) const;

private:
    table entries_;
};

namespace functions_parser {

// The one table of built-in functions of the process.
const builtin_function_table& builtin_functions();

} // namespace functions_parser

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
// Registration, clean-up and the lookups of query compilation come from
// several threads; every access takes the registry's lock, so a compilation
// sees a registration either whole or not at all. Entries are copied out:
// no reference into the map leaves the lock.
class global_functions_registry {
public:
    static global_functions_registry& instance();

    // Registers or replaces the function of this name (upper-cased first).
    void add(std::string name, user_function function);
    // Registers the function under this name (upper-cased first) unless the
    // name is taken; false, and nothing changed, when it is.
    bool insert(std::string name, user_function function);
    // Removes the entry of this name (upper-cased first); sqx::exception
    // "The function with name '{NAME}' does not exist." when there is none.
    void remove(std::string_view name);
    // A copy of the entry of exactly this name, if any.
    [[nodiscard]] std::optional<user_function> find(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const;
    // The callable a call of `name` with `argument_count` arguments compiles
    // to, or none when no function has this exact name. A row function comes
    // wrapped to apply itself row by row to whole batches. A count other
    // than the registered one fails with sqx::parser_error "Function
    // \"{NAME}\" requires {n}arguments.".
    [[nodiscard]] std::optional<external_function> get_function(std::string_view name,
                                                                std::uint32_t argument_count) const;

private:
    // Every query compiling a call looks it up, so a fork may catch another
    // thread holding the lock.
    mutable base::fork_safe_mutex mutex_;
    std::map<std::string, user_function, std::less<>> entries_;
};

} // namespace sqx::impl
