/*
 * Supplies the default data flow, in which only the resolve step is set here, and the check that
 * turns a missing operation into an exception naming it.
 */
#include "sqx/strategy_data_flow.hpp"

#include <fmt/format.h>

#include "sqx/create_parsing_context.hpp"
#include "sqx/exception.hpp"

namespace sqx::impl {

const data_flow& default_data_flow()
{
    // Built once, on the first call; later calls share the same object.
    static const data_flow flow = [] {
        data_flow f;
        f.resolve_function = [](const table& t, const statement_references& references, const nd::array& parameters,
                                const options& o) { return create_parsing_context(t, references, parameters, o); };
        return f;
    }();
    return flow;
}

void require_operation(bool wired, const char* name)
{
    if (!wired) {
        throw exception(fmt::format("Query data flow operation '{}' is not available.", name));
    }
}

} // namespace sqx::impl
