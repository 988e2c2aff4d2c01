/*
 * Finds the chunk under a row and views that chunk's samples and shapes in memory. Seeking asks
 * the tensor's chunk index for the row's entry and row bounds, then asks the loaded range for that
 * entry's view. The accessors subtract the first row to get a position inside the chunk, so a seek
 * has to come first. The view is an untyped pointer, and the kind kept beside it decides which
 * type it is cast to.
 */
#include "vek/tensor_iterator.hpp"

#include <algorithm>
#include <string>

#include "vek/chunk_layout.hpp"
#include "vek/errors.hpp"
#include "vek/tensor_reader.hpp"

namespace vek {

tensor_reader::chunk_bounds tensor_reader::chunk_with_bounds(std::int64_t row) const
{
    const auto& entries = chunk_index_.entries;
    // Finds the first entry whose last row is at or past the row. With last rows 4, 9, 9 and 12,
    // row 7 gives entry 1 and rows [5, 10); row 9 also gives entry 1, the first of the two sharing
    // it.
    const auto at = std::lower_bound(entries.begin(), entries.end(), row,
                                     [](const chunk_id_entry& e, std::int64_t r) { return e.last_row < r; });
    // Comes before the general error below, so a row inside the tensor that the index cannot place
    // is reported with the recorded cause.
    if (row >= 0 && row < meta_.length) {
        if (const auto damaged = unindexed(row, row + 1)) {
            std::rethrow_exception(damaged);
        }
    }
    if (row < 0 || at == entries.end()) {
        throw dataset_corrupted(corruption::chunk_encoder);
    }
    const std::int64_t first = at == entries.begin() ? 0 : std::prev(at)->last_row + 1;
    return {at->last_row + 1, first, static_cast<std::size_t>(at - entries.begin())};
}

std::pair<const void*, std::uint8_t> loaded_range::chunk_of_entry(std::size_t entry) const noexcept
{
    // Needs spans_ sorted by entry. The position found also indexes chunks_ and headers_, and a
    // whole chunk wins over a header.
    const auto at = std::lower_bound(spans_.begin(), spans_.end(), entry,
                                     [](const chunk_span& s, std::size_t e) { return s.entry < e; });
    if (at == spans_.end() || at->entry != entry) {
        return {nullptr, tensor_iterator::whole};
    }
    const auto c = static_cast<std::size_t>(at - spans_.begin());
    if (c < chunks_.size() && chunks_[c]) {
        return {chunks_[c].get(), tensor_iterator::whole};
    }
    if (c < headers_.size() && headers_[c]) {
        return {headers_[c].get(), tensor_iterator::header};
    }
    return {nullptr, tensor_iterator::whole};
}

tensor_iterator tensor_iterator::over(std::shared_ptr<const loaded_range> range)
{
    tensor_iterator it;
    it.tensor = range->tensor().get();
    it.dtype = it.tensor->meta().dtype;
    it.range = std::move(range);
    return it;
}

tensor_shapes_iterator tensor_shapes_iterator::over(std::shared_ptr<const loaded_range> range, bool shapes_tensor)
{
    tensor_shapes_iterator it;
    static_cast<tensor_iterator&>(it) = tensor_iterator::over(std::move(range));
    it.shapes_tensor = shapes_tensor;
    return it;
}

void tensor_iterator::seek()
{
    chunk = nullptr;
    kind = whole;
    if (tensor == nullptr || row < 0 || row >= tensor->meta().length) {
        // An empty interval contains no row, so the next move_to seeks again whatever row it is
        // given.
        first_row = row;
        end_row = row;
        return;
    }
    const auto bounds = tensor->chunk_with_bounds(row);
    first_row = bounds.first_row;
    end_row = bounds.end_row;
    if (range) {
        const auto [view, view_kind] = range->chunk_of_entry(bounds.entry);
        chunk = view;
        kind = view_kind;
    }
}

namespace {

[[noreturn]] void not_loaded(std::int64_t row)
{
    throw invalid_operation("Row " + std::to_string(row) + " is not in the loaded range.");
}

} // namespace

base::read_buffer tensor_iterator::current_sample() const
{
    // A header view points to a chunk_layout, for which the cast below would be wrong.
    if (chunk == nullptr || kind == header) {
        not_loaded(row);
    }
    return static_cast<const decoded_chunk*>(chunk)->sample_span(static_cast<std::int32_t>(row - first_row));
}

std::span<const std::uint32_t> tensor_iterator::current_shape() const
{
    if (chunk == nullptr) {
        not_loaded(row);
    }
    const auto local = row - first_row;
    if (kind != header) {
        return static_cast<const decoded_chunk*>(chunk)->sample_shape(static_cast<std::int32_t>(local));
    }
    const auto& layout = *static_cast<const chunk_layout*>(chunk);
    // The sample's offset must be followed by another one: local row 2 needs at least four
    // offsets.
    if (local < 0 || static_cast<std::size_t>(local) >= layout.shapes.size() ||
        static_cast<std::size_t>(local) + 1 >= layout.offsets.size()) {
        throw dataset_corrupted(corruption::partial_chunk_encoder);
    }
    // A header's shape row ends with the local index of its run's last sample.
    const auto& shape = layout.shapes[static_cast<std::size_t>(local)];
    // The trailing index is cut off, so a stored {480, 640, 5} gives the extents 480 and 640.
    return {shape.data(), shape.empty() ? 0 : shape.size() - 1};
}

} // namespace vek
