/*
 * Serves reads of a block's stored rows as promises of arrays, and lays rows rewritten by updates
 * over them. `read_block_rows` cuts a range into pieces of datafiles and first tries to bring them
 * into one allocated buffer through `read_contiguous`; otherwise it reads piece by piece through
 * cached datafile readers and joins the parts. Copies out of mapped files can be put off: while a
 * `deferred_copies` is open on the thread, `read_contiguous` hands its copies to it, and the
 * arrays arrive only once `run` is called. `read_rewritten_rows` gathers updated rows into an
 * overlay, which `apply_overlay` merges with the base rows by their row in the block.
 */
#include "morvenic/column_block_reads.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "async/combine.hpp"
#include "async/when_all.hpp"
#include "morvenic/data_container_base.hpp"
#include "morvenic/datafile_reader_cache.hpp"
#include "morvenic_core/conversion/value_conversion.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "nd/array_allocator.hpp"
#include "nd/dtype.hpp"
#include "nd/dynamic_array.hpp"
#include "storage/guarded_copy.hpp"
#include "storage/open_file_cache.hpp"
#include "storage/reader.hpp"

namespace morvenic::impl {

namespace {

using reader_ptr = std::shared_ptr<morvenic_core::datafile_reader>;

// Given to the downloads of `read_contiguous` only; reads through a datafile reader are not passed
// it here.
constexpr std::int32_t read_priority = std::numeric_limits<std::int32_t>::max();

async::promise<reader_ptr> reader_for(const stored_read_context& context, const morvenic_core::datafile& file)
{
    return context.owner->reader_cache()->get_reader(file, context.storage_reader);
}

// Decodes a value read (one row or rows) when the column converts on read.
async::promise<nd::array> decoded(const stored_read_context& context, async::promise<nd::array> read, bool rows)
{
    if (!context.convert_on_read) {
        return read;
    }
    // The conversion is handed a bare pointer to the container, so the lambda holds `owner` itself
    // until it has run. The column type is captured too, because `context` is only a reference and
    // may be gone when the continuation runs.
    return std::move(read).then(
        [owner = context.owner, column_type = context.column_type, rows](nd::array stored) {
            return rows ? decode_rows(column_type, std::move(stored), owner.get())
                        : decode_value(column_type, std::move(stored), owner.get());
        },
        async::continuation_target::any_thread());
}

// A sequence row without items is stored without an item shape: it reads
// with the item extents its column's type fixes, as the rows still pending.
async::promise<nd::array> shaped(const stored_read_context& context, async::promise<nd::array> read, read_kind kind,
                                 bool rows)
{
    // Shapes are fitted as well as values; bytes pass through untouched, since they are handed out
    // as stored.
    if (kind == read_kind::bytes || !context.column_type.is_sequence()) {
        return read;
    }
    return std::move(read).then(
        [column_type = context.column_type, rows](nd::array stored) {
            return rows ? morvenic_core::shaped_sequence_rows(column_type, std::move(stored))
                        : morvenic_core::shaped_sequence_row(column_type, std::move(stored));
        },
        async::continuation_target::any_thread());
}

// The row size in `fixed_layout_of` is a product of the element size and the extents, which holds
// only for elements of one fixed width; strings, objects and byte strings have none.
bool plain_fixed_dtype(nd::dtype d) noexcept
{
    return d != nd::dtype::str && d != nd::dtype::object && d != nd::dtype::bytes && d != nd::dtype::unknown;
}

// The element type a datafile's format stores.
const nd::type* format_type(const morvenic_core::datafile& file)
{
    return std::visit(
        [](const auto& format) -> const nd::type* {
            // `std::monostate` has no `type` member, so this must be decided at compile time; at
            // run time it means the datafile has no format set, and callers get null.
            if constexpr (std::is_same_v<std::decay_t<decltype(format)>, std::monostate>) {
                return nullptr;
            } else {
                return &format.type;
            }
        },
        file->format);
}

// The part of one datafile that a read covers. `first` counts in the block, `local_first` and
// `local_end` (exclusive) in the datafile. With a datafile of 50 rows starting at block row 100, a
// read of [120, 200) gives `first` 120, `local_first` 20 and `local_end` 50.
struct file_piece {
    morvenic_core::datafile file;
    std::uint32_t first = 0; // local row of the piece's first row in the block
    std::uint32_t local_first = 0;
    std::uint32_t local_end = 0;
};

// The pieces of datafiles that [first, end) covers, in row order.
std::vector<file_piece> pieces_of(const block_datafiles& block, std::uint32_t first, std::uint32_t end)
{
    std::vector<file_piece> pieces;
    // `upper_bound` finds the first datafile starting after `first`; the one before it may still
    // reach into the range, so the walk starts one step back.
    auto it = block.datafiles.upper_bound(first);
    if (it != block.datafiles.begin()) {
        --it;
    }
    for (; it != block.datafiles.end() && it->first < end; ++it) {
        const std::uint32_t start = it->first;
        const auto rows = static_cast<std::uint32_t>(std::max<std::int32_t>(it->second.row_count(), 0));
        const std::uint32_t local_first = first > start ? first - start : 0;
        const std::uint32_t local_end = std::min<std::uint64_t>(static_cast<std::uint64_t>(end) - start, rows);
        // Drops datafiles without rows, and the one stepped back to when it ends before the range:
        // starting at 100 with 10 rows, a read from 120 gives `local_first` 20 and `local_end` 10.
        // Rows no datafile covers thus show up as gaps between pieces, which the callers must
        // check for.
        if (local_first >= local_end) {
            continue;
        }
        pieces.push_back({it->second, start + local_first, local_first, local_end});
    }
    return pieces;
}

// The per-row shape and dtype of a static datafile fit for reading its
// bytes straight into a buffer, or nothing.
struct fixed_layout {
    nd::dtype dtype = nd::dtype::unknown;
    std::vector<std::int64_t> row_extents;
    std::uint64_t row_bytes = 0;

    friend bool operator==(const fixed_layout&, const fixed_layout&) = default;
};

// Gives a layout only for a static datafile with a file of its own, a non-struct element of fixed
// width and a shape with a row axis. Callers compare layouts for equality to tell whether rows of
// several datafiles can lie end to end.
std::optional<fixed_layout> fixed_layout_of(const morvenic_core::datafile& file)
{
    if (file->path.empty() || !file->is_static) {
        return std::nullopt;
    }
    const auto* element = format_type(file);
    if (element == nullptr || element->is_struct() || !plain_fixed_dtype(element->dtype()) ||
        file->shape.size() == 0) {
        return std::nullopt;
    }
    fixed_layout layout;
    layout.dtype = element->dtype();
    std::uint64_t row_bytes = nd::dtype_size(layout.dtype);
    // The first extent counts the rows, so a row's layout starts at the second: a shape of {1000,
    // 3} with four-byte elements gives extents {3} and 12 bytes a row. An extent of zero is let
    // through and makes `row_bytes` zero, which `read_contiguous` turns away.
    for (std::size_t i = 1; i < file->shape.size(); ++i) {
        const auto extent = file->shape[i];
        if (extent < 0) {
            return std::nullopt;
        }
        layout.row_extents.push_back(extent);
        row_bytes *= static_cast<std::uint64_t>(extent);
    }
    layout.row_bytes = row_bytes;
    return layout;
}

// Above this many bytes a range is read by positioned reads: a read call
// then costs less than faulting the mapping's pages in, and the process
// holds no mapped pages besides the result.
constexpr std::uint64_t largest_mapped_copy = std::uint64_t{1} << 20;

// Copies the byte range of a local datafile out of the file's mapping on
// the calling thread; false when positioned reads are to serve it instead
// (the file cannot be mapped, or was shortened under the mapping, which
// those reads then report).
bool copy_from_mapping(const std::string& root, const morvenic_core::datafile& file, storage::byte_range range,
                       std::uint8_t* destination)
{
    auto opened = storage::shared_open_files().open(root + file->path);
    if (!opened) {
        return false;
    }
    // A recorded length of zero gives no end to check against, so the range's own end stands in
    // and the check below passes.
    const auto file_end = file->file_length != 0 ? file->file_offset + file->file_length
                                                 : static_cast<std::uint64_t>(range.second);
    if (static_cast<std::uint64_t>(range.second) > file_end) {
        return false;
    }
    const storage::guarded_copy_item item{static_cast<std::uint64_t>(range.first), destination,
                                          static_cast<std::size_t>(range.second - range.first)};
    // Whatever outcome other than `copied` becomes false. The caller then downloads the same range
    // to the same destination, so bytes a broken-off copy left there are overwritten.
    return opened->copy_mapped({&item, 1}, file_end) == storage::open_file::copy_outcome::copied;
}

// The mapped copies of `pieces` into `destination` onward (rows of
// `row_bytes` bytes), when every piece can be copied out of a mapping of
// its file; nothing otherwise.
std::optional<std::vector<deferred_copies::copy>> mapped_copies(
    const std::string& root, const std::vector<file_piece>& pieces, std::uint64_t row_bytes, std::uint8_t* destination)
{
    // The list is all or nothing: one piece that does not qualify drops it, and the caller falls
    // back to reading every piece itself. The copies are only written down here, to be made by
    // `deferred_copies::run`.
    std::vector<deferred_copies::copy> copies;
    copies.reserve(pieces.size());
    std::uint64_t offset = 0;
    for (const auto& piece : pieces) {
        // Offsets count from the start of the file, where a packed datafile begins at
        // `file_offset` and its rows follow its header. With an offset of 4096, a header of 128
        // and rows of 8 bytes, local row 10 starts at 4096 + 128 + 80 = 4304.
        const auto start = piece.file->file_offset + static_cast<std::uint64_t>(piece.file->header_size)
            + piece.local_first * row_bytes;
        const auto bytes = static_cast<std::uint64_t>(piece.local_end - piece.local_first) * row_bytes;
        if (bytes >= largest_mapped_copy) {
            return std::nullopt;
        }
        auto opened = storage::shared_open_files().open(root + piece.file->path);
        if (!opened) {
            return std::nullopt;
        }
        const auto file_end
            = piece.file->file_length != 0 ? piece.file->file_offset + piece.file->file_length : start + bytes;
        if (start + bytes > file_end) {
            return std::nullopt;
        }
        const storage::guarded_copy_item item{start, destination + offset, static_cast<std::size_t>(bytes)};
        if (!opened->prefetch_mapped({&item, 1}, file_end)) {
            return std::nullopt;
        }
        // The copy takes the opened file with it, since the copying happens later, after this
        // function's own handle is gone.
        copies.push_back({std::move(opened), start, destination + offset, bytes, file_end});
        offset += bytes;
    }
    return copies;
}

// Reads fixed-shape rows straight into one buffer of the allocator: one
// storage read per datafile, all issued before any is awaited. Nothing when
// a piece does not qualify (every piece must share one dtype and row shape).
std::optional<async::promise<nd::array>> read_contiguous(const stored_read_context& context,
                                                         const std::vector<file_piece>& pieces,
                                                         std::uint32_t rows,
                                                         const std::shared_ptr<nd::array_allocator>& allocator)
{
    if (pieces.empty()) {
        return std::nullopt;
    }
    std::uint32_t covered = 0;
    std::optional<fixed_layout> layout;
    for (const auto& piece : pieces) {
        auto own = fixed_layout_of(piece.file);
        if (!own || (layout && *own != *layout)) {
            return std::nullopt;
        }
        layout = std::move(own);
        covered += piece.local_end - piece.local_first;
    }
    // Fewer covered rows than asked for means a gap between pieces, which would leave part of the
    // buffer unfilled; `read_block_rows` then fills it with empty values instead. Both checks come
    // before the allocation, so a declined read costs no block.
    if (covered != rows || layout->row_bytes == 0) {
        return std::nullopt;
    }
    std::vector<std::int64_t> extents{static_cast<std::int64_t>(rows)};
    extents.insert(extents.end(), layout->row_extents.begin(), layout->row_extents.end());
    const icm::shape shape{std::span<const std::int64_t>(extents)};
    // Shared, because the pending reads and the continuation that wraps the block each need it
    // alive, in whatever order they end.
    auto block = std::make_shared<nd::destination_block>(
        allocator->allocate(rows * layout->row_bytes, layout->dtype, shape));
    if (block->length < rows * layout->row_bytes) {
        return std::nullopt;
    }
    const auto root = storage::local_root_of(*context.storage_reader);
    // An empty root rules out mapped copies altogether. With a collector open but `mapped_copies`
    // declining, the read goes on below, where single pieces may still be copied at once or
    // downloaded.
    if (auto* collector = root.empty() ? nullptr : deferred_copies::collecting()) {
        if (auto copies = mapped_copies(root, pieces, layout->row_bytes, block->data)) {
            // Filled by the collector once the state lock is let go; the
            // array is made and handed out after.
            auto [outcome, read] = async::make_promise_handle<nd::array>();
            collector->add(
                std::move(*copies), [outcome, allocator, block, dtype = layout->dtype, shape](bool copied) mutable {
                    // The buffer may be partly filled at this point, so it is never wrapped; the
                    // read ends cancelled, and `run` reports the failure to its caller by
                    // returning false.
                    if (!copied) {
                        outcome.cancel();
                        return;
                    }
                    // This runs inside `run` or the destructor of `deferred_copies`, both
                    // `noexcept`: an exception from `wrap` has to go into the promise, as one
                    // leaving here would end the process.
                    try {
                        outcome.set_value(allocator->wrap(std::move(*block), dtype, shape));
                    } catch (...) {
                        outcome.set_exception(std::current_exception());
                    }
                });
            return std::move(read);
        }
    }
    std::vector<async::promise<void>> reads;
    std::uint64_t offset = 0;
    storage::fetch_options options;
    options.priority = read_priority;
    // Every read holds the block: when one fails the others may still be
    // filling it after the wait below has given up.
    options.destination_owner = block;
    // `offset` must advance by every piece's bytes whether it is copied here or downloaded, as it
    // places the next one: pieces of 3 and 5 rows of 8 bytes land at 0 and 24.
    for (const auto& piece : pieces) {
        const auto start = piece.file->file_offset + static_cast<std::uint64_t>(piece.file->header_size);
        const auto bytes = static_cast<std::uint64_t>(piece.local_end - piece.local_first) * layout->row_bytes;
        const storage::byte_range range{static_cast<std::int64_t>(start + piece.local_first * layout->row_bytes),
                                        static_cast<std::int64_t>(start + piece.local_first * layout->row_bytes +
                                                                  bytes)};
        if (!root.empty() && bytes < largest_mapped_copy && copy_from_mapping(root, piece.file, range, block->data + offset)) {
            offset += bytes;
            continue;
        }
        reads.push_back(context.storage_reader->download_into(
            piece.file->path, std::span<std::uint8_t>(block->data + offset, bytes), range, options));
        offset += bytes;
    }
    // Every piece was copied on this thread, so the array is ready without waiting.
    if (reads.empty()) {
        return async::make_fulfilled_promise(allocator->wrap(std::move(*block), layout->dtype, shape));
    }
    return async::when_all(std::move(reads))
        .then(
            [allocator, block, dtype = layout->dtype, shape]() mutable {
                return allocator->wrap(std::move(*block), dtype, shape);
            },
            async::continuation_target::any_thread());
}

// The innermost collector open on this thread, or null. Each collector remembers the one it
// replaced, which makes them a stack: they have to be closed on the thread that opened them, in
// reverse order.
thread_local deferred_copies* open_collector = nullptr;

} // namespace

deferred_copies::deferred_copies() noexcept
    : previous_(std::exchange(open_collector, this))
{
}

deferred_copies::~deferred_copies()
{
    // Closed before the reads are finished, so that a read started from within a `finish` cannot
    // add to the list being walked. After `run` the list is empty and only the closing remains to
    // be considered.
    stop();
    // Left without `run` (the read failed): the reads end cancelled.
    for (auto& r : reads_) {
        r.finish(false);
    }
}

deferred_copies* deferred_copies::collecting() noexcept
{
    return open_collector;
}

void deferred_copies::stop() noexcept
{
    // Closing happens once: `run` and the destructor both call this, and a second restore could
    // push aside a collector opened in between.
    if (open_) {
        open_ = false;
        open_collector = previous_;
    }
}

void deferred_copies::add(std::vector<copy>&& copies, absl::AnyInvocable<void(bool)> finish)
{
    reads_.push_back({std::move(copies), std::move(finish)});
}

// Makes the copies in the order they were added and finishes each read after its own. The first
// failure stops all further copying: if the second of three reads fails, the first still ends with
// its value, the second and third end cancelled, and the result is false.
bool deferred_copies::run() noexcept
{
    stop();
    const storage::guarded_copy_batch batch;
    bool copied = true;
    for (auto& r : reads_) {
        for (const auto& c : r.copies) {
            if (!copied) {
                break;
            }
            const storage::guarded_copy_item item{c.offset, c.destination, static_cast<std::size_t>(c.bytes)};
            copied = c.file->copy_mapped({&item, 1}, c.file_end) == storage::open_file::copy_outcome::copied;
        }
        r.finish(copied);
    }
    reads_.clear();
    return copied;
}

// Hides the thread's collector while this object lives, so that `read_contiguous` finds none and
// makes its mapped copies before it returns. A caller that waits for a read before `run` is called
// needs this, as a deferred read would not be fulfilled by then.
copies_now::copies_now() noexcept
    : suspended_(std::exchange(open_collector, nullptr))
{
}

// Puts back what was hidden, null included; a collector opened meanwhile must be closed by now, or
// it would be lost from the stack.
copies_now::~copies_now()
{
    open_collector = suspended_;
}

// Fetches the reader, reads the row, fits the item shape and last converts. Only values are
// converted; shapes and bytes come back as stored.
async::promise<nd::array> read_datafile_row(const stored_read_context& context, const morvenic_core::datafile& file,
                                            std::uint32_t row, read_kind kind)
{
    auto read = reader_for(context, file).then(
        [row, kind](reader_ptr reader) {
            const auto r = static_cast<std::int32_t>(row);
            switch (kind) {
            case read_kind::shape:
                return reader->shape(r);
            case read_kind::bytes:
                return reader->bytes(r);
            default:
                return reader->value(r);
            }
        },
        async::continuation_target::any_thread());
    read = shaped(context, std::move(read), kind, false);
    return kind == read_kind::value ? decoded(context, std::move(read), false) : std::move(read);
}

// Skips `shaped`, which fits whole sequence rows, and takes no `read_kind`: an item is always read
// as a value and converted when the column converts on read.
async::promise<nd::array> read_datafile_item(const stored_read_context& context,
                                             const morvenic_core::datafile& file, std::uint32_t row,
                                             std::int32_t item)
{
    auto read = reader_for(context, file).then(
        [row, item](reader_ptr reader) { return reader->sub_value(static_cast<std::int32_t>(row), item); },
        async::continuation_target::any_thread());
    return decoded(context, std::move(read), false);
}

// `first` and `end` (exclusive) count rows of this datafile, not of the block; `read_block_rows`
// passes a piece's local bounds. The steps are those of `read_datafile_row`, told that the array
// holds several rows.
async::promise<nd::array> read_datafile_rows(const stored_read_context& context,
                                             const morvenic_core::datafile& file, std::uint32_t first,
                                             std::uint32_t end, read_kind kind)
{
    auto read = reader_for(context, file).then(
        [first, end, kind](reader_ptr reader) {
            const auto a = static_cast<std::int32_t>(first);
            const auto b = static_cast<std::int32_t>(end);
            switch (kind) {
            case read_kind::shape:
                return reader->range_shapes(a, b);
            case read_kind::bytes:
                return reader->range_bytes(a, b);
            default:
                return reader->range_values(a, b);
            }
        },
        async::continuation_target::any_thread());
    read = shaped(context, std::move(read), kind, true);
    return kind == read_kind::value ? decoded(context, std::move(read), true) : std::move(read);
}

async::promise<nd::array> read_block_rows(const stored_read_context& context, const block_datafiles& block,
                                          std::uint32_t first, std::uint32_t end, read_kind kind,
                                          const std::shared_ptr<nd::array_allocator>& allocator)
{
    if (first >= end) {
        return async::make_fulfilled_promise(no_rows());
    }
    const auto pieces = pieces_of(block, first, end);
    // The direct path lands stored bytes in the allocator's buffer, so it serves only values that
    // need no conversion. When it declines, the parts below are read without the allocator.
    if (kind == read_kind::value && allocator && !context.convert_on_read) {
        if (auto contiguous = read_contiguous(context, pieces, end - first, allocator)) {
            return std::move(*contiguous);
        }
    }
    std::vector<async::promise<nd::array>> parts;
    // The first block row that has no part yet. Parts are joined in the order they are pushed, so
    // this may only move forward, which relies on the pieces coming in row order.
    std::uint32_t next = first;
    // Stands empty values in for rows no datafile holds. For [0, 10) with pieces [2, 5) and [7,
    // 10), the parts are 2 empty rows, 3 read, 2 empty and 3 read.
    const auto fill_to = [&](std::uint32_t row) {
        if (next < row) {
            parts.push_back(async::make_fulfilled_promise(repeated_empty(context.column_type, row - next)));
            next = row;
        }
    };
    for (const auto& piece : pieces) {
        fill_to(piece.first);
        const auto rows = piece.local_end - piece.local_first;
        // A datafile without a path has rows but no file to read them from, so they count as empty
        // too.
        if (piece.file->path.empty()) {
            parts.push_back(async::make_fulfilled_promise(repeated_empty(context.column_type, rows)));
        } else {
            parts.push_back(read_datafile_rows(context, piece.file, piece.local_first, piece.local_end, kind));
        }
        next = piece.first + rows;
    }
    // Covers the rows after the last piece, or the whole range when there are no pieces.
    fill_to(end);
    return join_and_stack(std::move(parts));
}

async::promise<overlay_map> read_rewritten_rows(const stored_read_context& context, const rewritten_rows& rewritten,
                                                std::uint32_t block, std::uint32_t first, std::uint32_t end,
                                                read_kind kind)
{
    // The rewritten rows of the range, grouped by update datafile (by the
    // datafile itself: packed datafiles share a path).
    struct group {
        morvenic_core::datafile file;
        // Update-datafile row -> local row.
        icm::range_map<std::uint32_t, std::uint32_t> positions;
    };
    std::map<std::pair<std::string, const void*>, group> groups;
    const auto lo = row_id_index::make_row_id(block, first);
    // Exclusive end in row ids, made by adding `end` to the id of the block's row 0.
    const auto hi = row_id_index::make_row_id(block, 0) + end;
    auto run = rewritten.runs.upper_bound(lo);
    if (run != rewritten.runs.begin()) {
        --run;
    }
    for (; run != rewritten.runs.end() && run->first < hi; ++run) {
        for (std::size_t i = 0; i < run->second.size(); ++i) {
            const auto id = run->first + i;
            // The run stepped back to may begin before the range and the last one may reach past
            // it, so each id is tested.
            if (id < lo || id >= hi) {
                continue;
            }
            const auto& location = run->second[i];
            auto& entry = groups[{location.file->path, location.file.record().get()}];
            entry.file = location.file;
            entry.positions.set(location.row, row_id_index::offset_of(id));
        }
    }
    std::vector<async::promise<overlay_map>> reads;
    for (auto& [key, entry] : groups) {
        // One read spans a group's lowest to highest row, unwanted rows in between included:
        // update rows 3, 4 and 9 are read as [3, 10), and row 9 is then found at index 6. A group
        // always has a row, as it is created together with its first position. Both bounds are
        // taken before `positions` is moved into the continuation.
        const auto from = entry.positions.runs.begin()->first;
        const auto& last = *entry.positions.runs.rbegin();
        const auto to = last.first + static_cast<std::uint32_t>(last.second.size());
        reads.push_back(read_datafile_rows(context, entry.file, from, to, kind)
                            .then(
                                [from, positions = std::move(entry.positions)](nd::array values) {
                                    overlay_map overlay;
                                    for (const auto& [start, targets] : positions.runs) {
                                        for (std::size_t j = 0; j < targets.size(); ++j) {
                                            overlay.set(targets[j], values[start + j - from]);
                                        }
                                    }
                                    return overlay;
                                },
                                async::continuation_target::any_thread()));
    }
    if (reads.empty()) {
        return async::make_fulfilled_promise(overlay_map{});
    }
    return async::when_all(std::move(reads))
        .then(
            [](std::vector<overlay_map> maps) {
                // The keys are rows of the block in each map, so they carry over unchanged.
                overlay_map merged;
                for (auto& map : maps) {
                    for (auto& [start, values] : map.runs) {
                        for (std::size_t j = 0; j < values.size(); ++j) {
                            merged.set(start + static_cast<std::uint32_t>(j), std::move(values[j]));
                        }
                    }
                }
                return merged;
            },
            async::continuation_target::any_thread());
}

// `first` is the block row of the result's row 0, and overlay keys are block rows: with `first`
// 100, row 5 takes the overlay's value for 105 if there is one, else `base[5]`, else `empty`. A
// base shorter than `rows` is thus filled up and a longer one cut off.
nd::array apply_overlay(const nd::array& base, const overlay_map& overlay, std::uint32_t first, std::uint32_t rows,
                        const nd::array& empty)
{
    const std::uint64_t base_rows = base.is_null() || base.ndim() == 0 ? 0 : base.size();
    // With nothing to change, the base is returned in whatever form it has; every other case gives
    // a dynamic array of single rows, so callers must take both.
    if (overlay.size == 0 && base_rows == rows) {
        return base;
    }
    icm::vector<nd::array> result;
    result.reserve(rows);
    for (std::uint32_t i = 0; i < rows; ++i) {
        if (const auto* value = overlay.find(first + i)) {
            result.push_back(*value);
        } else if (i < base_rows) {
            result.push_back(base[i]);
        } else {
            result.push_back(empty);
        }
    }
    return nd::impl::make_dynamic_array(std::move(result));
}

} // namespace morvenic::impl
