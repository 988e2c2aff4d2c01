/*
 * Joins two dataset views into one whose columns run through the rows of both, and describes the
 * result as JSON. merge_datasets pairs the columns by name and hands each pair to merge_columns,
 * which refuses differing htypes and casts differing dtypes, so an incompatible pair throws before
 * a joined view exists. merge_class_label_info works on metadata alone: it merges two JSON objects
 * and yields the table that turns the second side's labels into positions in the merged name list.
 */
#include "heimdall_common/multiple_chained_dataset.hpp"

#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "heimdall/snapshot_origin.hpp"
#include "heimdall_common/casted_column_view.hpp"
#include "heimdall_common/exceptions.hpp"
#include "heimdall_common/merged_column.hpp"
#include "heimdall_common/row_rules.hpp"
#include "morvenic_core/types/type_kind.hpp"
#include "nd/kernels/kernels_dtype.hpp"

namespace heimdall_common {

namespace {

// Compared with the raw number from htype(), so it has to follow the numbering of
// morvenic_core::htype.
constexpr std::uint8_t class_label_htype = 17;

bool is_object_or_null_empty(const icm::json& j)
{
    // An empty array does not count as empty here; merge_class_label_info handles it with the
    // other non-objects.
    return j.is_null() || (j.is_object() && j.size() == 0);
}

bool is_mergeable_dtype(nd::dtype d)
{
    // Asked only when two dtypes differ, so two str columns still merge while str with a number is
    // refused.
    return d != nd::dtype::str && d != nd::dtype::object && d != nd::dtype::bytes && d != nd::dtype::unknown;
}

std::shared_ptr<heimdall::column_view> merge_columns(std::shared_ptr<heimdall::column_view> a,
                                                     std::shared_ptr<heimdall::column_view> b)
{
    // An empty side drops out before the htype and dtype tests, so a column without rows cannot
    // cause a refusal here; if both are empty, b is returned.
    if (a->size() == 0) {
        return b;
    }
    if (b->size() == 0) {
        return a;
    }
    const auto htype_a = a->htype();
    const auto htype_b = b->htype();
    if (htype_a != htype_b) {
        throw column_mismatch(fmt::format(
            "Columns with name '{}' can't be merged, because they have different htypes - {} compared to {}.",
            a->name(), morvenic_core::htype_name(static_cast<morvenic_core::htype>(htype_a)),
            morvenic_core::htype_name(static_cast<morvenic_core::htype>(htype_b))));
    }
    // The htypes are equal by now, so testing one side is enough. Class labels get their own
    // column type and skip the dtype step below.
    if (htype_a == class_label_htype) {
        return std::make_shared<impl::merged_class_label_column>(std::move(a), std::move(b));
    }
    const nd::dtype dtype_a = dtype_of(a->type());
    const nd::dtype dtype_b = dtype_of(b->type());
    if (dtype_a != dtype_b) {
        if (!is_mergeable_dtype(dtype_a) || !is_mergeable_dtype(dtype_b)) {
            throw column_mismatch(
                fmt::format("Columns with name '{}' can't be merged, because the dtypes are incompatible - {} {}.",
                            a->name(), nd::dtype_name(dtype_a), nd::dtype_name(dtype_b)));
        }
        const nd::dtype promoted = nd::promoted_dtype(dtype_a, dtype_b);
        // Only a side whose dtype is not the promoted one is wrapped in a cast; the other goes
        // into the merged column as it is.
        if (dtype_a != promoted) {
            a = casted_column_view::make(a, promoted);
        }
        if (dtype_b != promoted) {
            b = casted_column_view::make(b, promoted);
        }
    }
    return std::make_shared<impl::merged_column>(std::move(a), std::move(b));
}

} // namespace

icm::json multiple_chained_dataset::to_json() const
{
    icm::json out = icm::json::object({{"type", "multiple_chained_dataset"}});
    // A recorded query text stands in for the sources: the early return leaves them undescribed.
    if (!query_string_.empty()) {
        out.push_back(icm::json::object({{"query_string", query_string_}}));
        return out;
    }
    for (const auto& source : sources_) {
        out.push_back(heimdall::description_of(source));
    }
    return out;
}

std::shared_ptr<heimdall::dataset_view> merge_datasets(const std::shared_ptr<heimdall::dataset_view>& first,
                                                       const std::shared_ptr<heimdall::dataset_view>& second)
{
    const std::int32_t count = first->columns_count();
    const std::int32_t other_count = second->columns_count();
    if (count != other_count) {
        throw datasets_mismatch_uneven_columns(
            fmt::format("Datasets can't be merged, because they have different number of columns - {} compared to {}.",
                        count, other_count));
    }
    // The second view's columns by name, in byte-wise order; the first of
    // several same-named columns wins.
    std::map<std::string, std::shared_ptr<heimdall::column_view>, std::less<>> by_name;
    for (std::int32_t i = 0; i < other_count; ++i) {
        auto column = second->get_column_view(i);
        // std::move is only a cast here, so name() still reads a live pointer whatever order the
        // arguments are evaluated in. For a name already present try_emplace leaves the map as it
        // was.
        by_name.try_emplace(column->name(), std::move(column));
    }
    column_list columns;
    columns.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        auto a = first->get_column_view(i);
        const auto found = by_name.find(a->name());
        if (found == by_name.end()) {
            throw datasets_mismatch_missing_column(fmt::format(
                "Datasets can't be merged, because column '{}' exists in one of them and missing on another.",
                a->name()));
        }
        // The pointer from the map is copied, not moved, so the entry stays usable if the first
        // view repeats a name.
        columns.push_back(merge_columns(std::move(a), found->second));
    }
    return std::make_shared<multiple_chained_dataset>(view_list{first, second}, std::move(columns));
}

std::pair<icm::json, label_table> merge_class_label_info(const icm::json& x, const icm::json& y)
{
    // Without a first side the second is taken whole; its labels already index its own names, so
    // the table stays empty.
    if (is_object_or_null_empty(x)) {
        return {y, {}};
    }
    if (is_object_or_null_empty(y)) {
        return {x, {}};
    }
    if (!x.is_object() || !y.is_object()) {
        return {x, {}};
    }
    icm::json m = x;
    label_table table;
    for (const auto& key : y.keys()) {
        const icm::json v(y[key]);
        if (!m.contains(key)) {
            m.set(key, v);
            continue;
        }
        // m still holds x's value for this key, as each pass changes only its own key. A shared
        // key that fits neither branch below keeps that value.
        const icm::json current(m[std::string_view(key)]);
        if (current.is_object() && v.is_object()) {
            // The table of the nested merge is dropped; only class_names at this level fills the
            // one returned.
            m.set(key, merge_class_label_info(current, v).first);
        } else if (key == "class_names") {
            // With x naming cat, dog and y naming dog, bird, the list becomes cat, dog, bird and
            // the table 0 to 1, 1 to 2.
            icm::json names = icm::json::array();
            std::map<std::string, int, std::less<>> index_of;
            const auto add = [&](std::string_view name) {
                // The size is read before the insertion, so a new name gets the next free position
                // and a known name keeps its old one.
                const auto [at, inserted] = index_of.try_emplace(std::string(name), static_cast<int>(index_of.size()));
                if (inserted) {
                    names.push_back(icm::json(name));
                }
                return at->second;
            };
            const icm::json first_names(x["class_names"]);
            for (std::size_t i = 0; i < first_names.size(); ++i) {
                add(first_names.at(i).get_string());
            }
            // The second side's names must come after the first's, or the first's labels would no
            // longer match their positions.
            for (std::size_t j = 0; j < v.size(); ++j) {
                table[static_cast<int>(j)] = add(v.at(j).get_string());
            }
            m.set(key, std::move(names));
        }
    }
    return {std::move(m), std::move(table)};
}

} // namespace heimdall_common
