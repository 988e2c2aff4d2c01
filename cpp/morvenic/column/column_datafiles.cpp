/*
 * Maintains the index of a column's stored rows and resolves a row id to a datafile and a row
 * within it. Registering, unregistering and replacing datafiles adjust the totals along with the
 * maps, so the totals are never recomputed by a walk. A lookup asks the rewritten rows first and
 * the block's datafiles second. Nothing here takes a lock; callers must keep changes and lookups
 * apart.
 */
#include "morvenic/column/column_datafiles.hpp"

#include <type_traits>
#include <variant>

#include "morvenic/container/row_id_index.hpp"

namespace morvenic::impl {

void column_datafiles::clear() noexcept
{
    blocks.clear();
    files = 0;
    total_bytes = 0;
    total_weight = 0.0f;
    rewritten = {};
    rewritten_bytes = 0;
}

// The weights are whole numbers, so adding them to and taking them from the float total is exact
// while it stays below 2^24.
float datafile_weight(const morvenic_core::datafile& file)
{
    return std::visit(
        [](const auto& format) -> float {
            using F = std::decay_t<decltype(format)>;
            if constexpr (std::is_same_v<F, morvenic_core::chunk_datafile_format>) {
                if (format.sample_compression == 1 || format.sample_compression == 3) {
                    return 20.0f;
                }
                // Chunk compression 18 with sample compression 0 weighs 1; with both at 18 it
                // weighs 100.
                return format.chunk_compression == 18 && format.sample_compression != 18 ? 1.0f : 100.0f;
            } else if constexpr (std::is_same_v<F, morvenic_core::video_datafile_format>) {
                return format.compression == 1 || format.compression == 3 ? 20.0f : 100.0f;
            } else if constexpr (std::is_same_v<F, morvenic_core::chunk_datafile_format_v2>) {
                return 1.0f;
            } else if constexpr (std::is_same_v<F, morvenic_core::chunk_datafile_sequence_format>) {
                return 20.0f;
            } else {
                return 100.0f;
            }
        },
        file->format);
}

void register_datafiles(column_datafiles& index, std::uint32_t block, std::uint32_t first_row,
                        std::span<const morvenic_core::datafile> files)
{
    auto& entry = index.blocks[block];
    // Two files of 100 and 50 rows registered from row 200 get the first rows 200 and 300, and the
    // block's row count grows by 150.
    std::uint32_t row = first_row;
    for (const auto& file : files) {
        if (entry.datafiles.emplace(row, file).second) {
            ++index.files;
        }
        index.total_bytes += file->bytes;
        index.total_weight += datafile_weight(file);
        row += static_cast<std::uint32_t>(file.row_count());
    }
    entry.row_count += row - first_row;
}

void unregister_datafiles_from(column_datafiles& index, std::uint32_t block, std::uint32_t first_row)
{
    const auto found = index.blocks.find(block);
    if (found == index.blocks.end()) {
        return;
    }
    auto& entry = found->second;
    // Goes by first rows alone: a datafile that starts before `first_row` stays whole even when it
    // reaches past it. From row 120, a 50-row file at 100 is kept.
    for (auto it = entry.datafiles.lower_bound(first_row); it != entry.datafiles.end();) {
        index.total_bytes -= it->second->bytes;
        index.total_weight -= datafile_weight(it->second);
        entry.row_count -= static_cast<std::uint32_t>(it->second.row_count());
        it = entry.datafiles.erase(it);
        --index.files;
    }
    if (entry.datafiles.empty()) {
        index.blocks.erase(found);
    }
}

bool same_stored_rows(const morvenic_core::datafile& a, const morvenic_core::datafile& b) noexcept
{
    // Compares the addresses of the records, so two empty datafiles count as the same.
    if (a.operator->() == b.operator->()) {
        return true;
    }
    return a && b && a->path == b->path && a->file_offset == b->file_offset && a->file_length == b->file_length &&
           a->size == b->size;
}

bool replace_block_datafiles(column_datafiles& index, std::uint32_t block,
                             std::span<const morvenic_core::datafile> held,
                             std::span<const morvenic_core::datafile> files)
{
    const auto found = index.blocks.find(block);
    if (found == index.blocks.end() || found->second.datafiles.size() != files.size() ||
        (!held.empty() && held.size() != files.size())) {
        return false;
    }
    // The first pass only checks, so a mismatch at the last file still leaves the index untouched.
    // `row` carries the expected first row, and a gap between files fails the comparison.
    std::uint32_t row = 0;
    std::size_t f = 0;
    for (const auto& [first, file] : found->second.datafiles) {
        const auto& next = files[f];
        if (first != row || !next || next.row_count() != file.row_count() || next->path.empty() != file->path.empty() ||
            datafile_weight(next) != datafile_weight(file) || (!held.empty() && !same_stored_rows(file, held[f]))) {
            return false;
        }
        row += static_cast<std::uint32_t>(file.row_count());
        ++f;
    }
    f = 0;
    for (auto& [first, file] : found->second.datafiles) {
        // Only the bytes can differ here: the first pass has established equal row counts and
        // weights, so the other totals stand.
        index.total_bytes = index.total_bytes - file->bytes + files[f]->bytes;
        file = files[f];
        ++f;
    }
    return true;
}

// Gives 0 for a block without datafiles or whose first one does not start at row 0.
std::uint32_t covered_rows(const block_datafiles& block) noexcept
{
    std::uint32_t end = 0;
    for (const auto& [first, file] : block.datafiles) {
        if (first != end) {
            break;
        }
        end += static_cast<std::uint32_t>(file.row_count());
    }
    return end;
}

std::optional<row_location> find_stored_row(const column_datafiles& index, std::uint64_t row_id)
{
    if (const auto* rewritten = index.rewritten.find(row_id)) {
        return *rewritten;
    }
    const auto block = index.blocks.find(row_id_index::segment_of(row_id));
    if (block == index.blocks.end()) {
        return std::nullopt;
    }
    const auto local = row_id_index::offset_of(row_id);
    // Finds the first file starting after the row, then steps back one. With files at 0 and 100,
    // local row 120 ends on the file at 100 as its row 20; a row before the first file has nothing
    // to step back to.
    auto file = block->second.datafiles.upper_bound(local);
    if (file == block->second.datafiles.begin()) {
        return std::nullopt;
    }
    --file;
    const auto row = local - file->first;
    // The file found may end before the row, which then lies in a gap, or have an empty path and
    // so no stored samples.
    if (file->second->path.empty() || row >= static_cast<std::uint32_t>(file->second.row_count())) {
        return std::nullopt;
    }
    return row_location{file->second, row};
}

} // namespace morvenic::impl
