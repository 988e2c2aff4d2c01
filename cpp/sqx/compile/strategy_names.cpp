/*
 * Finds the column a reference means among the dataset views of a table. A qualified name goes
 * straight to its one dataset; a bare name is searched for in all of them and must be unique
 * unless it is the shared join key. Failures are thrown, so resolve_tensor does not return null.
 */
#include "sqx/compile/strategy_names.hpp"

#include "sqx/compile/exception.hpp"

namespace sqx::impl {
namespace {

std::shared_ptr<heimdall::column_view> first_named(const heimdall::dataset_view& view, const std::string& name)
{
    return view.column_view_named(name);
}

} // namespace

bool column_has_name(const heimdall::dataset_view& view, std::int32_t position, const std::string& name)
{
    // A position for which the view returns no column answers false instead of being dereferenced.
    const auto column = view.get_column_view(position);
    return column != nullptr && column->name() == name;
}

std::shared_ptr<heimdall::column_view> resolve_tensor(const table& t, const std::string& qualifier,
                                                      const std::string& name)
{
    if (!qualifier.empty()) {
        const auto it = t.datasets.find(qualifier);
        if (it == t.datasets.end()) {
            throw parser_error("Dataset alias " + qualifier + " in expression " + qualifier + "." + name +
                               " is not found.");
        }
        auto column = first_named(*it->second, name);
        if (column == nullptr) {
            throw tensor_does_not_exist(qualifier + "." + name);
        }
        return column;
    }
    // Both sides of the join must have this same name; for a join on a.id = b.key, a bare id is
    // still checked for ambiguity.
    const bool join_key = t.join_left_column == t.join_right_column && t.join_left_column == name;
    std::shared_ptr<heimdall::column_view> found;
    const std::string* found_alias = nullptr;
    for (const auto& [alias, view] : t.datasets) {
        auto column = first_named(*view, name);
        if (column == nullptr) {
            continue;
        }
        // The first match in the map's alias order wins: with id joined in a and b, a bare id is
        // a's column.
        if (join_key) {
            return column;
        }
        if (found != nullptr) {
            throw parser_error("Column " + name + " appears in multiple datasets aliases - " + *found_alias + " and " +
                               alias + ". Please specify which one is used.");
        }
        found = std::move(column);
        // Points at the key inside the map, which outlives the loop, so the message can name both
        // aliases.
        found_alias = &alias;
    }
    if (found == nullptr) {
        throw tensor_does_not_exist(name);
    }
    return found;
}

} // namespace sqx::impl
