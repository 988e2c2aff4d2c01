#include "sqx/functions_registries.hpp"

#include "nd/dynamic_transformed_array.hpp"
#include "nd/dynamic_transformed_array_2.hpp"
#include "sqx/builtin_functions.hpp"
#include "sqx/exception.hpp"

namespace sqx {

functions_registry::~functions_registry() = default;

} // namespace sqx

namespace sqx::impl {

namespace {

std::string upper_case(std::string_view name)
{
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// A row function applied to whole batches: the result is lazy, row i is the
// function of row i of each argument, computed when read.
external_function row_by_row(const external_function& f)
{
    switch (f.index()) {
    case 1:
        return std::function<nd::array(const nd::array&)>([fn = std::get<1>(f)](const nd::array& x) {
            return nd::impl::make_dynamic_transformed_array(x, [fn](nd::array row) { return fn(row); });
        });
    case 2:
        return std::function<nd::array(const nd::array&, const nd::array&)>(
            [fn = std::get<2>(f)](const nd::array& a, const nd::array& b) {
                return nd::impl::make_dynamic_transformed_array_2(
                    a, b, [fn](nd::array x, nd::array y) { return fn(x, y); });
            });
    default:
        return f;
    }
}

} // namespace

const global_function* builtin_function_table::find(std::string_view name) const
{
    const auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

const builtin_function_table& functions_parser::builtin_functions()
{
    static const builtin_function_table table(make_builtin_functions());
    return table;
}

global_functions_registry& global_functions_registry::instance()
{
    static global_functions_registry registry;
    return registry;
}

namespace {

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const registry_made_at_load = &global_functions_registry::instance();

} // namespace

void global_functions_registry::add(std::string name, user_function function)
{
    std::string upper = upper_case(name);
    const std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::move(upper), std::move(function));
}

bool global_functions_registry::insert(std::string name, user_function function)
{
    std::string upper = upper_case(name);
    const std::lock_guard lock(mutex_);
    return entries_.try_emplace(std::move(upper), std::move(function)).second;
}

void global_functions_registry::remove(std::string_view name)
{
    const std::string upper = upper_case(name);
    // The entry leaves the map under the lock but is destroyed after it: its
    // callable may hold a Python function, whose release takes the
    // interpreter lock, and no lock is held across that wait.
    std::optional<user_function> removed;
    {
        const std::lock_guard lock(mutex_);
        const auto it = entries_.find(upper);
        if (it == entries_.end())
            throw exception("The function with name '" + upper + "' does not exist.");
        removed = std::move(it->second);
        entries_.erase(it);
    }
}

std::optional<user_function> global_functions_registry::find(std::string_view name) const
{
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(name);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool global_functions_registry::contains(std::string_view name) const
{
    const std::lock_guard lock(mutex_);
    return entries_.find(name) != entries_.end();
}

std::optional<external_function> global_functions_registry::get_function(std::string_view name,
                                                                         std::uint32_t argument_count) const
{
    auto entry = find(name);
    if (!entry)
        return std::nullopt;
    if (argument_count != entry->argument_count)
        throw parser_error("Function \"" + std::string(name) + "\" requires " +
                           std::to_string(entry->argument_count) + "arguments.");
    return entry->whole_array ? std::move(entry->function) : row_by_row(entry->function);
}

} // namespace sqx::impl
