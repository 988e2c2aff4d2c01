/*
 * Turns a column and a row selection into a new column, choosing the form by what the given column
 * already is: a filtered column has its selection chained, a group column has its groups expanded
 * into source rows, and another column is wrapped directly. The overload for listed rows handles
 * all three cases, and the deferred one hands over to it unless the column can be wrapped with its
 * list still unmade. The marker is fixed at wrapping time and carried along when selections are
 * chained. Reads by position then go through `source_row`, which maps a position of this column to
 * a source row.
 */
#include "heimdall_common/filtered_column.hpp"

#include <utility>

#include "heimdall_common/group_column.hpp"
#include "heimdall_common/row_rules.hpp"
#include "icm/vector.hpp"

namespace heimdall_common {

namespace {

using mapping = icm::index_mapping_t<long>;

// The groups a selection picks, as one filtered column over the group
// column's source wrapped in a group column of the same kind.
std::shared_ptr<heimdall::column_view> filter_groups(const impl::group_column& groups, const mapping& rows)
{
    // With lengths {2, 3} and offsets {0, 2}, picking groups {1, 0} gives source rows 2, 3, 4, 0,
    // 1 and picked lengths {3, 2}.
    const auto& lengths = groups.lengths();
    const auto& offsets = groups.offsets();
    const std::int64_t count = groups.size();
    icm::vector<long> source_rows;
    std::vector<std::int64_t> picked_lengths;
    picked_lengths.reserve(rows.size());
    for (const long group : rows) {
        const auto m = static_cast<std::size_t>(normalize_row(group, count));
        for (std::int64_t j = 0; j < lengths[m]; ++j) {
            source_rows.push_back(offsets[m] + j);
        }
        // An empty group adds no source rows but still records its length 0, so the result keeps
        // one entry per picked group.
        picked_lengths.push_back(lengths[m]);
    }
    // Calls the public function, not `filter_column`, so that a group source which is itself
    // filtered gets its selection chained.
    auto inner =
        make_filtered_column(groups.source(), source_rows.empty() ? mapping() : mapping::list(std::move(source_rows)));
    if (groups.is_sequence()) {
        return make_sequence_column(inner, std::move(picked_lengths));
    }
    return make_spatial_column(inner, std::move(picked_lengths));
}

// A filtered column over a column that is neither a filtered nor a group
// column, with its missing-row marker.
std::shared_ptr<heimdall::column_view> filter_column(const std::shared_ptr<heimdall::column_view>& owned, mapping rows,
                                                     std::int64_t marker)
{
    if (auto info = owned->sample_info()) {
        return std::make_shared<impl::filtered_sample_info_holder>(owned, std::move(rows), marker, std::move(info));
    }
    return std::make_shared<impl::filtered_column>(owned, std::move(rows), marker);
}

} // namespace

std::shared_ptr<heimdall::column_view> make_filtered_column(const std::shared_ptr<heimdall::column_view>& column,
                                                            icm::index_mapping_t<long> rows)
{
    // The source pointer comes from the column's own ownership.
    const auto owned = column->shared_from_this();
    // This also matches a filtered column with per-sample information; `filter_column` asks the
    // source for it again, so the result keeps it.
    if (const auto* filtered = dynamic_cast<const impl::filtered_column*>(owned.get())) {
        // Over first rows {7, 3, 9}, the single index 1 resolves at once to source row 3, while a
        // list {2, 0} is chained and shows 9, 7.
        mapping selection =
            rows.kind() == mapping::single_index_kind
                ? mapping::single_index(
                      filtered->rows()[static_cast<std::size_t>(normalize_row(rows.single_value(), filtered->size()))])
                : mapping::chain(filtered->rows(), std::move(rows));
        // The entries are the first selection's: so is their marker, however
        // the source has grown since.
        return filter_column(filtered->source(), std::move(selection), filtered->marker());
    }
    if (const auto* groups = dynamic_cast<const impl::group_column*>(owned.get())) {
        return filter_groups(*groups, rows);
    }
    return filter_column(owned, std::move(rows), owned->size());
}

std::shared_ptr<heimdall::column_view> make_filtered_column(const std::shared_ptr<heimdall::column_view>& column,
                                                            std::shared_ptr<const deferred_rows> rows)
{
    const auto owned = column->shared_from_this();
    // These cases need the entries now, to chain or expand them or to pass them on as a mapping,
    // so a failure to list the rows is thrown from here.
    if (dynamic_cast<const impl::filtered_column*>(owned.get()) != nullptr ||
        dynamic_cast<const impl::group_column*>(owned.get()) != nullptr || owned->sample_info()) {
        return make_filtered_column(owned, rows->get());
    }
    // Taken now and not when the list is made: rows the source gains in between must not move the
    // marker.
    const std::int64_t marker = owned->size();
    return std::make_shared<impl::filtered_column>(owned, std::move(rows), marker);
}

namespace impl {

filtered_column::filtered_column(std::shared_ptr<heimdall::column_view> source, icm::index_mapping_t<long> rows,
                                 std::int64_t marker)
    : source_index_face(std::move(source))
    , listed_(std::move(rows))
    , marker_(marker)
{
}

// `rows` must not be null: a set `deferred_` is what makes `size()` and `rows()` ignore the
// default `listed_`.
filtered_column::filtered_column(std::shared_ptr<heimdall::column_view> source,
                                 std::shared_ptr<const deferred_rows> rows, std::int64_t marker)
    : source_index_face(std::move(source))
    , deferred_(std::move(rows))
    , marker_(marker)
{
}

std::int64_t filtered_column::size() const
{
    // Counting a deferred selection does not list it.
    return static_cast<std::int64_t>(deferred_ ? deferred_->size() : listed_.size());
}

std::int64_t filtered_column::sequence_length(std::int64_t position) const
{
    return source_->sequence_length(source_row(position));
}

std::int64_t filtered_column::source_row(std::int64_t position) const
{
    // Even a single position makes a deferred selection list all its rows.
    return rows()[static_cast<std::size_t>(normalize_row(position, size()))];
}

nd::array filtered_column::null_value() const
{
    return null_row(dtype_of(type()));
}

// `source_info` must belong to `source`, because it is asked by source row.
filtered_sample_info_holder::filtered_sample_info_holder(std::shared_ptr<heimdall::column_view> source,
                                                         icm::index_mapping_t<long> rows, std::int64_t marker,
                                                         std::shared_ptr<heimdall::sample_info_holder> source_info)
    : filtered_column(std::move(source), std::move(rows), marker)
    , source_info_(std::move(source_info))
{
}

std::shared_ptr<heimdall::sample_info_holder> filtered_sample_info_holder::sample_info()
{
    // Shares ownership with the column while pointing at its other base, so the returned holder
    // keeps the whole column alive. The column must already be owned by a shared pointer.
    return std::shared_ptr<heimdall::sample_info_holder>(shared_from_this(),
                                                         static_cast<heimdall::sample_info_holder*>(this));
}

} // namespace impl
} // namespace heimdall_common
