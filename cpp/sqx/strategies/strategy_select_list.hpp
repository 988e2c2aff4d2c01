#pragma once

// The result columns a SELECT list yields, in order: every expression item
// names one column, and the star stands for the source columns that no
// item names, sources in alias order and columns in view order. Runs on the
// compiling thread and reads no row.

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "heimdall/column_view.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/strategies/selection_entry.hpp"

namespace sqx::impl {

// (qualifier, name); ordered qualifier first, byte-wise.
using name_pair = std::pair<std::string, std::string>;

// The internal score column an ordering by float scores adds to a source; a
// star never shows it.
inline constexpr std::string_view order_score_column = "_order_score_";

// The item's name pair: ("", alias) with an alias, else the qualifier and
// name of the one column the expression reads. An expression reading no
// column or several is refused with sqx::parser_error "SELECT tensor
// expression containing more than one tensor should be aliased.". A star
// item is a programming error (std::bad_variant_access).
name_pair select_item_name(const selection_entry& item);

// Refuses a second star ("Multiple stars are not allowed in the selection
// list.") and two expression items of one name pair ("Multiple expressions
// for tensor '{}.{}' are not allowed in the selection list."), with
// sqx::parser_error.
void check_select_items(const std::vector<selection_entry>& items);

// Every (alias, column name) of the table's sources minus the items' name
// pairs (a star's pair is ("", "*")).
std::set<name_pair> star_candidate_set(const std::vector<selection_entry>& items, const table& t);

// Inserts the name; a name already there is refused with sqx::parser_error
// "Tensor '{}' appears in multiple input datasets. Please specify which one
// should be selected.".
void insert_unique_tensor_name(std::set<std::string>& names, const std::string& name);

// One result column: a source column the star expands to, or null for an
// expression item. Both refer to objects the caller keeps alive.
struct select_entry {
    std::shared_ptr<heimdall::column_view> column;
    const selection_entry* item = nullptr;
};

// The entries of the items in result-column order.
std::vector<select_entry> pair_select_items(const std::vector<selection_entry>& items, const table& t,
                                            const std::set<name_pair>& star_candidates);

} // namespace sqx::impl
