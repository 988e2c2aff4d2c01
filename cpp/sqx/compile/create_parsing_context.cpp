/*
 * Builds the context a statement is compiled against, from the tables, the references collected
 * from the statement, its parameters and the options. create_parsing_context first finds a
 * providing column for each external function and requests the function, which arrives through a
 * promise. build_context then assembles the columns, class names and functions, either at once
 * when there is nothing to wait for or in a continuation after the lookups. The order of the
 * references fixes the position of a column in the context, and literal conversion addresses
 * columns by that position.
 */
#include "sqx/compile/create_parsing_context.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "async/when_all.hpp"
#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "morvenic_core/types/type_kind.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/virtual_columns.hpp"

namespace sqx::impl {
namespace {

using async::targets::here;
using function_map = std::map<std::string, external_function, std::less<>>;

// The first column of the sources, tables in alias order and columns by
// index, that offers `name`.
functions_registry* provider_of(const table& sources, const std::string& name)
{
    for (const auto& [alias, view] : sources.datasets) {
        for (const auto& column : view->column_views()) {
            // Columns that offer no functions give null here and are passed over. The pointer
            // returned in the end is a plain one and keeps no column alive.
            auto* registry = dynamic_cast<functions_registry*>(column.get());
            if (registry == nullptr) {
                continue;
            }
            const auto names = registry->function_names();
            for (const auto& offered : names) {
                if (offered == name) {
                    return registry;
                }
            }
        }
    }
    return nullptr;
}

// The length comes from the buffer, so the text needs no terminating zero and may contain zero
// bytes.
std::string text_of(const nd::array& a)
{
    const auto bytes = a.data();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A dynamic array gives one name per element, any other array a single name, and metadata without
// the entry an empty list. The order is kept because class_index returns positions in this list.
std::vector<std::string> class_names_of(heimdall::column_view& column)
{
    std::vector<std::string> names;
    try {
        const nd::dict metadata = column.metadata();
        if (!metadata.has_holder() || !metadata.contains("class_names")) {
            return names;
        }
        const nd::array value = metadata.at("class_names");
        if (value.is_dynamic()) {
            const std::uint64_t count = value.size();
            for (std::uint64_t i = 0; i < count; ++i) {
                names.push_back(text_of(value[i]));
            }
        } else {
            names.push_back(text_of(value));
        }
    } catch (...) {
        base::log_warning(base::logger_names::root, "Failed to extract class_names from metadata.");
        // Drops the names read before the failure, so the list is either complete or empty. The
        // context is still built, and a class name compared with this column is then refused by
        // class_index.
        names.clear();
    }
    return names;
}

parsing_context build_context(const table& sources, const statement_references& references, function_map functions,
                              const nd::array& parameters, const sqx::options& options)
{
    parsing_context context;
    for (const auto& reference : references.columns) {
        const auto column = find_table_column(sources, reference.table, reference.name);
        // One reference adds a column per kind it lists. If the first reference has the kinds data
        // and shape, it takes positions 0 and 1, and the next reference starts at 2.
        for (const auto kind : reference.kinds) {
            switch (kind) {
            case reference_kind::data: context.columns.push_back(column->shared_from_this()); break;
            case reference_kind::shape: context.columns.push_back(make_shape_tensor(*column)); break;
            case reference_kind::sample_info: context.columns.push_back(make_sample_info_tensor(*column)); break;
            }
            // Pushed inside the loop over kinds, in step with the column, so column_tables[i] is
            // the table of columns[i].
            context.column_tables.push_back(reference.table);
        }
    }
    for (const auto& column : context.columns) {
        // The search for an existing entry comes before class_names_of, so metadata is read once
        // per column name, and a later column of the same name shares the entry of the first.
        if (column->htype() == static_cast<std::uint8_t>(morvenic_core::htype::class_label) &&
            context.class_names.find(column->name()) == context.class_names.end()) {
            context.class_names.emplace(column->name(), class_names_of(*column));
        }
    }
    context.data_calls = references.data_calls;
    context.external_functions = std::move(functions);
    context.parameters = parameters;
    context.current_column = -1;
    context.options = options;
    return context;
}

} // namespace

// A function that no column offers throws from this call itself, while a failure in build_context
// arrives through the returned promise; callers meet errors in both ways.
async::promise<parsing_context> create_parsing_context(const table& sources, const statement_references& references,
                                                       const nd::array& parameters, const sqx::options& options)
{
    std::vector<async::promise<external_function>> lookups;
    lookups.reserve(references.external_functions.size());
    for (const auto& function : references.external_functions) {
        auto* provider = provider_of(sources, function.name);
        if (provider == nullptr) {
            throw external_function_not_found(function.name);
        }
        lookups.push_back(provider->get_function(function.name, function.argument_count));
    }
    // Collected in the same order as the lookups, so that index i pairs a name with its function
    // once the results are there.
    std::vector<std::string> names;
    names.reserve(references.external_functions.size());
    for (const auto& function : references.external_functions) {
        names.push_back(function.name);
    }
    if (lookups.empty()) {
        // No function to wait for: the context at once, without a chain that
        // copies the sources and references. A failure to build it fails the
        // promise, as it would in the chain.
        try {
            return async::make_fulfilled_promise(build_context(sources, references, {}, parameters, options));
        } catch (...) {
            return async::make_error_promise<parsing_context>(std::current_exception());
        }
    }
    auto joined = async::when_all(std::move(lookups), impl::evaluation_target());
    // The continuation may run after this call has returned, so it holds its own copies of the
    // arguments instead of references to the caller's objects.
    return std::move(joined).then(
        [sources, references, parameters, options, names = std::move(names)](std::vector<external_function> found) {
            function_map functions;
            for (std::size_t i = 0; i < found.size() && i < names.size(); ++i) {
                // The first reference of a name keeps its function.
                functions.emplace(names[i], std::move(found[i]));
            }
            return build_context(sources, references, std::move(functions), parameters, options);
        },
        here());
}

} // namespace sqx::impl
