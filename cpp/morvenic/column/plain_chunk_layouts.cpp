#include "morvenic/column/plain_chunk_layouts.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <sys/stat.h>

#include "morvenic/column/datafile_slots.hpp"
#include "storage/local/open_file_cache.hpp"

namespace morvenic::impl {

namespace {

using known_layouts = datafile_slots<std::optional<morvenic_core::plain_chunk_rows>>;

// Made once and never destroyed: reads on threads that outlive the
// process's static destructors still find it.
known_layouts& shared_layouts()
{
    static auto* layouts = new known_layouts();
    return *layouts;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const layouts_made_at_load = &shared_layouts();

// The chunk's bytes: the datafile's byte range, or the whole file.
std::optional<std::uint64_t> chunk_bytes_of(const morvenic_core::datafile& file, const storage::open_file& opened)
{
    if (file->file_length != 0) {
        return file->file_length;
    }
    struct stat status {};
    if (::fstat(opened.descriptor(), &status) != 0 || status.st_size < 0 ||
        static_cast<std::uint64_t>(status.st_size) < file->file_offset) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.st_size) - file->file_offset;
}

// Reads the header of the datafile's chunk; nothing when it cannot be
// read, which is not remembered (the general read reports it).
std::optional<std::optional<morvenic_core::plain_chunk_rows>>
read_layout(const std::string& root, const morvenic_core::datafile& file,
            const morvenic_core::chunk_datafile_format& format)
{
    auto opened = storage::shared_open_files().open(root + file->path);
    if (!opened) {
        return std::nullopt;
    }
    const auto chunk_bytes = chunk_bytes_of(file, *opened);
    if (!chunk_bytes) {
        return std::nullopt;
    }
    const auto rows = static_cast<std::uint32_t>(std::max<std::int32_t>(file.row_count(), 0));
    const std::uint64_t offset = file->file_offset;
    return morvenic_core::read_plain_chunk_rows(
        [&](std::span<std::uint8_t> header) { return opened->read_exact(header, offset); }, format.type.dtype(), rows,
        *chunk_bytes);
}

} // namespace

std::optional<morvenic_core::plain_chunk_rows> plain_rows_of(const std::string& root,
                                                             const morvenic_core::datafile& file)
{
    const auto* format = std::get_if<morvenic_core::chunk_datafile_format>(&file->format);
    if (format == nullptr || file->path.empty() || root.empty() || !morvenic_core::may_store_rows_plainly(*format)) {
        return std::nullopt;
    }
    {
        auto layouts = shared_layouts().lock();
        if (const auto* known = layouts.find(root, file)) {
            return *known;
        }
    }
    auto read = read_layout(root, file, *format);
    if (!read) {
        return std::nullopt;
    }
    shared_layouts().lock().remember(root, file, *read);
    return *read;
}

std::vector<std::optional<morvenic_core::plain_chunk_rows>>
plain_rows_of_each(const std::string& root, std::span<const morvenic_core::datafile* const> files)
{
    std::vector<std::optional<morvenic_core::plain_chunk_rows>> found(files.size());
    std::vector<std::size_t> unknown;
    {
        auto layouts = shared_layouts().lock();
        for (std::size_t k = 0; k < files.size(); ++k) {
            const auto& file = *files[k];
            const auto* format = std::get_if<morvenic_core::chunk_datafile_format>(&file->format);
            if (format == nullptr || file->path.empty() || root.empty() ||
                !morvenic_core::may_store_rows_plainly(*format)) {
                continue;
            }
            if (const auto* known = layouts.find(root, file)) {
                found[k] = *known;
            } else {
                unknown.push_back(k);
            }
        }
    }
    for (const auto k : unknown) {
        found[k] = plain_rows_of(root, *files[k]);
    }
    return found;
}

} // namespace morvenic::impl
