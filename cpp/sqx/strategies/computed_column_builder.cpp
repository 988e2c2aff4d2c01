#include "sqx/strategies/computed_column_builder.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "heimdall/dataset_view.hpp"
#include "heimdall_common/row_rules.hpp"
#include "heimdall_common/transformed_column.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "sqx/compile/executor_errors.hpp"
#include "sqx/compile/placeholder_evaluation.hpp"
#include "sqx/compile/strategy_names.hpp"
#include "sqx/compile/virtual_columns.hpp"
#include "sqx/flow/group_fold_column.hpp"
#include "sqx/functions/transformed_tensor.hpp"

namespace sqx::impl {
namespace {

using column_ptr = std::shared_ptr<heimdall::column_view>;
using range_functor = query_core::generic_functor<nd::array>::range_functor;

// The shape of element 0 of the functor's result over one batch of the given
// rows (one per source, paired with its name); empty when the functor or the
// element refuses the placeholders.
icm::shape dry_run_shape(const range_functor& functor, const query_core::data_map& inputs,
                         const std::vector<std::string>& names, std::vector<nd::array> rows)
{
    morvenic_core::batch batch;
    batch.columns.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        batch.columns.push_back(morvenic_core::batch_column{names[i], std::move(rows[i])});
    }
    try {
        const placeholder_evaluation no_user_calls;
        return functor(morvenic_core::sample_range::slice(batch, 0, 1), inputs, 0)[0].shape();
    } catch (const std::exception&) {
        // A placeholder carries no values: an expression that needs them
        // (a division, a lookup, a user function) has no shape to tell.
        return icm::shape();
    }
}

// One placeholder row per source, of the source's dtype and of the shape
// `bound` picks. A source whose dtype cannot be made fails the build.
template <typename Bound>
std::vector<nd::array> placeholder_rows(const std::vector<column_ptr>& sources, Bound bound)
{
    std::vector<nd::array> rows;
    rows.reserve(sources.size());
    for (const auto& source : sources) {
        nd::array empty = nd::make_empty_array(heimdall_common::dtype_of(source->type()), bound(*source));
        rows.push_back(nd::impl::make_dynamic_array(icm::vector<nd::array>{std::move(empty)}));
    }
    return rows;
}

icm::shape at_least_one_dimension(icm::shape s)
{
    return s.ndim() == 0 ? icm::shape{1} : s;
}

column_ptr several_sources(std::vector<column_ptr> sources, query_core::data_map inputs, range_functor functor,
                           const std::string& alias)
{
    if (alias.empty()) {
        throw ambiguous_tensor_name(std::string(ambiguous_tensor_name_text));
    }
    std::int64_t length = sources.front()->size();
    std::vector<std::string> names;
    names.reserve(sources.size());
    for (const auto& source : sources) {
        length = std::min(length, source->size());
        names.push_back(source->name());
    }
    auto min_rows = placeholder_rows(sources, [](const heimdall::column_view& c) { return c.min_shape(); });
    auto max_rows = placeholder_rows(sources, [](const heimdall::column_view& c) { return c.max_shape(); });
    icm::shape min_shape = at_least_one_dimension(dry_run_shape(functor, inputs, names, std::move(min_rows)));
    icm::shape max_shape = at_least_one_dimension(dry_run_shape(functor, inputs, names, std::move(max_rows)));
    return std::make_shared<transformed_tensor>(std::move(sources), std::move(inputs), std::move(functor), alias,
                                                std::move(min_shape), std::move(max_shape), length);
}

// The row count of the largest table of the statement, a table counting the
// rows of its shortest column.
std::int64_t largest_table_length(const table& t)
{
    std::int64_t rows = 0;
    for (const auto& [alias, view] : t.datasets) {
        if (view) {
            rows = std::max(rows, heimdall::dataset_length(*view));
        }
    }
    return rows;
}

column_ptr no_sources(query_core::data_map inputs, range_functor functor, const std::string& alias, const table& t)
{
    // The one unnamed placeholder only tells the functor the batch's size.
    std::vector<nd::array> rows;
    rows.push_back(nd::make_empty_array(nd::dtype::int64, icm::shape{1}));
    const icm::shape shape = dry_run_shape(functor, inputs, {std::string()}, std::move(rows));
    return std::make_shared<heimdall_common::nullary_transformed_column>(std::move(functor), std::move(inputs), alias,
                                                                         largest_table_length(t), shape, shape);
}

} // namespace

std::vector<column_ptr> computed_sources(const std::vector<column_reference>& references, const table& t)
{
    std::vector<column_ptr> sources;
    sources.reserve(references.size());
    for (const auto& reference : references) {
        const column_ptr column = resolve_tensor(t, reference.table, reference.name);
        // The set keeps the ways in ascending order: the plain column first.
        for (const auto kind : reference.kinds) {
            switch (kind) {
            case reference_kind::data: sources.push_back(column); break;
            case reference_kind::shape: sources.push_back(make_shape_tensor(*column)); break;
            case reference_kind::sample_info: sources.push_back(make_sample_info_tensor(*column)); break;
            }
        }
    }
    return sources;
}

async::promise<column_ptr> build_computed_column(query_core::bound_values inputs,
                                                 const query_core::generic_functor<nd::array>& functor,
                                                 const std::vector<column_reference>& references,
                                                 const std::string& alias, const table& t)
{
    try {
        auto sources = computed_sources(references, t);
        range_functor batch = functor.batch_f();
        column_ptr column;
        if (sources.empty()) {
            column = no_sources(std::move(inputs), std::move(batch), alias, t);
        } else if (sources.size() == 1) {
            const std::string name = alias.empty() ? sources.front()->name() : alias;
            const column_ptr source = sources.front();
            column = std::make_shared<heimdall_common::unary_transformed_column>(std::move(batch), std::move(inputs),
                                                                                 name, std::move(sources.front()));
            // A reduction of a grouped column answers its values from folds
            // of every group made in one pass over the stored values.
            column = with_group_folds(std::move(column), functor.expression(), source);
        } else {
            column = several_sources(std::move(sources), std::move(inputs), std::move(batch), alias);
        }
        return async::make_fulfilled_promise(std::move(column));
    } catch (...) {
        return async::make_error_promise<column_ptr>(std::current_exception());
    }
}

} // namespace sqx::impl
