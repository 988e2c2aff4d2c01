/*
 * Recuts the grouped rows of a table's views according to the ungroup variant of the statement.
 * Splitting into rows repeats the ungrouped columns beside the group sources, while cutting by a
 * count or by a list goes through one shared helper that takes a callback turning one old length
 * into several new ones. Sources are reused in both cases: only lengths and row mappings are
 * computed, and the result is a chained dataset over the input view. The cut arguments are checked
 * before any lengths are built.
 */
#include "sqx/flow/ungrouping.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "heimdall/exceptions.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/exceptions.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "heimdall_common/group_column.hpp"
#include "heimdall_common/scalar_column.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/table_operations.hpp"
#include "sqx/flow/row_count_bounds.hpp"

namespace sqx::impl {
namespace {

using view_ptr = std::shared_ptr<heimdall::dataset_view>;
using heimdall_common::impl::group_column;

// Returns a borrowed pointer, so the view has to outlive its use; null means that no column is a
// group column.
const group_column* first_group_column(const heimdall::dataset_view& view)
{
    for (const auto& column : view.column_views()) {
        if (const auto* group = dynamic_cast<const group_column*>(column.get())) {
            return group;
        }
    }
    return nullptr;
}

view_ptr split_by_axis(const view_ptr& view)
{
    // Parallel vectors with one entry per output row. Lengths 2, 0, 3 give row_groups 0, 0, 2, 2,
    // 2 and frames 0, 1, 0, 1, 2, so an empty group yields no row.
    std::vector<std::int64_t> row_groups;
    icm::vector<long> frames;
    if (const auto* group = first_group_column(*view)) {
        const auto& lengths = group->lengths();
        for (std::size_t g = 0; g < lengths.size(); ++g) {
            for (std::int64_t l = 0; l < lengths[g]; ++l) {
                row_groups.push_back(static_cast<std::int64_t>(g));
                frames.push_back(l);
            }
        }
    }
    icm::index_mapping_t<long> rows;
    if (!row_groups.empty()) {
        rows = icm::index_mapping_t<long>::list(icm::vector<long>(row_groups.begin(), row_groups.end()));
    }
    heimdall_common::column_list columns;
    for (auto& column : view->column_views()) {
        // A group's source already has one entry per inner row and is taken as it is. The walk
        // above used the first group column's lengths, so other group columns line up with it only
        // when they are cut alike.
        if (const auto* group = dynamic_cast<const group_column*>(column.get())) {
            columns.push_back(group->source());
        } else {
            // The mapping names group g once per row of that group, which is what repeats the
            // group's value.
            columns.push_back(heimdall_common::make_filtered_column(column, rows));
        }
    }
    columns.push_back(heimdall_common::make_scalar_column("frame_number", std::move(frames)));
    return std::make_shared<heimdall_common::chained_dataset>(view, std::move(columns));
}

// The group columns of the view recut into the new lengths of `piece`, which
// maps one group's length to its pieces.
template <typename F>
view_ptr recut(const view_ptr& view, F piece)
{
    const auto* first = first_group_column(*view);
    if (first == nullptr) {
        throw heimdall_common::exception("The source dataset is not a group.");
    }
    std::vector<std::int64_t> lengths;
    // The callback appends to one vector shared by all groups. What it adds for a group must sum
    // to that group's length, or the boundaries of the later groups would shift within the source.
    for (const auto length : first->lengths()) {
        piece(length, lengths);
    }
    heimdall_common::column_list columns;
    for (const auto& column : view->column_views()) {
        const auto* group = dynamic_cast<const group_column*>(column.get());
        if (group == nullptr) {
            continue;
        }
        // Sequence and spatial groups keep their kind; the new lengths, taken from the first group
        // column, are applied to both.
        if (group->is_sequence()) {
            columns.push_back(heimdall_common::make_sequence_column(group->source(), lengths));
        } else {
            columns.push_back(heimdall_common::make_spatial_column(group->source(), lengths));
        }
    }
    return std::make_shared<heimdall_common::chained_dataset>(view, std::move(columns));
}

view_ptr split_by_number(const view_ptr& view, std::int64_t n)
{
    if (n < 1) {
        throw heimdall_common::exception("Split should be positive number.");
    }
    // These views return before recut, so they keep their ungrouped columns and are not tested for
    // being a group.
    if (view->columns_count() == 0 || n == 1) {
        return view;
    }
    // What a piece of a group costs at the peak, measured: its 64-bit length
    // (the vector grown by doubling) and the offsets and ranges of the recut
    // columns over it, about 40 bytes; bounded with room above that.
    constexpr std::uint64_t bytes_per_piece = 48;
    const auto* group = first_group_column(*view);
    // A view without a group column counts as one group here, and recut then refuses it with its
    // own message.
    const auto groups = group == nullptr ? std::int64_t{1} : static_cast<std::int64_t>(group->lengths().size());
    // Asked before recut, whose callback allocates n lengths per group. With 1,000 groups the cost
    // passed for each unit of n is 48,000 bytes.
    check_produced_rows("UNGROUP BY count", n,
                        bytes_per_piece * static_cast<std::uint64_t>(std::max<std::int64_t>(groups, 1)));
    return recut(view, [n](std::int64_t length, std::vector<std::int64_t>& out) {
        const std::int64_t q = length / n;
        const auto first = out.size();
        out.insert(out.end(), static_cast<std::size_t>(n), q);
        // The vector already holds earlier groups' pieces, so the last piece is addressed from
        // where this group began. Length 10 with n = 4 gives 2, 2, 2, 4; length 3 gives 0, 0, 0,
        // 3.
        out[first + static_cast<std::size_t>(n) - 1] += length - n * q;
    });
}

view_ptr split_by_lengths(const view_ptr& view, const std::vector<std::int64_t>& pieces)
{
    if (pieces.empty()) {
        throw heimdall_common::exception("Lengths array should not be empty.");
    }
    for (const auto x : pieces) {
        if (x < 0) {
            throw heimdall_common::exception("Lengths array should not contain negative numbers.");
        }
    }
    if (view->columns_count() == 0) {
        return view;
    }
    return recut(view, [&pieces](std::int64_t length, std::vector<std::int64_t>& out) {
        // 64-bit running sum: groups beyond 2^31 - 1 rows are cut exactly.
        std::int64_t sum = 0;
        for (const auto x : pieces) {
            // The comparison is strict so that a piece ending exactly at the group's end takes the
            // other branch and leaves no empty piece behind it. With pieces 2, 3 a length of 5
            // gives 2, 3 and a length of 4 gives 2, 2.
            if (sum + x < length) {
                out.push_back(x);
                sum += x;
            } else {
                out.push_back(length - sum);
                return;
            }
        }
        // Reached only while rows are left over, so this piece is at least 1: length 7 with pieces
        // 2, 3 ends in 2.
        out.push_back(length - sum);
    });
}

} // namespace

table apply_ungrouping(const query_core::statement& statement, const table& source)
{
    const auto& kind = statement.ungroup;
    return transform_views(source, [&kind](const view_ptr& view) -> view_ptr {
        try {
            // The cases follow the order of the variant's alternatives and must change together
            // with it and the std::get indexes.
            switch (kind.index()) {
            case 1: return split_by_axis(view);
            case 2: return split_by_number(view, std::get<2>(kind));
            case 3: return split_by_lengths(view, std::get<3>(kind));
            default: return view;
            }
        } catch (const heimdall::exception&) {
            throw exception("Can't apply ungroup on the source dataset.");
        }
    });
}

} // namespace sqx::impl
