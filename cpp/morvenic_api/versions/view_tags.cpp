#include "morvenic_api/versions/view_tags.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "hsql/select_statement.hpp"
#include "morvenic/container/frozen_container.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/exceptions.hpp"
#include "morvenic_api/dataset/read_only_dataset.hpp"
#include "morvenic_api/recording/span.hpp"
#include "sqx/flow/parse_query.hpp"
#include "storage/dispatch/provider_selection.hpp"

namespace morvenic_api {

using async::targets::main_queue;

namespace {

using view_ptr = std::shared_ptr<heimdall::dataset_view>;
using row_selection = icm::index_mapping_t<std::int64_t>;

// Whether every level of the statement, down its FROM subqueries, keeps
// the rows of its source as they are (`SELECT *`, no grouping): the view's
// rows are then a selection of source rows.
bool selects_source_rows(const hsql::SelectStatement* statement)
{
    while (statement != nullptr) {
        if (statement->group_by != nullptr && statement->group_by->columns != nullptr &&
            !statement->group_by->columns->empty()) {
            return false;
        }
        if (statement->ungroup != nullptr) {
            return false;
        }
        const auto* items = statement->select_list;
        if (items == nullptr || items->size() != 1 || items->front()->kind != hsql::ExprKind::star) {
            return false;
        }
        if (statement->from == nullptr || statement->from->ref_kind != hsql::TableRefKind::subquery) {
            break;
        }
        statement = statement->from->select;
    }
    return true;
}

// The source rows the view shows: the selection of its first column when
// that is a filtered column, else every row in order.
row_selection view_rows(const heimdall::dataset_view& view)
{
    if (view.columns_count() > 0) {
        const auto column = view.get_column_view(0);
        if (const auto* filtered = dynamic_cast<const heimdall_common::impl::filtered_column*>(column.get())) {
            if (filtered->rows().size() > 0 || view.size() == 0) {
                return filtered->rows();
            }
        }
    }
    return row_selection::trivial(view.size());
}

async::promise<tag> rows_tag(const std::shared_ptr<dataset>& ds, const std::string& name, const std::string& version,
                             const std::string& message, const heimdall::dataset_view& view, std::string query_text)
{
    morvenic::impl::tag_request request{{}, name, version, message, std::move(query_text), {}, {}, view_rows(view)};
    return ds->create_view_tag(std::move(request));
}

async::promise<tag> tag_on_writable(const std::shared_ptr<dataset>& ds, const std::string& name,
                                    const std::string& message, const view_ptr& view, bool fixed_version,
                                    const std::string& version)
{
    const auto* chained = dynamic_cast<const heimdall_common::chained_dataset_view*>(view.get());
    if (chained == nullptr) {
        throw cannot_tag_view("The given view is not a result of query.");
    }
    const auto& query = chained->query_string();
    if (!chained->dialect().empty()) {
        return fixed_version ? ds->tag(name, version, message, query, chained->dialect(), chained->query_source())
                             : ds->tag_on_head(name, message, query, chained->dialect(), chained->query_source());
    }
    if (query.empty()) {
        if (!fixed_version) {
            throw cannot_tag_view("Cannot open a non-query view on the branch HEAD.");
        }
        return rows_tag(ds, name, version, message, *view, {});
    }
    const auto statement = sqx::impl::parse_query(query, false);
    if (!fixed_version) {
        return ds->tag_on_head(name, message, query, {}, {});
    }
    if (!selects_source_rows(statement.get())) {
        return ds->tag(name, version, message, query, {}, {});
    }
    return rows_tag(ds, name, version, message, *view, query);
}

// Every failure after the source checks arrives in the promise.
async::promise<tag> tag_on_writable_or_fail(const std::shared_ptr<dataset>& ds, const std::string& name,
                                            const std::string& message, const view_ptr& view, bool fixed_version,
                                            const std::string& version)
{
    try {
        return tag_on_writable(ds, name, message, view, fixed_version, version);
    } catch (...) {
        return async::make_error_promise<tag>(std::current_exception());
    }
}

// A writable dataset over the storage a read-only one reads, on its branch,
// released by plain deletion.
async::promise<std::shared_ptr<dataset>> open_writable_over(const read_only_dataset& ro)
{
    const auto& reader = ro.dataset->log->manager()->reader;
    auto options = storage::to_credentials(reader->options());
    auto branch_id = ro.container->branch()->id();
    auto opened = morvenic::dataset::open_on_writer(storage::open_dataset_writer({reader->url(), {}}, options))
                      .then(
                          [branch_id = std::move(branch_id)](std::shared_ptr<morvenic::dataset> ds) {
                              return morvenic::dataset::open_branch_container(ds, branch_id)
                                  .then(
                                      [ds](std::shared_ptr<morvenic::data_container> container) {
                                          return dataset::make(ds, std::move(container), [](dataset* p) { delete p; });
                                      },
                                      main_queue());
                          },
                          main_queue());
    return attach_span(std::move(opened), make_span("Opening dataset"));
}

} // namespace

async::promise<tag> tag_dataset_view(const std::string& name, const std::string& message, view_ptr view,
                                     bool fixed_version)
{
    auto sources = heimdall_common::original_dataset_view_over_chain(view);
    if (sources.size() != 1) {
        throw cannot_tag_view("The source dataset of the given view cannot be found.");
    }
    // A query result reads a snapshot of its dataset: the tag goes to the
    // dataset the query ran on, at the version the snapshot was taken at, so
    // that the tag opens the rows and values the result holds. A snapshot
    // with uncommitted changes has no version; it is refused as a dataset
    // with uncommitted changes is.
    std::optional<std::string> snapshot_version;
    if (const auto* origin = morvenic::impl::query_origin_of(sources.front())) {
        snapshot_version = origin->snapshot()->committed_version().value_or(uncommitted_version);
        if (origin->handle()) {
            sources.front() = origin->handle();
        }
    }
    if (auto writable = std::dynamic_pointer_cast<dataset>(sources.front())) {
        auto version = snapshot_version ? std::move(*snapshot_version) : writable->version();
        return tag_on_writable_or_fail(writable, name, message, view, fixed_version, version);
    }
    if (auto ro = std::dynamic_pointer_cast<read_only_dataset>(sources.front())) {
        auto version = snapshot_version ? std::move(*snapshot_version) : ro->version();
        return open_writable_over(*ro).then(
            [name, message, view = std::move(view), fixed_version,
             version = std::move(version)](std::shared_ptr<dataset> ds) {
                // The facade lives until the tag is made: the creation
                // step reaches its dataset only through a weak reference.
                return tag_on_writable_or_fail(ds, name, message, view, fixed_version, version)
                    .then([ds](tag made) { return made; }, async::targets::here());
            },
            main_queue());
    }
    throw cannot_tag_view("The source dataset of the given view is not morvenic v4 dataset.");
}

} // namespace morvenic_api
