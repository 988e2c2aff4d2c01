/*
 * Builds a dataset view's default answers from its column count and its columns taken by index.
 * Lookup by name and range requests go through the virtual column_views, so a view that overrides
 * it to give one consistent state changes both. The schema and the size instead count and fetch
 * columns themselves.
 */
#include "heimdall/dataset_view.hpp"

#include <utility>

namespace heimdall {

dataset_view::~dataset_view() = default;

std::shared_ptr<schema_view> dataset_view::schema() const
{
    const std::int32_t count = columns_count();
    schema_view::definitions definitions;
    // A negative count cast to std::size_t would ask for an enormous reservation, so it becomes 0;
    // the loop then adds nothing.
    definitions.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
    for (std::int32_t i = 0; i < count; ++i) {
        const auto column = get_column_view(i);
        definitions.push_back(column_definition_view{0, column->name(), column->type(), std::nullopt});
    }
    return std::make_shared<schema_view>(std::move(definitions));
}

std::int64_t dataset_view::size() const
{
    const std::int32_t count = columns_count();
    if (count <= 0) {
        return 0;
    }
    // The first column seeds the maximum, which is why a count of 0 has to return earlier. Columns
    // of 3, 7 and 5 rows give 7 here and 3 in dataset_length.
    std::int64_t best = get_column_view(0)->size();
    for (std::int32_t i = 1; i < count; ++i) {
        const std::int64_t candidate = get_column_view(i)->size();
        if (best < candidate) {
            best = candidate;
        }
    }
    return best;
}

std::vector<std::shared_ptr<column_view>> dataset_view::column_views() const
{
    const std::int32_t count = columns_count();
    std::vector<std::shared_ptr<column_view>> columns;
    columns.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
    for (std::int32_t i = 0; i < count; ++i) {
        columns.push_back(get_column_view(i));
    }
    return columns;
}

std::shared_ptr<column_view> dataset_view::column_view_named(std::string_view name) const
{
    for (auto& column : column_views()) {
        if (column != nullptr && column->name() == name) {
            // The loop variable refers into the temporary list, so the pointer can be moved out;
            // the column stays alive after the list is gone.
            return std::move(column);
        }
    }
    return nullptr;
}

std::vector<column_rows> dataset_view::request_column_rows(std::int64_t begin, std::int64_t end,
                                                           storage::fetch_options options,
                                                           const std::set<std::string, std::less<>>& stored_bytes,
                                                           const std::shared_ptr<nd::array_allocator>& allocator) const
{
    const auto sources = column_views();
    std::vector<column_rows> requested;
    requested.reserve(sources.size());
    for (const auto& column : sources) {
        // A copy, because the name is first looked up in stored_bytes and then moved into the
        // result.
        std::string name = column->name();
        // Requests start here in column order without waiting for earlier ones. The allocator
        // serves decoded values only; stored bytes are requested without it.
        auto values = stored_bytes.contains(name) ? column->request_range_bytes(begin, end, options)
                                                  : column->request_range(begin, end, options, allocator);
        requested.push_back({std::move(name), std::move(values), column});
    }
    return requested;
}

nd::dict dataset_view::metadata() const
{
    return nd::dict(nd::dict::byte_ordered_map{});
}

std::int64_t dataset_length(const dataset_view& view)
{
    const std::int32_t count = view.columns_count();
    if (count <= 0) {
        return 0;
    }
    std::int64_t best = view.get_column_view(0)->size();
    for (std::int32_t i = 1; i < count; ++i) {
        const std::int64_t candidate = view.get_column_view(i)->size();
        if (candidate < best) {
            best = candidate;
        }
    }
    return best;
}

std::shared_ptr<dataset_view> dataset_view::query_snapshot()
{
    // Returns this same object, not a copy. The view must already be owned by a shared pointer,
    // otherwise shared_from_this throws std::bad_weak_ptr.
    return shared_from_this();
}

} // namespace heimdall
