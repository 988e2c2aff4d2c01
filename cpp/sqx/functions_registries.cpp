#include "sqx/functions_registries.hpp"

#include "sqx/builtin_functions.hpp"
#include "sqx/exception.hpp"

namespace sqx {

functions_registry::~functions_registry() = default;

} // namespace sqx

namespace sqx::impl {

const global_functions_registry& global_functions_registry::instance()
{
    static const global_functions_registry registry(builtin_functions());
    return registry;
}

const global_function* global_functions_registry::find(std::string_view name) const
{
    const auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

user_functions_registry& user_functions_registry::instance()
{
    static user_functions_registry registry;
    return registry;
}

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

} // namespace

void user_functions_registry::add(std::string name, user_function function)
{
    std::string upper = upper_case(name);
    const std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::move(upper), std::move(function));
}

void user_functions_registry::remove(std::string_view name)
{
    const std::string upper = upper_case(name);
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(upper);
    if (it == entries_.end())
        throw exception("The function with name '" + upper + "' does not exist.");
    entries_.erase(it);
}

std::optional<user_function> user_functions_registry::find(std::string_view name) const
{
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(name);
    if (it == entries_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool user_functions_registry::contains(std::string_view name) const
{
    const std::lock_guard lock(mutex_);
    return entries_.find(name) != entries_.end();
}

} // namespace sqx::impl
