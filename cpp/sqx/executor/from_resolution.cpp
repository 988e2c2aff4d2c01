#include "sqx/executor/from_resolution.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "async/continuation_target.hpp"
#include "async/post_to_main_queue.hpp"
#include "async/when_all.hpp"
#include "heimdall_common/resized_column.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/executor_errors.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/executor/joins.hpp"
#include "sqx/executor/open_query_source.hpp"

namespace sqx {

from_host::~from_host() = default;

const query_source_registry& from_host::registry() const
{
    return query_source_registry::instance();
}

namespace {

using view_ptr = std::shared_ptr<heimdall::dataset_view>;
using run_flag = std::shared_ptr<std::atomic<bool>>;

// The view itself when its columns are all as long as the longest, so a
// cached source stays one object in every table that holds it. A view whose
// columns share their rows is never padded: its lengths read one after
// another differ only when rows were added or deleted between the reads,
// and padding it would hide the columns' indexes from the query.
view_ptr equalized(const view_ptr& view)
{
    if (view->columns_share_rows()) {
        return view;
    }
    // Both walks read one state of the columns each; the resized view reads
    // its source's columns again.
    const std::int64_t longest = impl::view_row_count(*view);
    for (const auto& column : view->column_views()) {
        if (column != nullptr && column->size() != longest) {
            return heimdall_common::make_resized_dataset(view, longest);
        }
    }
    return view;
}

table single_source(std::string alias, view_ptr view)
{
    table t;
    t.datasets.emplace(std::move(alias), std::move(view));
    return t;
}

async::promise<table> resolve_without_from(const from_host& host)
{
    auto view = host.start_view();
    if (view == nullptr) {
        return async::make_error_promise<table>(std::make_exception_ptr(source_not_found(std::string(no_source_text))));
    }
    return async::make_fulfilled_promise(single_source("", equalized(view)));
}

async::promise<table> resolve_subquery(const std::shared_ptr<from_host>& host, const hsql::SelectStatement* statement,
                                       std::string alias, run_flag run_cancelled)
{
    // The nested result is used as the statement produced it: no length
    // equalisation.
    return host->run_subquery(*statement, std::move(run_cancelled))
        .then([alias = std::move(alias)](view_ptr view) { return single_source(alias, std::move(view)); },
              async::targets::main_queue());
}

async::promise<table> resolve_name(const std::shared_ptr<from_host>& host, std::string name, std::string alias,
                                   run_flag run_cancelled)
{
    return async::post_to_main_queue([host, name = std::move(name), alias = std::move(alias),
                                      run_cancelled = std::move(run_cancelled)]() -> async::promise<table> {
        // The task may run after the cancel set the flag but before it
        // reached the posted promise: a name nobody waits for is not opened.
        if (run_was_cancelled(run_cancelled)) {
            return cancelled_run_stage<table>();
        }
        const source_cache::key key{name, host->parameters_for(name)};
        // The open itself goes on after a cancel: the cache shares it with
        // every resolution of the host that names the source, and keeps the
        // view only once it is whole.
        return host->opened_sources()
            .get_or_open(key, [&host, &key] { return open_query_source(host->registry(), key.first, key.second); })
            .then(
                [alias, run_cancelled](view_ptr chosen) {
                    // The open may complete inline as the cancel comes; the
                    // view's lengths are not read for a cancelled run.
                    if (run_was_cancelled(run_cancelled)) {
                        throw async::operation_cancelled();
                    }
                    // The run reads the source's state of this moment.
                    return single_source(alias, equalized(chosen->query_snapshot()));
                },
                async::targets::main_queue());
    });
}

async::promise<table> resolve_list(const std::shared_ptr<from_host>& host, const from_forms::list& list,
                                   const run_flag& run_cancelled)
{
    std::vector<async::promise<table>> items;
    items.reserve(list.items.size());
    for (const auto& item : list.items) {
        items.push_back(resolve_from_item(host, item, run_cancelled));
    }
    return async::when_all(std::move(items))
        .then([](std::vector<table> tables) { return impl::merge_list_tables(std::move(tables)); },
              async::targets::main_queue());
}

struct resolver {
    const std::shared_ptr<from_host>& host;
    const std::optional<std::string>& alias;
    const run_flag& run_cancelled;

    std::string alias_text() const { return alias.value_or(std::string()); }

    async::promise<table> operator()(const from_forms::none&) const { return resolve_without_from(*host); }
    async::promise<table> operator()(const from_forms::sub_query& sub) const
    {
        return resolve_subquery(host, sub.statement, alias_text(), run_cancelled);
    }
    async::promise<table> operator()(const from_forms::name& name) const
    {
        return resolve_name(host, name.text, alias_text(), run_cancelled);
    }
    async::promise<table> operator()(const from_forms::join& join) const
    {
        return join_tables(host, join, run_cancelled);
    }
    async::promise<table> operator()(const from_forms::list& list) const
    {
        return resolve_list(host, list, run_cancelled);
    }
};

} // namespace

async::promise<table> resolve_from_item(const std::shared_ptr<from_host>& host, const from_source& item,
                                        std::shared_ptr<std::atomic<bool>> run_cancelled)
{
    return std::visit(resolver{host, item.alias, run_cancelled}, item.source);
}

namespace impl {

std::int64_t view_row_count(const heimdall::dataset_view& view)
{
    std::int64_t longest = 0;
    for (const auto& column : view.column_views()) {
        if (column != nullptr) {
            longest = std::max(longest, column->size());
        }
    }
    return longest;
}

table merge_list_tables(std::vector<table> tables)
{
    if (tables.empty()) {
        return {};
    }
    std::int64_t target = 0;
    for (const auto& t : tables) {
        if (!t.datasets.empty()) {
            target = std::max(target, view_row_count(*t.datasets.begin()->second));
        }
    }
    table merged = std::move(tables.front());
    for (auto& [alias, view] : merged.datasets) {
        view = heimdall_common::make_resized_dataset(view, target);
    }
    for (std::size_t i = 1; i < tables.size(); ++i) {
        for (auto& [alias, view] : tables[i].datasets) {
            if (merged.datasets.contains(alias)) {
                throw parser_error(alias.empty() ? std::string("FROM datasets should have alias.")
                                                 : "Alias " + alias + " repeats more than once.");
            }
            merged.datasets.emplace(alias, heimdall_common::make_resized_dataset(view, target));
        }
    }
    return merged;
}

} // namespace impl
} // namespace sqx
