/*
 * Looks up a table's column by forwarding to resolve_tensor, so both follow the same rules and
 * errors.
 */
#include "sqx/compile/table.hpp"

#include "sqx/compile/strategy_names.hpp"

namespace sqx::impl {

std::shared_ptr<heimdall::column_view> find_table_column(const table& t, const std::string& alias,
                                                         const std::string& name)
{
    return resolve_tensor(t, alias, name);
}

} // namespace sqx::impl
