/*
 * Validates a SELECT list and expands its star into the columns of the table's sources.
 * select_item_name gives each expression the name by which the other functions detect duplicates
 * and decide what the star leaves out. star_candidate_set works out which source columns remain
 * for the star, and pair_select_items takes such a set and builds the final entries in list order.
 * Conflicts in the list are reported as parser_error.
 */
#include "sqx/strategies/strategy_select_list.hpp"

#include <fmt/format.h>

#include "sqx/compile/exception.hpp"

namespace sqx::impl {
namespace {

constexpr std::size_t star_index = 0;

bool is_star(const selection_entry& item) noexcept
{
    return item.index() == star_index;
}

} // namespace

// The result is an (alias, name) pair. Callers rule out a star first, since std::get throws on
// one.
name_pair select_item_name(const selection_entry& item)
{
    const auto& expression = std::get<tensor_functor_expression>(item);
    if (!expression.name.empty()) {
        return {"", expression.name};
    }
    // Without an alias the item borrows the name of the one tensor it reads, so an expression over
    // a.x is named (a, x). With no tensor, or several, there is no such name.
    if (expression.references.size() != 1) {
        throw parser_error("SELECT tensor expression containing more than one tensor should be aliased.");
    }
    return {expression.references.front().table, expression.references.front().name};
}

void check_select_items(const std::vector<selection_entry>& items)
{
    bool star = false;
    std::set<name_pair> seen;
    for (const auto& item : items) {
        if (is_star(item)) {
            if (star) {
                throw parser_error("Multiple stars are not allowed in the selection list.");
            }
            star = true;
            continue;
        }
        auto pair = select_item_name(item);
        // Pairs are compared, so a.x and b.x both pass here; pair_select_items later rejects them
        // because their bare names clash.
        if (!seen.insert(pair).second) {
            throw parser_error(
                fmt::format("Multiple expressions for tensor '{}.{}' are not allowed in the selection list.",
                            pair.first, pair.second));
        }
    }
}

std::set<name_pair> star_candidate_set(const std::vector<selection_entry>& items, const table& t)
{
    std::set<name_pair> candidates;
    for (const auto& [alias, view] : t.datasets) {
        for (const auto& column : view->column_views()) {
            candidates.emplace(alias, column->name());
        }
    }
    for (const auto& item : items) {
        // A column selected explicitly is dropped so that the star does not give it twice: with
        // a.x and a.y in the table and a.x in the list, a.y remains.
        candidates.erase(is_star(item) ? name_pair{"", "*"} : select_item_name(item));
    }
    return candidates;
}

void insert_unique_tensor_name(std::set<std::string>& names, const std::string& name)
{
    if (!names.insert(name).second) {
        throw parser_error(fmt::format(
            "Tensor '{}' appears in multiple input datasets. Please specify which one should be selected.", name));
    }
}

std::vector<select_entry> pair_select_items(const std::vector<selection_entry>& items, const table& t,
                                            const std::set<name_pair>& star_candidates)
{
    // Gathered before any star is expanded, so an explicit name takes precedence wherever it
    // stands in the list.
    std::set<std::string> item_names;
    for (const auto& item : items) {
        if (!is_star(item)) {
            insert_unique_tensor_name(item_names, select_item_name(item).second);
        }
    }
    std::vector<select_entry> entries;
    for (const auto& item : items) {
        if (!is_star(item)) {
            // A null column marks an expression item. Entries point into `items`, which must
            // outlive them.
            entries.push_back({nullptr, &item});
            continue;
        }
        std::set<std::string> star_names;
        for (const auto& [alias, view] : t.datasets) {
            for (auto& column : view->column_views()) {
                const std::string& name = column->name();
                // Skipping explicit names also settles clashes between sources. With a(id, x) and
                // b(id, y), a lone star fails on id, while star plus a.id yields x, y and then the
                // chosen id.
                if (item_names.contains(name)) {
                    continue;
                }
                // The clash check precedes the candidate test, so a name held by two sources fails
                // even when one of them is not a candidate.
                insert_unique_tensor_name(star_names, name);
                if (name == order_score_column) {
                    continue;
                }
                if (star_candidates.contains(name_pair{alias, name})) {
                    entries.push_back({std::move(column), &item});
                }
            }
        }
    }
    return entries;
}

} // namespace sqx::impl
