#include "sqx/functions/functions_registries.hpp"

#include "icm/vector.hpp"
#include "nd/kernels/dynamic_transformed_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/functions/builtin_functions.hpp"

namespace sqx {

functions_registry::~functions_registry() = default;

} // namespace sqx

namespace sqx::impl {

namespace {

std::string upper_case(std::string_view name)
{
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

// Passes on a row that was computed already.
nd::array computed_row(nd::array row)
{
    return row;
}

// A row function applied to a whole batch: `call_row(i)` is called exactly
// once for every row i, in row order, and the batch keeps the results. The
// rows are computed here and not on each read, because the reads of a batch
// (its header, a shape check, then the values) take every row several
// times, and a user function may have side effects and takes the
// interpreter lock. The result has the lazily transformed array's header and
// reads, over the kept rows: the dtype and ndim of row 0, rows of any shape.
template <typename CallRow>
nd::array apply_to_rows(std::uint64_t rows, const CallRow& call_row)
{
    icm::vector<nd::array> results;
    results.reserve(rows);
    for (std::uint64_t i = 0; i < rows; ++i) {
        results.push_back(call_row(i));
    }
    return nd::impl::make_dynamic_transformed_array(nd::impl::make_dynamic_array(std::move(results)), &computed_row);
}

// A row function applied to whole batches. An empty (or null) batch calls
// nothing and has the header the lazy array gives it.
external_function row_by_row(const external_function& f)
{
    switch (f.index()) {
    case 1:
        return std::function<nd::array(const nd::array&)>([fn = std::get<1>(f)](const nd::array& x) {
            if (x.is_null() || x.size() == 0) {
                return nd::impl::make_dynamic_transformed_array(x, &computed_row);
            }
            return apply_to_rows(x.size(), [&](std::uint64_t i) { return fn(x[i]); });
        });
    case 2:
        return std::function<nd::array(const nd::array&, const nd::array&)>(
            [fn = std::get<2>(f)](const nd::array& a, const nd::array& b) {
                if (a.is_null() || a.size() == 0) {
                    return nd::impl::make_dynamic_transformed_array_2(a, b, [](nd::array x, nd::array) { return x; });
                }
                return apply_to_rows(a.size(), [&](std::uint64_t i) { return fn(a[i], b[i]); });
            });
    default: return f;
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
        if (it == entries_.end()) {
            throw exception("The function with name '" + upper + "' does not exist.");
        }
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
    if (!entry) {
        return std::nullopt;
    }
    if (argument_count != entry->argument_count) {
        throw parser_error("Function \"" + std::string(name) + "\" requires " + std::to_string(entry->argument_count) +
                           "arguments.");
    }
    return entry->whole_array ? std::move(entry->function) : row_by_row(entry->function);
}

} // namespace sqx::impl
