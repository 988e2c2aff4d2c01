#include "morvenic/plain_chunk_layouts.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/stat.h>

#include "storage/open_file_cache.hpp"

namespace morvenic::impl {

namespace {

// Answers remembered by datafile record. An entry holds its record weakly:
// while the record lives no other record has its address, so a live entry
// answers for the same datafile.
class known_layouts {
public:
    // Whether an answer is remembered for `file` below `root`; the answer
    // (possibly "not plain") into `layout`.
    bool find(const std::string& root, const morvenic_core::datafile& file,
              std::optional<morvenic_core::plain_chunk_rows>& layout) const
    {
        std::lock_guard lock(mutex_);
        const auto& entry = entries_[slot_of(file.record().get())];
        if (entry.key != file.record().get() || entry.record.expired() || entry.root != root) {
            return false;
        }
        layout = entry.layout;
        return true;
    }

    void remember(const std::string& root, const morvenic_core::datafile& file,
                  const std::optional<morvenic_core::plain_chunk_rows>& layout)
    {
        std::lock_guard lock(mutex_);
        auto& entry = entries_[slot_of(file.record().get())];
        entry.key = file.record().get();
        entry.record = file.record();
        entry.root = root;
        entry.layout = layout;
    }

private:
    static constexpr std::size_t slots = 1024;
    struct entry {
        const morvenic_core::datafile::data* key = nullptr;
        std::weak_ptr<const morvenic_core::datafile::data> record;
        std::string root;
        std::optional<morvenic_core::plain_chunk_rows> layout;
    };
    static std::size_t slot_of(const void* record) noexcept
    {
        return (reinterpret_cast<std::uintptr_t>(record) >> 6) % slots;
    }

    mutable std::mutex mutex_;
    std::array<entry, slots> entries_{};
};

// Made once and never destroyed: reads on threads that outlive the
// process's static destructors still find it.
known_layouts& shared_layouts()
{
    static auto* layouts = new known_layouts();
    return *layouts;
}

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
std::optional<std::optional<morvenic_core::plain_chunk_rows>> read_layout(const std::string& root,
                                                                          const morvenic_core::datafile& file,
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
    std::vector<std::uint8_t> header(std::min(*chunk_bytes, morvenic_core::plain_chunk_header_probe));
    if (!opened->read_exact(header, file->file_offset)) {
        return std::nullopt;
    }
    const auto rows = static_cast<std::uint32_t>(std::max<std::int32_t>(file.row_count(), 0));
    return morvenic_core::plain_chunk_rows_of(header, format.type.dtype(), rows, *chunk_bytes);
}

} // namespace

std::optional<morvenic_core::plain_chunk_rows> plain_rows_of(const std::string& root,
                                                             const morvenic_core::datafile& file)
{
    const auto* format = std::get_if<morvenic_core::chunk_datafile_format>(&file->format);
    if (format == nullptr || file->path.empty() || root.empty() || !morvenic_core::may_store_rows_plainly(*format)) {
        return std::nullopt;
    }
    auto& layouts = shared_layouts();
    std::optional<morvenic_core::plain_chunk_rows> layout;
    if (layouts.find(root, file, layout)) {
        return layout;
    }
    auto read = read_layout(root, file, *format);
    if (!read) {
        return std::nullopt;
    }
    layouts.remember(root, file, *read);
    return *read;
}

} // namespace morvenic::impl
