#pragma once

// What the executor makes of one item of a SELECT list: a star (with the
// subscripts to apply to every column), or the deferred compilation of the
// item into a computed column.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "async/promise.hpp"
#include "nd/values/array.hpp"
#include "query_core/data_reference.hpp"
#include "query_core/expr.hpp"
#include "query_core/functor.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/predicates.hpp"
#include "sqx/compile/statement_references.hpp"
#include "sqx/compile/table.hpp"

namespace sqx {

// A select item compiled once its parsing context is ready.
struct tensor_functor_expression {
    struct async_data {
        query_core::generic_functor<nd::array> functor;
        // The DATA samples of the context the item was compiled in.
        std::vector<query_core::data_reference> references;
    };

    // The columns the item names, each once, in order of first appearance.
    std::vector<impl::column_reference> references;
    // The item's alias; empty without one.
    std::string name;
    // Fulfilled on a worker when the context is ready and the item compiled;
    // failed with the error of either step. Shared by copies of the entry.
    std::shared_ptr<async::promise<async_data>> data;
};

namespace impl {

// Tag 0: the subscripts of a star (empty for a plain star); tag 1: a
// computed item.
using selection_entry = std::variant<subscript_list, tensor_functor_expression>;

// The entry of one select item. Compilation errors of the item (unknown
// columns, type errors, refused expressions) do not surface here: they fail
// the entry's `data` promise. `owner` is kept alive by the compilation until
// it is done.
selection_entry make_selection_entry(const query_core::expr& e, const std::string& alias, const table& sources,
                                     std::shared_ptr<const void> owner, const nd::array& parameters,
                                     const sqx::options& options);

} // namespace impl
} // namespace sqx
