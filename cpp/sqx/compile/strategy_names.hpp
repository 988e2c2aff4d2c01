#pragma once

// Column references resolved against the FROM sources of a statement: a
// qualified reference a.x in source a, a bare x in the one source that has
// it (or, after a JOIN on two equally named keys, the key column of the
// first source in alias order). Names compare byte for byte.

#include <cstdint>
#include <memory>
#include <string>

#include "heimdall/column_view.hpp"
#include "heimdall/dataset_view.hpp"
#include "sqx/compile/table.hpp"

namespace sqx::impl {

// The column, shared with its view. Refusals: sqx::parser_error "Dataset
// alias {} in expression {}.{} is not found." for an unknown alias,
// "Column {} appears in multiple datasets aliases - {} and {}. Please specify
// which one is used." for a bare name in two sources, and
// sqx::tensor_does_not_exist for a name no source (or not the named one)
// has.
std::shared_ptr<heimdall::column_view> resolve_tensor(const table& t, const std::string& qualifier,
                                                      const std::string& name);

// Whether the view's column at `position` is named exactly `name`.
bool column_has_name(const heimdall::dataset_view& view, std::int32_t position, const std::string& name);

} // namespace sqx::impl
