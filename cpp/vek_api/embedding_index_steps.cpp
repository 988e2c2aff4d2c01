/*
 * Stateless helpers that prepare the input of vector index loads and rebuilds. The central step,
 * plan_partition_update, turns a list of changed rows into row ranges of the column, cuts each
 * range with rows_slice and records which partition it belongs to. In its plan, slices[i] and
 * entries[i] are pushed together and describe the same partition, so the two lists must stay in
 * step. Nothing here builds a graph; the plan is only data for the caller.
 */
#include "vek_api/embedding_index_steps.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include "async/queue.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/kinds/slice.hpp"
#include "nd/values/exceptions.hpp"

namespace vek_api::impl {

async::continuation_target background_target()
{
    return async::targets::on_queue_or_here(async::general_bg_queue());
}

boost::json::value parse_json_text(std::string_view text)
{
    boost::system::error_code error;
    auto value = boost::json::parse(text, error);
    // The error_code form of parse is used so that the failure carries this message and still
    // keeps the parser's own code.
    if (error) {
        throw boost::system::system_error(error, "Malformed JSON");
    }
    return value;
}

// Both lists are moved in as given and their lengths are not compared, so the caller must keep
// them in the same order.
partitioned_download partitioned_inputs_of(std::vector<base::read_buffer> stored,
                                           std::vector<vdb_v3::impl::partition_metadata> partitions)
{
    return {std::move(stored), std::move(partitions)};
}

vdb_v3::hnsw_index_parameters hnsw_parameters_of(const vek::vdb_index_meta& d) noexcept
{
    // Only these four fields are taken from the metadata; whatever else the struct holds keeps its
    // default.
    vdb_v3::hnsw_index_parameters p;
    p.index_kind = d.type;
    p.distance_type = d.distance;
    p.M = d.M;
    p.ef_construction = d.efConstruction;
    return p;
}

nd::array rows_slice(const nd::array& vectors, std::int64_t start, std::int64_t end)
{
    if (start < 0 || end < 0) {
        throw nd::invalid_operation("Negative slice is not supported.");
    }
    if (vectors.is_contiguous() && !vectors.is_dynamic() && vectors.ndim() >= 1) {
        // A view of the rows' bytes that the graphs can address directly.
        const auto rows = vectors.size();
        // Both bounds are known to be non-negative here, so the casts lose nothing. With 10 rows,
        // [8, 12) throws, while [10, 10) passes as an empty range.
        if (static_cast<std::uint64_t>(end) > rows || start > end) {
            throw nd::invalid_operation("Rows [" + std::to_string(start) + ", " + std::to_string(end) +
                                        ") are outside the " + std::to_string(rows) + " rows of the column.");
        }
        // The kind's own range keeps the owner of its bytes, so that rows of
        // a mapped cache file are still known as the file's when a search
        // over them checks it.
        auto ranged = nd::range(vectors, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end));
        if (ranged.is_contiguous() && !ranged.is_dynamic()) {
            return ranged;
        }
        const auto bytes = vectors.data();
        // A column of 1000 rows and 512000 bytes has 512 bytes per row, so row 10 starts at byte
        // 5120. The test for zero rows avoids a division by zero.
        const std::uint64_t row_bytes = rows == 0 ? 0 : bytes.size() / rows;
        auto extents = vectors.shape();
        // Only the first extent changes: rows [10, 30) of shape [1000, 128] give [20, 128].
        std::vector<std::int64_t> shape{end - start};
        for (std::size_t i = 1; i < extents.size(); ++i) {
            shape.push_back(static_cast<std::int64_t>(extents[i]));
        }
        // The view holds this array as its owner, so the bytes stay valid after the caller lets go
        // of its own.
        auto owner = std::make_shared<const nd::array>(vectors);
        base::read_buffer view(bytes.data() + static_cast<std::uint64_t>(start) * row_bytes,
                               static_cast<std::uint64_t>(end - start) * row_bytes, std::move(owner));
        return nd::adapt_buffer(std::move(view), icm::shape(std::span<const std::int64_t>(shape)), vectors.dtype());
    }
    const nd::slice_spec spec{start, end, 1};
    return nd::slice(vectors, std::span<const nd::slice_spec>(&spec, 1));
}

namespace {

std::vector<std::int64_t> rows_within(const std::vector<std::int64_t>& rows, std::uint64_t start, std::uint64_t end)
{
    std::vector<std::int64_t> inside;
    for (const auto row : rows) {
        // Negative rows are dropped before the cast would turn them into huge unsigned values.
        // Order and duplicates of the input are kept.
        if (row >= 0 && static_cast<std::uint64_t>(row) >= start && static_cast<std::uint64_t>(row) < end) {
            inside.push_back(row);
        }
    }
    return inside;
}

std::int64_t signed_row(std::uint64_t row)
{
    return static_cast<std::int64_t>(row);
}

} // namespace

partition_update_plan plan_partition_update(const nd::array& vectors,
                                            const std::vector<vdb_v3::impl::partition_metadata>& partitions,
                                            const std::vector<std::int64_t>& rows, index_operation op)
{
    partition_update_plan plan;
    // Checked before the empty case, so an unsupported operation throws even when there are no
    // rows.
    if (op != index_operation::add && op != index_operation::update) {
        throw std::invalid_argument("Unsupported IndexOperation type.");
    }
    // front(), back() and max_element below need non-empty lists.
    if (rows.empty() || partitions.empty()) {
        return plan;
    }

    if (op == index_operation::update) {
        for (const auto& p : partitions) {
            auto inside = rows_within(rows, p.start, p.end);
            if (inside.empty()) {
                continue;
            }
            // The slice covers the whole partition, not just the changed rows, while the entry
            // lists the changed rows by their number in the column. Rows outside every partition
            // are left out.
            plan.slices.push_back(rows_slice(vectors, signed_row(p.start), signed_row(p.end)));
            plan.entries.push_back({p.name, std::move(inside)});
        }
        return plan;
    }

    // Add.
    const auto& first = partitions.front();
    const auto& last = partitions.back();
    const std::int64_t size = signed_row(first.end - first.start);
    const std::int64_t s = signed_row(last.start);
    std::int64_t e = signed_row(last.end);
    const std::int64_t largest = *std::max_element(rows.begin(), rows.end());
    // The last partition has room while it is shorter than the first. With [0, 100) and [100,
    // 160), size is 100 and rows up to 199 still fit. A single partition is its own measure and so
    // counts as full.
    if (size >= e - s && e < s + size) {
        std::vector<std::int64_t> filled;
        for (std::int64_t row = e; row < s + size && row <= largest; ++row) {
            if (std::find(rows.begin(), rows.end(), row) != rows.end()) {
                filled.push_back(row);
            }
        }
        if (!filled.empty()) {
            const auto count = static_cast<std::int64_t>(filled.size());
            // Adding rows 160 to 229 in that example fills 40 rows: the slice is [100, 200) and e
            // moves to 200, where the new partitions start.
            plan.slices.push_back(rows_slice(vectors, s, e + count));
            plan.entries.push_back({last.name, std::move(filled)});
            e += count;
        }
    }
    // Holds when a row at or beyond e remains; size > 0 also guards the division below.
    if (size > 0 && largest + size - e >= size) {
        // Rounds up the number of partitions: rows 200 to 229 give (229 + 100 - 200) / 100 = 1,
        // and a largest row of 300 would give 2.
        const std::int64_t count = (largest + size - e) / size;
        for (std::int64_t j = 0; j < count; ++j) {
            // The last new partition ends at the largest row, here [200, 230). Its number
            // continues from the count of existing partitions, so after two of them it is part_2.
            const std::int64_t end = std::min(e + size, largest + 1);
            auto inside = rows_within(rows, static_cast<std::uint64_t>(e), static_cast<std::uint64_t>(end));
            plan.slices.push_back(rows_slice(vectors, e, end));
            plan.entries.push_back(
                {"part_" + std::to_string(j + static_cast<std::int64_t>(partitions.size())), std::move(inside)});
            e = end;
        }
    }
    return plan;
}

} // namespace vek_api::impl
