/*
 * Resolves a column name, with or without a dataset alias, to the column view in a table's
 * sources. Both forms search a source by exact name; they differ in that an alias picks one
 * source, while a bare name must match in exactly one of them.
 */
#include "sqx/table.hpp"

#include "sqx/exception.hpp"

namespace sqx::impl {
namespace {

std::shared_ptr<heimdall::column_view> column_named(const heimdall::dataset_view& view, const std::string& name)
{
    const std::int32_t count = view.columns_count();
    for (std::int32_t i = 0; i < count; ++i) {
        // The lowest index wins when a view repeats a name, so duplicates inside one source are
        // not reported as ambiguous.
        auto column = view.get_column_view(i);
        if (column != nullptr && column->name() == name) {
            return column;
        }
    }
    return nullptr;
}

} // namespace

std::shared_ptr<heimdall::column_view> find_table_column(const table& t, const std::string& alias,
                                                         const std::string& name)
{
    if (!alias.empty()) {
        const auto it = t.datasets.find(alias);
        if (it == t.datasets.end()) {
            throw parser_error("Dataset alias " + alias + " in expression " + alias + "." + name + " is not found.");
        }
        auto column = column_named(*it->second, name);
        if (column == nullptr) {
            throw tensor_does_not_exist(alias + "." + name);
        }
        return column;
    }
    std::shared_ptr<heimdall::column_view> found;
    const std::string* found_alias = nullptr;
    // The loop goes on after a match, since only a full pass can show that no second source has
    // the name.
    for (const auto& [candidate_alias, view] : t.datasets) {
        auto column = column_named(*view, name);
        if (column == nullptr) {
            continue;
        }
        if (found != nullptr) {
            throw parser_error("Column " + name + " appears in multiple datasets aliases - " + *found_alias + " and " +
                               candidate_alias + ". Please specify which one is used.");
        }
        found = std::move(column);
        // Points at the key inside `t.datasets`, which outlives the loop, so the error above can
        // name the earlier source.
        found_alias = &candidate_alias;
    }
    if (found == nullptr) {
        throw tensor_does_not_exist(name);
    }
    return found;
}

} // namespace sqx::impl
