#include "morvenic/column/direct_row_reads.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <sys/stat.h>

#include "base/mimalloc_allocator.hpp"
#include "base/read_buffer.hpp"
#include "icm/shape.hpp"
#include "morvenic/column/datafile_slots.hpp"
#include "morvenic/column/plain_chunk_layouts.hpp"
#include "morvenic/column/thread_kept_lists.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/values/dtype.hpp"
#include "storage/local/guarded_copy.hpp"
#include "storage/local/local_files.hpp"
#include "storage/local/open_file_cache.hpp"

namespace morvenic::impl {

namespace {

// Rows of one datafile closer than this many bytes are read together: a
// read of a gap within about a page costs less than a second system call,
// while copying longer gaps costs more than the call saves.
constexpr std::uint64_t merge_gap_bytes = 4096;

// The rows come from the containers' adapter heap, the system's wherever
// the adapter takes its storage there (under the sanitizers, which cannot see
// a block that mimalloc hands out again, under a memory limit, and for large
// blocks); the block's size tells the adapter which heap it came from.
struct release_rows {
    std::size_t bytes;
    void operator()(std::uint8_t* memory) const noexcept
    {
        base::adapter_free(memory, bytes, alignof(std::max_align_t));
    }
};

// Consecutive rows of one datafile wanted in that order: where they are and
// where the first one's value goes.
struct wanted_row {
    const morvenic_core::datafile::data* file;
    const morvenic_core::datafile* handle;
    std::uint32_t row;
    std::uint32_t count;
    std::uint32_t slot;
    // Where the datafile's first row lies in its file.
    std::uint64_t data_start;

    [[nodiscard]] std::uint64_t row_end() const noexcept { return static_cast<std::uint64_t>(row) + count; }
    // Whether `next` continues these rows in the file and in the result.
    [[nodiscard]] bool continued_by(const wanted_row& next) const noexcept
    {
        return next.row == row_end() && next.slot == slot + count;
    }
};

// The reads of one datafile's rows into `out`: one per run of nearby rows,
// straight into `out` when the run's rows are wanted in that order, else
// into a part of `scratch` that `copies` then spreads.
struct planned_reads {
    std::vector<std::shared_ptr<const storage::open_file>> files;
    std::vector<storage::positioned_read> reads;
    // The datafile key of each read, for the error of a short file.
    std::vector<const std::string*> read_keys;
    // (wanted rows [first, end), scratch offset, first row) of the scattered runs.
    struct copy {
        std::size_t first;
        std::size_t end;
        std::uint64_t scratch_offset;
        std::uint64_t first_row;
    };
    std::vector<copy> copies;
    std::uint64_t scratch_bytes = 0;
};

bool plan_file_rows(const std::string& root, std::span<const wanted_row> wanted, std::size_t base,
                    std::uint64_t row_bytes, std::uint8_t* out, planned_reads& plan)
{
    const auto& file = *wanted.front().file;
    auto opened = storage::shared_open_files().open(root + file.path);
    if (!opened) {
        return false;
    }
    const std::uint64_t data_start = wanted.front().data_start;
    const std::uint64_t gap_rows = std::max<std::uint64_t>(1, merge_gap_bytes / row_bytes);
    std::size_t i = 0;
    while (i < wanted.size()) {
        std::size_t j = i + 1;
        bool in_place = true;
        std::uint64_t last_end = wanted[i].row_end();
        while (j < wanted.size() && wanted[j].row <= last_end + gap_rows) {
            in_place = in_place && wanted[j - 1].continued_by(wanted[j]);
            last_end = std::max(last_end, wanted[j].row_end());
            ++j;
        }
        const std::uint64_t first = wanted[i].row;
        const std::uint64_t rows = last_end - first;
        const std::uint64_t bytes = rows * row_bytes;
        // A datafile inside a larger object must not read past its end.
        if (file.file_length != 0 && data_start - file.file_offset + (first + rows) * row_bytes > file.file_length) {
            return false;
        }
        const std::uint64_t offset = data_start + first * row_bytes;
        plan.read_keys.push_back(&file.path);
        if (in_place) {
            plan.reads.push_back({opened.get(), {out + wanted[i].slot * row_bytes, bytes}, offset});
        } else {
            // The destination is set once the scratch memory exists.
            plan.reads.push_back({opened.get(), {static_cast<std::uint8_t*>(nullptr), bytes}, offset});
            plan.copies.push_back({base + i, base + j, plan.scratch_bytes, first});
            plan.scratch_bytes += bytes;
        }
        i = j;
    }
    plan.files.push_back(std::move(opened));
    return true;
}

// A batch of positioned reads failed: a file that now ends before one of
// its reads was shortened after it was written, which is reported as a
// single row's read of it reports it (the copy out of the mapping, or a
// positioned read of the short file), whichever way its rows were asked
// for. Any other failure is left to the general read.
void throw_if_short(const planned_reads& plan)
{
    for (std::size_t k = 0; k < plan.reads.size(); ++k) {
        const auto& read = plan.reads[k];
        struct stat st {};
        if (::fstat(read.file->descriptor(), &st) == 0 &&
            static_cast<std::uint64_t>(st.st_size) < read.offset + read.destination.size()) {
            throw storage::short_file_error(*plan.read_keys[k]);
        }
    }
}

// The copies of one datafile's rows out of the file's mapping, a run of rows
// wanted in stored order as one copy: items [items_first, items_end) of the
// read's list. `opened` is null when the file cannot be opened.
struct mapped_group {
    std::size_t first = 0; // wanted rows [first, end)
    std::size_t end = 0;
    std::shared_ptr<const storage::open_file> opened;
    std::uint64_t file_end = 0;
    const std::string* path = nullptr;
    const morvenic_core::datafile* record = nullptr;
    std::size_t items_first = 0;
    std::size_t items_end = 0;
    bool mapped = false;
};

// False when a row lies past the datafile's record (the general read then
// reports what is wrong).
bool plan_group_copies(std::span<const wanted_row> wanted, std::uint64_t row_bytes, std::uint8_t* out,
                       mapped_group& group, std::vector<storage::guarded_copy_item>& items)
{
    const auto& file = *wanted.front().file;
    if (!group.opened) {
        return false;
    }
    const std::uint64_t data_start = wanted.front().data_start;
    std::uint64_t rows_end = 0;
    for (const auto& run : wanted) {
        rows_end = std::max(rows_end, run.row_end());
    }
    const std::uint64_t last_row_end = data_start + rows_end * row_bytes;
    group.file_end = file.file_length != 0 ? file.file_offset + file.file_length : last_row_end;
    if (last_row_end > group.file_end) {
        return false;
    }
    group.items_first = items.size();
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto& row = wanted[i];
        const auto bytes = static_cast<std::size_t>(row.count * row_bytes);
        if (i > 0 && wanted[i - 1].continued_by(row)) {
            items.back().bytes += bytes;
            continue;
        }
        items.push_back({data_start + row.row * row_bytes, out + row.slot * row_bytes, bytes});
    }
    group.items_end = items.size();
    return true;
}

// Bytes of the groups ahead whose lines are asked for while a group is
// copied: enough to keep the processor's outstanding misses busy, little
// enough that the lines are still cached when their copy comes.
constexpr std::uint64_t prefetch_ahead_bytes = 16384;

// Copies every mapped group, asking for the rows of the groups ahead before
// each copy: scattered rows are mostly one or two per datafile, so one
// file's own copy has nothing to overlap its misses with. A group whose
// file cannot be mapped, or was found shortened under the mapping, is left
// for positioned reads (`mapped` false).
void copy_mapped_groups(std::vector<mapped_group>& groups, std::span<const storage::guarded_copy_item> items)
{
    const auto group_items = [&](const mapped_group& g) {
        return items.subspan(g.items_first, g.items_end - g.items_first);
    };
    const auto group_bytes = [&](const mapped_group& g) {
        std::uint64_t bytes = 0;
        for (const auto& item : group_items(g)) {
            bytes += item.bytes;
        }
        return bytes;
    };
    const storage::guarded_copy_batch batch;
    std::size_t ahead = 0;
    std::uint64_t ahead_bytes = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (; ahead < groups.size() && (ahead <= g || ahead_bytes < prefetch_ahead_bytes); ++ahead) {
            auto& next = groups[ahead];
            next.mapped = next.opened->prefetch_mapped(group_items(next), next.file_end);
            ahead_bytes += next.mapped ? group_bytes(next) : 0;
        }
        auto& group = groups[g];
        if (!group.mapped) {
            continue;
        }
        ahead_bytes -= std::min(ahead_bytes, group_bytes(group));
        // A copy that found the file shortened leaves the group to
        // positioned reads as well: they give the rows the file still holds
        // and report the short file for the others.
        group.mapped =
            group.opened->copy_mapped(group_items(group), group.file_end) == storage::open_file::copy_outcome::copied;
    }
}

// The open files of the datafiles read last, by record: a read of
// scattered rows touches a file per row, and finding each one in the shared
// cache by its full path costs more than copying the row. An entry holds
// its record weakly: while the record (or its memory) lives no other record
// has its address, so a live entry names the same file. It holds the file
// weakly too, so the shared cache alone decides how long a file stays open.
// Any thread reads through it: the entries are reached only under the lock,
// taken once per read for all its files.
using recent_files = datafile_slots<std::weak_ptr<const storage::open_file>>;

// Made once and never destroyed: reads on threads that outlive the
// process's static destructors still find it.
recent_files& shared_recent_files()
{
    static auto* files = new recent_files();
    return *files;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const recent_files_made_at_load = &shared_recent_files();

void open_group_files(const std::string& root, const std::vector<mapped_group>& groups,
                      std::vector<const std::string*>& paths,
                      std::vector<std::shared_ptr<const storage::open_file>>& opened)
{
    std::vector<std::size_t> missing;
    {
        const auto recent = shared_recent_files().lock();
        for (std::size_t g = 0; g < groups.size(); ++g) {
            if (const auto* file = recent.find(root, *groups[g].record)) {
                opened[g] = file->lock();
            }
            if (!opened[g]) {
                missing.push_back(g);
            }
        }
    }
    if (missing.empty()) {
        return;
    }
    std::vector<const std::string*> missing_paths;
    missing_paths.reserve(missing.size());
    for (const auto g : missing) {
        missing_paths.push_back(paths[g]);
    }
    std::vector<std::shared_ptr<const storage::open_file>> found(missing.size());
    storage::shared_open_files().open_all(root, missing_paths, found);
    {
        auto recent = shared_recent_files().lock();
        for (std::size_t k = 0; k < missing.size(); ++k) {
            if (found[k]) {
                recent.remember(root, *groups[missing[k]].record, found[k]);
            }
        }
    }
    for (std::size_t k = 0; k < missing.size(); ++k) {
        opened[missing[k]] = std::move(found[k]);
    }
}

// The lists one read builds, kept per thread for the next read; emptied as
// each read ends, so no file stays open through them.
struct read_lists {
    std::vector<wanted_row> wanted;
    std::vector<mapped_group> groups;
    std::vector<const std::string*> paths;
    std::vector<std::shared_ptr<const storage::open_file>> opened;
    std::vector<storage::guarded_copy_item> items;
    void clear() noexcept
    {
        wanted.clear();
        groups.clear();
        paths.clear();
        opened.clear();
        items.clear();
    }
};

} // namespace

bool same_rows(const row_layout& a, const row_layout& b) noexcept
{
    const auto x = a.row_extents();
    const auto y = b.row_extents();
    return a.dtype == b.dtype && std::equal(x.begin(), x.end(), y.begin(), y.end());
}

// Where a datafile's rows lie in its file: a chunkV2 datafile's record says
// it; a datafile of the first chunk layout says it in its chunk's header,
// whose plain rows (`plain_rows_of`) are `plain`.
std::optional<row_layout> layout_of(const morvenic_core::datafile& file,
                                    std::optional<morvenic_core::plain_chunk_rows> plain)
{
    if (const auto* format = std::get_if<morvenic_core::chunk_datafile_format_v2>(&file->format)) {
        row_layout layout;
        layout.dtype = format->type.dtype();
        layout.row_bytes = nd::dtype_width(layout.dtype);
        layout.data_start = file->file_offset + static_cast<std::uint64_t>(file->header_size);
        layout.recorded_extents = std::span<const std::int64_t>(file->shape.data(), file->shape.size()).subspan(1);
        for (const auto extent : layout.recorded_extents) {
            layout.row_bytes *= static_cast<std::uint64_t>(extent);
        }
        return layout;
    }
    if (!plain) {
        return std::nullopt;
    }
    row_layout layout;
    layout.dtype = std::get<morvenic_core::chunk_datafile_format>(file->format).type.dtype();
    layout.row_bytes = plain->row_bytes;
    layout.data_start = file->file_offset + plain->first_row_offset;
    layout.header_shape = std::move(plain->row_shape);
    return layout;
}

bool stores_rows_directly(const morvenic_core::datafile& file) noexcept
{
    if (!file || file->path.empty()) {
        return false;
    }
    if (const auto* first = std::get_if<morvenic_core::chunk_datafile_format>(&file->format)) {
        return morvenic_core::may_store_rows_plainly(*first);
    }
    if (!file->is_static || file->shape.empty()) {
        return false;
    }
    const auto* format = std::get_if<morvenic_core::chunk_datafile_format_v2>(&file->format);
    if (format == nullptr || !nd::is_numeric(format->type.dtype()) || nd::dtype_width(format->type.dtype()) == 0) {
        return false;
    }
    for (std::size_t i = 1; i < file->shape.size(); ++i) {
        if (file->shape[i] <= 0) {
            return false;
        }
    }
    return true;
}

std::optional<nd::array> read_direct_rows(const std::string& root, std::span<const morvenic_core::datafile> files,
                                          std::span<const row_run> runs, bool single)
{
    if (runs.empty() || runs.front().file >= files.size()) {
        return std::nullopt;
    }
    const auto& front = files[runs.front().file];
    if (!stores_rows_directly(front)) {
        return std::nullopt;
    }
    const bool first_chunk_layout = std::holds_alternative<morvenic_core::chunk_datafile_format>(front->format);
    const auto first_layout = layout_of(front, first_chunk_layout ? plain_rows_of(root, front) : std::nullopt);
    if (!first_layout) {
        return std::nullopt;
    }
    const auto& layout = *first_layout;
    thread_kept_lists<read_lists> borrowed;
    auto& lists = *borrowed;
    auto& wanted = lists.wanted;
    wanted.reserve(runs.size());
    std::uint64_t row_count = 0;
    for (const auto& run : runs) {
        if (run.count == 0 || run.file >= files.size()) {
            return std::nullopt;
        }
        const auto& handle = files[run.file];
        wanted.push_back({handle.operator->(), &handle, run.row, run.count, run.slot, 0});
        row_count += run.count;
    }
    if (row_count > std::numeric_limits<std::uint32_t>::max() || (single && row_count != 1)) {
        return std::nullopt;
    }
    // Every run's result rows lie inside the result: the memory below is
    // written by the copies alone.
    for (const auto& row : wanted) {
        if (static_cast<std::uint64_t>(row.slot) + row.count > row_count) {
            return std::nullopt;
        }
    }
    // Grouped by datafile, rows ascending: the order of `files`, which rows
    // found in ascending positions already have.
    const auto before = [](const wanted_row& a, const wanted_row& b) {
        return a.handle != b.handle ? std::less<>{}(a.handle, b.handle)
                                    : (a.row != b.row ? a.row < b.row : a.slot < b.slot);
    };
    if (!std::is_sorted(wanted.begin(), wanted.end(), before)) {
        std::sort(wanted.begin(), wanted.end(), before);
    }
    auto& groups = lists.groups;
    auto& paths = lists.paths;
    for (std::size_t first = 0; first < wanted.size();) {
        auto end = first + 1;
        while (end < wanted.size() && wanted[end].file == wanted[first].file) {
            ++end;
        }
        auto& group = groups.emplace_back();
        group.first = first;
        group.end = end;
        group.path = &wanted[first].file->path;
        group.record = wanted[first].handle;
        paths.push_back(group.path);
        first = end;
    }
    // Each datafile's layout is found once, however its rows were asked for;
    // the headers of the first chunk layout of the datafiles other than the
    // first are looked up together.
    std::vector<const morvenic_core::datafile*> others;
    for (const auto& group : groups) {
        if (group.record->operator->() != front.operator->()) {
            others.push_back(group.record);
        }
    }
    std::vector<std::optional<morvenic_core::plain_chunk_rows>> plain(others.size());
    if (std::any_of(others.begin(), others.end(), [](const morvenic_core::datafile* file) {
            return std::holds_alternative<morvenic_core::chunk_datafile_format>((*file)->format);
        })) {
        plain = plain_rows_of_each(root, others);
    }
    std::size_t other = 0;
    for (const auto& group : groups) {
        std::uint64_t data_start = layout.data_start;
        const auto& handle = *group.record;
        if (handle.operator->() != front.operator->()) {
            if (!stores_rows_directly(handle)) {
                return std::nullopt;
            }
            const auto own = layout_of(handle, std::move(plain[other++]));
            if (!own || !same_rows(*own, layout)) {
                return std::nullopt;
            }
            data_start = own->data_start;
        }
        for (auto k = group.first; k < group.end; ++k) {
            wanted[k].data_start = data_start;
        }
    }
    const std::uint64_t total = layout.row_bytes * row_count;
    // Every byte is overwritten by the reads.
    auto memory = allocate_rows(total);
    if (!memory) {
        return std::nullopt;
    }
    auto& opened = lists.opened;
    opened.resize(groups.size());
    open_group_files(root, groups, paths, opened);
    auto& items = lists.items;
    items.reserve(wanted.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        auto& group = groups[g];
        group.opened = std::move(opened[g]);
        if (!plan_group_copies(std::span(wanted).subspan(group.first, group.end - group.first), layout.row_bytes,
                               memory.get(), group, items)) {
            return std::nullopt;
        }
    }
    copy_mapped_groups(groups, items);
    planned_reads plan;
    for (const auto& group : groups) {
        if (!group.mapped && !plan_file_rows(root, std::span(wanted).subspan(group.first, group.end - group.first),
                                             group.first, layout.row_bytes, memory.get(), plan)) {
            return std::nullopt;
        }
    }
    std::unique_ptr<std::uint8_t[]> scratch(plan.scratch_bytes != 0 ? new std::uint8_t[plan.scratch_bytes] : nullptr);
    std::uint64_t scratch_used = 0;
    for (auto& read : plan.reads) {
        if (read.destination.data() == nullptr) {
            read.destination = {scratch.get() + scratch_used, read.destination.size()};
            scratch_used += read.destination.size();
        }
    }
    if (!storage::read_all(plan.reads)) {
        throw_if_short(plan);
        return std::nullopt;
    }
    for (const auto& copy : plan.copies) {
        for (auto k = copy.first; k < copy.end; ++k) {
            std::memcpy(memory.get() + wanted[k].slot * layout.row_bytes,
                        scratch.get() + copy.scratch_offset + (wanted[k].row - copy.first_row) * layout.row_bytes,
                        wanted[k].count * layout.row_bytes);
        }
    }
    return rows_array(std::move(memory), total, layout.dtype, layout.row_extents(), row_count, single);
}

std::shared_ptr<std::uint8_t> allocate_rows(std::size_t total)
{
    return {static_cast<std::uint8_t*>(base::adapter_allocate(total, alignof(std::max_align_t))), release_rows{total}};
}

nd::array rows_array(std::shared_ptr<std::uint8_t> memory, std::size_t total, nd::dtype dtype,
                     std::span<const std::int64_t> row_extents, std::uint64_t row_count, bool single)
{
    icm::shape shape = icm::shape::from_range(row_extents.data(), row_extents.data() + row_extents.size());
    if (!single) {
        std::vector<std::int64_t> extents{static_cast<std::int64_t>(row_count)};
        extents.insert(extents.end(), row_extents.begin(), row_extents.end());
        shape = icm::shape{std::span<const std::int64_t>(extents)};
    }
    auto* data = memory.get();
    return nd::adapt_buffer(base::read_buffer(data, total, std::move(memory)), shape, dtype);
}

} // namespace morvenic::impl
