#include "morvenic/column/column_block_reads.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/combine.hpp"
#include "async/map_failure.hpp"
#include "async/post_to_main_queue.hpp"
#include "async/when_all.hpp"
#include "base/read_buffer.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/datafile_reader_cache.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_core/conversion/value_conversion.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "morvenic_core/datafile/datafile_removed.hpp"
#include "nd/kinds/array_allocator.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/eval.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/local/guarded_copy.hpp"
#include "storage/local/open_file_cache.hpp"

namespace morvenic::impl {

namespace {

using reader_ptr = std::shared_ptr<morvenic_core::datafile_reader>;

constexpr std::int32_t read_priority = std::numeric_limits<std::int32_t>::max();

async::promise<reader_ptr> reader_for(const stored_read_context& context, const morvenic_core::datafile& file)
{
    return context.owner->reader_cache()->get_reader(file, context.storage_reader);
}

// `then(f)` of a promise on any thread, with `f` called here when the value
// is in already (a reader held by the cache, rows of a chunk already
// loaded): a loop reading many small ranges then makes no continuation, no
// chain holder and no dispatch per range. `f` returns a value or a promise
// of one, and what it throws fails the result, as in the chain.
template <typename T, typename F>
async::promise<nd::array> then_here_if_settled(async::promise<T> p, F&& f)
{
    if (p.holds_value()) {
        try {
            using out = std::invoke_result_t<F&, T>;
            if constexpr (std::is_same_v<out, async::promise<nd::array>>) {
                return f(p.get());
            } else {
                return async::make_fulfilled_promise<nd::array>(f(p.get()));
            }
        } catch (...) {
            return async::make_error_promise<nd::array>(std::current_exception());
        }
    }
    return std::move(p).then(std::forward<F>(f), async::continuation_target::any_thread());
}

// Decodes a value read (one row or rows) when the column converts on read.
async::promise<nd::array> decoded(const stored_read_context& context, async::promise<nd::array> read, bool rows)
{
    if (!context.convert_on_read) {
        return read;
    }
    return then_here_if_settled(std::move(read),
                                [owner = context.owner, column_type = context.column_type, rows](nd::array stored) {
                                    return rows ? decode_rows(column_type, std::move(stored), owner.get())
                                                : decode_value(column_type, std::move(stored), owner.get());
                                });
}

// A sequence row without items is stored without an item shape: it reads
// with the item extents its column's type fixes, as the rows still pending.
async::promise<nd::array> shaped(const stored_read_context& context, async::promise<nd::array> read, read_kind kind,
                                 bool rows)
{
    if (kind == read_kind::bytes || !context.column_type.is_sequence()) {
        return read;
    }
    return then_here_if_settled(std::move(read), [column_type = context.column_type, rows](nd::array stored) {
        return rows ? morvenic_core::shaped_sequence_rows(column_type, std::move(stored))
                    : morvenic_core::shaped_sequence_row(column_type, std::move(stored));
    });
}

bool plain_fixed_dtype(nd::dtype d) noexcept
{
    return d != nd::dtype::str && d != nd::dtype::object && d != nd::dtype::bytes && d != nd::dtype::unknown;
}

// The element type a datafile's format stores.
const nd::type* format_type(const morvenic_core::datafile& file)
{
    return std::visit(
        [](const auto& format) -> const nd::type* {
            if constexpr (std::is_same_v<std::decay_t<decltype(format)>, std::monostate>) {
                return nullptr;
            } else {
                return &format.type;
            }
        },
        file->format);
}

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
    auto it = block.datafiles.upper_bound(first);
    if (it != block.datafiles.begin()) {
        --it;
    }
    for (; it != block.datafiles.end() && it->first < end; ++it) {
        const std::uint32_t start = it->first;
        const auto rows = static_cast<std::uint32_t>(std::max<std::int32_t>(it->second.row_count(), 0));
        const std::uint32_t local_first = first > start ? first - start : 0;
        const std::uint32_t local_end = std::min<std::uint64_t>(static_cast<std::uint64_t>(end) - start, rows);
        if (local_first >= local_end) {
            continue;
        }
        pieces.push_back({it->second, start + local_first, local_first, local_end});
    }
    return pieces;
}

// The rewritten rows of local rows [first, end) of a block as pieces of
// their update datafiles, in row order: neighbouring rows whose values
// follow each other in one update datafile make one piece.
std::vector<file_piece> rewritten_pieces(const rewritten_rows& rewritten, std::uint32_t block, std::uint32_t first,
                                         std::uint32_t end)
{
    std::vector<file_piece> pieces;
    const auto lo = row_id_index::make_row_id(block, first);
    const auto hi = row_id_index::make_row_id(block, 0) + end;
    auto run = rewritten.runs.upper_bound(lo);
    if (run != rewritten.runs.begin()) {
        --run;
    }
    for (; run != rewritten.runs.end() && run->first < hi; ++run) {
        const auto& locations = run->second;
        const auto skipped = run->first < lo ? lo - run->first : std::uint64_t{0};
        for (auto i = skipped; i < locations.size() && run->first + i < hi; ++i) {
            const auto local = row_id_index::offset_of(run->first + i);
            const auto& location = locations[i];
            if (!pieces.empty()) {
                auto& last = pieces.back();
                if (last.first + (last.local_end - last.local_first) == local &&
                    last.file.record() == location.file.record() && last.local_end == location.row) {
                    ++last.local_end;
                    continue;
                }
            }
            pieces.push_back({location.file, local, location.row, location.row + 1});
        }
    }
    return pieces;
}

// The pieces of a block's own datafiles with the rewritten rows among them
// cut out and the pieces of their update datafiles in their places, in row
// order. Both lists are in row order, so one walk over each merges them.
std::vector<file_piece> with_rewritten_rows(const std::vector<file_piece>& own, const std::vector<file_piece>& updates,
                                            std::uint32_t first, std::uint32_t end)
{
    std::vector<file_piece> merged;
    merged.reserve(own.size() + 2 * updates.size());
    std::size_t next_own = 0;
    // The parts of the block's own pieces within local rows [from, to).
    const auto add_own = [&](std::uint32_t from, std::uint32_t to) {
        while (next_own < own.size() && from < to) {
            const auto& piece = own[next_own];
            const auto piece_end = piece.first + (piece.local_end - piece.local_first);
            if (piece_end <= from) {
                ++next_own;
                continue;
            }
            if (piece.first >= to) {
                return;
            }
            const auto a = std::max(from, piece.first);
            const auto b = std::min(to, piece_end);
            merged.push_back(
                {piece.file, a, piece.local_first + (a - piece.first), piece.local_first + (b - piece.first)});
            if (piece_end > to) {
                return;
            }
            ++next_own;
        }
    };
    std::uint32_t next_row = first;
    for (const auto& update : updates) {
        add_own(next_row, update.first);
        merged.push_back(update);
        next_row = update.first + (update.local_end - update.local_first);
    }
    add_own(next_row, end);
    return merged;
}

// The per-row shape and dtype of a static datafile fit for reading its
// bytes straight into a buffer, or nothing.
struct fixed_layout {
    nd::dtype dtype = nd::dtype::unknown;
    std::vector<std::int64_t> row_extents;
    std::uint64_t row_bytes = 0;

    friend bool operator==(const fixed_layout&, const fixed_layout&) = default;
};

std::optional<fixed_layout> fixed_layout_of(const morvenic_core::datafile& file)
{
    if (!file || file->path.empty() || !file->is_static) {
        return std::nullopt;
    }
    const auto* element = format_type(file);
    if (element == nullptr || element->is_struct() || !plain_fixed_dtype(element->dtype()) || file->shape.size() == 0) {
        return std::nullopt;
    }
    fixed_layout layout;
    layout.dtype = element->dtype();
    std::uint64_t row_bytes = nd::dtype_size(layout.dtype);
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
// holds no mapped pages besides the result. A range of exactly this many is
// still copied out of the mapping: a batch loop reads up to a MiB of rows at
// once, and each of those reads made by positioned reads went through the
// storage pool and the main queue before its batches were handed over, which
// more than doubled the processor time of a loop over one column of 512-byte
// rows in batches of 256.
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
    const auto file_end =
        file->file_length != 0 ? file->file_offset + file->file_length : static_cast<std::uint64_t>(range.second);
    if (static_cast<std::uint64_t>(range.second) > file_end) {
        return false;
    }
    const storage::guarded_copy_item item{static_cast<std::uint64_t>(range.first), destination,
                                          static_cast<std::size_t>(range.second - range.first)};
    return opened->copy_mapped({&item, 1}, file_end) == storage::open_file::copy_outcome::copied;
}

// Where the rows of a piece land in a buffer of rows of `row_bytes` bytes
// from local row `first` on.
std::uint64_t offset_in(const file_piece& piece, std::uint32_t first, std::uint64_t row_bytes) noexcept
{
    return static_cast<std::uint64_t>(piece.first - first) * row_bytes;
}

std::uint64_t piece_bytes(const file_piece& piece, std::uint64_t row_bytes) noexcept
{
    return static_cast<std::uint64_t>(piece.local_end - piece.local_first) * row_bytes;
}

// The byte range of a piece's rows in its file.
storage::byte_range file_range(const file_piece& piece, std::uint64_t row_bytes) noexcept
{
    const auto start =
        piece.file->file_offset + static_cast<std::uint64_t>(piece.file->header_size) + piece.local_first * row_bytes;
    return {static_cast<std::int64_t>(start), static_cast<std::int64_t>(start + piece_bytes(piece, row_bytes))};
}

// A copy of a piece's rows out of its local datafile's mapping, planned
// under the state lock and made once the lock is let go: the plan keeps the
// datafile's record alive, and the file is opened (and its status checked)
// only when the copy is made.
struct planned_copy {
    morvenic_core::datafile file;
    std::uint64_t start = 0;
    std::uint64_t bytes = 0;
    // Where the bytes land in the destination.
    std::uint64_t offset = 0;
    std::uint64_t file_end = 0;
    std::shared_ptr<const storage::open_file> opened;
};

// The copies of `pieces` into a buffer of rows from local row `first` on
// (rows of `row_bytes` bytes), appended to `planned`; false when a piece is
// too large to be copied out of a mapping, or lies past its file's record.
bool plan_mapped_copies(const std::vector<file_piece>& pieces, std::uint32_t first, std::uint64_t row_bytes,
                        std::vector<planned_copy>& planned)
{
    for (const auto& piece : pieces) {
        const auto start = static_cast<std::uint64_t>(file_range(piece, row_bytes).first);
        const auto bytes = piece_bytes(piece, row_bytes);
        if (bytes > largest_mapped_copy) {
            return false;
        }
        const auto file_end =
            piece.file->file_length != 0 ? piece.file->file_offset + piece.file->file_length : start + bytes;
        if (start + bytes > file_end) {
            return false;
        }
        planned.push_back({piece.file, start, bytes, offset_in(piece, first, row_bytes), file_end, nullptr});
    }
    return true;
}

// How far ahead of a loop reading a column's rows in order their bytes are
// announced to the kernel: far enough that the disk has many requests of the
// next batches at once while this one is copied (a few datafiles' worth), so
// the copies of a first pass find the pages read rather than wait for each
// one to be faulted in.
constexpr std::uint64_t read_ahead_bytes = std::uint64_t{32} << 20;

// The byte range of all of a datafile's rows.
storage::byte_range whole_file_range(const morvenic_core::datafile& file, std::uint64_t row_bytes) noexcept
{
    const auto rows = static_cast<std::uint32_t>(std::max<std::int32_t>(file.row_count(), 0));
    return file_range({file, 0, 0, rows}, row_bytes);
}

// Bytes a loop reads next, announced to the kernel once the state lock is
// let go: planned with the lock held, from the block's datafiles, when the
// read reaches a new megabyte of its file (the bytes ahead were announced in
// larger steps than that), and claimed and announced after the lock, if the
// read continues the reads before it in that file.
struct planned_read_ahead {
    // Whether this read looks ahead at all.
    bool looks = false;
    // The end of the rows of the read's last file that are announced.
    std::uint64_t here_end = 0;
    // The ranges of the block's datafiles after it that hold the rest of
    // the window.
    std::vector<std::pair<morvenic_core::datafile, storage::byte_range>> next;
};

// Plans the read ahead of a read of the block's rows [.., end) whose last
// piece is `last`, copied as `copied`: the rows that follow, up to
// `read_ahead_bytes` past the read, in this file and in the block's
// datafiles after it.
planned_read_ahead plan_read_ahead(const block_datafiles* block, const file_piece& last, const planned_copy& copied,
                                   std::uint64_t row_bytes)
{
    planned_read_ahead plan;
    const auto read_end = copied.start + copied.bytes;
    constexpr std::uint64_t look_step = std::uint64_t{1} << 20;
    if (copied.start / look_step == read_end / look_step && copied.start >= look_step) {
        return plan;
    }
    plan.looks = true;
    const auto data_end = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(whole_file_range(last.file, row_bytes).second), copied.file_end);
    plan.here_end = std::min(data_end, read_end + read_ahead_bytes);
    const auto covered = plan.here_end > read_end ? plan.here_end - read_end : 0;
    if (block == nullptr || covered >= read_ahead_bytes) {
        return plan;
    }
    const auto next_row = static_cast<std::uint64_t>(last.first) + (last.local_end - last.local_first);
    const auto rows_left = (read_ahead_bytes - covered + row_bytes - 1) / row_bytes;
    const auto end_row = std::min<std::uint64_t>(next_row + rows_left, std::numeric_limits<std::uint32_t>::max());
    for (const auto& piece :
         pieces_of(*block, static_cast<std::uint32_t>(next_row), static_cast<std::uint32_t>(end_row))) {
        const auto layout = fixed_layout_of(piece.file);
        if (piece.file->path.empty() || !layout || layout->row_bytes != row_bytes) {
            break;
        }
        plan.next.emplace_back(piece.file, file_range(piece, row_bytes));
    }
    return plan;
}

// Announces what `plan` holds when the read of `copied` continues the reads
// before it in its file; `path` is scratch for the files' paths.
void announce_read_ahead(const std::string& root, const planned_read_ahead& plan, const planned_copy& copied,
                         std::string& path)
{
    if (!copied.opened->continues_reading(copied.start, copied.bytes) || !plan.looks) {
        return;
    }
    if (const auto from = copied.opened->claim_read_ahead(copied.start + copied.bytes, plan.here_end)) {
        copied.opened->announce(*from, plan.here_end);
    }
    for (const auto& [file, range] : plan.next) {
        path.assign(root).append(file->path);
        const auto opened = storage::shared_open_files().open(path);
        if (!opened) {
            return;
        }
        const auto start = static_cast<std::uint64_t>(range.first);
        const auto stop = static_cast<std::uint64_t>(range.second);
        if (const auto from = opened->claim_read_ahead(start, stop)) {
            opened->announce(*from, stop);
        }
    }
}

// Opens the files of `planned` and copies their rows into `destination`,
// announcing the read ahead first; false when a file cannot be mapped or
// was shortened under its mapping.
bool make_planned_copies(const std::string& root, std::vector<planned_copy>& planned, std::size_t own,
                         const planned_read_ahead& ahead, std::uint8_t* destination)
{
    std::string path;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        auto& copy = planned[i];
        // Pieces next to each other mostly share a file: it is opened once.
        if (i > 0 && planned[i - 1].file->path == copy.file->path) {
            copy.opened = planned[i - 1].opened;
        } else {
            path.assign(root).append(copy.file->path);
            copy.opened = storage::shared_open_files().open(path);
        }
        if (!copy.opened) {
            return false;
        }
        const storage::guarded_copy_item item{copy.start, destination + copy.offset,
                                              static_cast<std::size_t>(copy.bytes)};
        if (!copy.opened->prefetch_mapped({&item, 1}, copy.file_end)) {
            return false;
        }
    }
    announce_read_ahead(root, ahead, planned[own - 1], path);
    // In order: the rewritten rows land over the rows they replace.
    for (const auto& copy : planned) {
        const storage::guarded_copy_item item{copy.start, destination + copy.offset,
                                              static_cast<std::size_t>(copy.bytes)};
        if (copy.opened->copy_mapped({&item, 1}, copy.file_end) != storage::open_file::copy_outcome::copied) {
            return false;
        }
    }
    return true;
}

// The one layout that every piece shares, or nothing.
std::optional<fixed_layout> shared_layout(const std::vector<file_piece>& own, const std::vector<file_piece>& rewritten)
{
    std::optional<fixed_layout> layout;
    for (const auto* pieces : {&own, &rewritten}) {
        for (const auto& piece : *pieces) {
            auto layout_of_piece = fixed_layout_of(piece.file);
            if (!layout_of_piece || (layout && *layout_of_piece != *layout)) {
                return std::nullopt;
            }
            layout = std::move(layout_of_piece);
        }
    }
    return layout;
}

// Reads fixed-shape rows straight into one buffer of the allocator: the
// block's own pieces as a read without updates reads them (one storage read
// per datafile, all issued before any is awaited), and the rewritten rows
// laid over them once those are in. Nothing when a piece does not qualify
// (every piece must share one dtype and row shape, and the block's own
// pieces must cover every row).
std::optional<async::promise<nd::array>>
read_contiguous(const stored_read_context& context, const block_datafiles* block, const std::vector<file_piece>& own,
                const std::vector<file_piece>& rewritten, std::uint32_t first, std::uint32_t rows,
                const std::shared_ptr<nd::array_allocator>& allocator)
{
    if (own.empty()) {
        return std::nullopt;
    }
    std::uint32_t covered = 0;
    for (const auto& piece : own) {
        covered += piece.local_end - piece.local_first;
    }
    const auto layout = shared_layout(own, rewritten);
    if (covered != rows || !layout || layout->row_bytes == 0) {
        return std::nullopt;
    }
    const auto row_bytes = layout->row_bytes;
    std::vector<std::int64_t> extents{static_cast<std::int64_t>(rows)};
    extents.insert(extents.end(), layout->row_extents.begin(), layout->row_extents.end());
    const icm::shape shape{std::span<const std::int64_t>(extents)};
    // Taken here, in the order of the reads: an allocator may hand out
    // consecutive parts of one result, piece after piece.
    auto destination =
        std::make_shared<nd::destination_block>(allocator->allocate(rows * row_bytes, layout->dtype, shape));
    if (destination->length < rows * row_bytes) {
        return std::nullopt;
    }
    const auto root = storage::local_root_of(*context.storage_reader);
    if (auto* collector = root.empty() ? nullptr : deferred_copies::collecting()) {
        // Only the copies are planned while the state lock is held; the
        // files are opened, their bytes ahead announced and the rows copied
        // once it is let go, so that threads reading side by side wait for
        // each other only over the plan.
        std::vector<planned_copy> planned;
        planned.reserve(own.size() + rewritten.size());
        if (plan_mapped_copies(own, first, row_bytes, planned) &&
            plan_mapped_copies(rewritten, first, row_bytes, planned)) {
            auto ahead = plan_read_ahead(block, own.back(), planned[own.size() - 1], row_bytes);
            auto [outcome, read] = async::make_promise_handle<nd::array>();
            collector->add([outcome, allocator, destination, root, planned = std::move(planned), own = own.size(),
                            ahead = std::move(ahead), dtype = layout->dtype, shape](bool go) mutable {
                if (!go || !make_planned_copies(root, planned, own, ahead, destination->data)) {
                    outcome.cancel();
                    return false;
                }
                try {
                    outcome.set_value(nd::wrap_read_block(*allocator, std::move(*destination), dtype, shape));
                } catch (...) {
                    outcome.set_exception(std::current_exception());
                }
                return true;
            });
            return std::move(read);
        }
    }
    std::vector<async::promise<void>> reads;
    storage::fetch_options options;
    options.priority = read_priority;
    // Every read holds what it fills: when one fails the others may still
    // be filling it after the wait below has given up.
    options.destination_owner = destination;
    // Fills `bytes` at `target` with the rows of a piece, at once out of a
    // mapping when it can, else by a storage read.
    const auto read_piece = [&](const file_piece& piece, std::uint8_t* target) {
        const auto range = file_range(piece, row_bytes);
        const auto bytes = piece_bytes(piece, row_bytes);
        if (!root.empty() && bytes <= largest_mapped_copy && copy_from_mapping(root, piece.file, range, target)) {
            return;
        }
        reads.push_back(async::map_failure(context.storage_reader->download_into(piece.file->path,
                                                                                 std::span<std::uint8_t>(target, bytes),
                                                                                 range, options),
                                           [path = piece.file->path](std::exception_ptr error) {
                                               return morvenic_core::name_removed_datafile(std::move(error), path);
                                           }));
    };
    for (const auto& piece : own) {
        read_piece(piece, destination->data + offset_in(piece, first, row_bytes));
    }
    // The rewritten rows are read aside and copied over the destination's own
    // once every read is done: until then a read may still be filling the
    // rows they replace.
    struct laid_over {
        std::uint64_t aside_offset;
        std::uint64_t offset;
        std::uint64_t bytes;
    };
    std::vector<laid_over> places;
    places.reserve(rewritten.size());
    std::uint64_t aside_bytes = 0;
    for (const auto& piece : rewritten) {
        places.push_back({aside_bytes, offset_in(piece, first, row_bytes), piece_bytes(piece, row_bytes)});
        aside_bytes += piece_bytes(piece, row_bytes);
    }
    auto aside = std::make_shared<std::vector<std::uint8_t>>(aside_bytes);
    options.destination_owner = aside;
    for (std::size_t i = 0; i < rewritten.size(); ++i) {
        read_piece(rewritten[i], aside->data() + places[i].aside_offset);
    }
    auto finish = [allocator, destination, aside, places = std::move(places), dtype = layout->dtype, shape]() mutable {
        for (const auto& place : places) {
            std::memcpy(destination->data + place.offset, aside->data() + place.aside_offset, place.bytes);
        }
        return nd::wrap_read_block(*allocator, std::move(*destination), dtype, shape);
    };
    if (reads.empty()) {
        return async::make_fulfilled_promise(finish());
    }
    return async::when_all(std::move(reads)).then(std::move(finish), async::continuation_target::any_thread());
}

thread_local deferred_copies* open_collector = nullptr;

} // namespace

deferred_copies::deferred_copies() noexcept : previous_(std::exchange(open_collector, this)) {}

deferred_copies::~deferred_copies()
{
    stop();
    // Left without `run` (the read failed): the reads end cancelled.
    for (auto& r : reads_) {
        if (r.work) {
            r.work(false);
        } else {
            r.finish(false);
        }
    }
}

deferred_copies* deferred_copies::collecting() noexcept
{
    return open_collector;
}

void deferred_copies::stop() noexcept
{
    if (open_) {
        open_ = false;
        open_collector = previous_;
    }
}

void deferred_copies::add(std::vector<copy>&& copies, absl::AnyInvocable<void(bool)> finish)
{
    reads_.push_back({std::move(copies), std::move(finish), {}});
}

void deferred_copies::add(absl::AnyInvocable<bool(bool)> work)
{
    reads_.push_back({{}, {}, std::move(work)});
}

void deferred_copies::announce(std::shared_ptr<const storage::open_file> file, std::uint64_t offset, std::uint64_t end)
{
    announcements_.push_back({std::move(file), offset, end});
}

bool deferred_copies::run() noexcept
{
    stop();
    for (const auto& a : announcements_) {
        a.file->announce(a.offset, a.end);
    }
    announcements_.clear();
    const storage::guarded_copy_batch batch;
    bool copied = true;
    for (auto& r : reads_) {
        if (r.work) {
            copied = r.work(copied) && copied;
            continue;
        }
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

copies_now::copies_now() noexcept : suspended_(std::exchange(open_collector, nullptr)) {}

copies_now::~copies_now()
{
    open_collector = suspended_;
}

async::promise<nd::array> read_datafile_row(const stored_read_context& context, const morvenic_core::datafile& file,
                                            std::uint32_t row, read_kind kind)
{
    auto read = reader_for(context, file)
                    .then(
                        [row, kind](reader_ptr reader) {
                            const auto r = static_cast<std::int32_t>(row);
                            switch (kind) {
                            case read_kind::shape: return reader->shape(r);
                            case read_kind::bytes: return reader->bytes(r);
                            default: return reader->value(r);
                            }
                        },
                        async::continuation_target::any_thread());
    read = shaped(context, std::move(read), kind, false);
    return kind == read_kind::value ? decoded(context, std::move(read), false) : std::move(read);
}

async::promise<nd::array> read_datafile_item(const stored_read_context& context, const morvenic_core::datafile& file,
                                             std::uint32_t row, std::int32_t item)
{
    auto read =
        reader_for(context, file)
            .then([row, item](reader_ptr reader) { return reader->sub_value(static_cast<std::int32_t>(row), item); },
                  async::continuation_target::any_thread());
    return decoded(context, std::move(read), false);
}

async::promise<nd::array> read_datafile_rows(const stored_read_context& context, const morvenic_core::datafile& file,
                                             std::uint32_t first, std::uint32_t end, read_kind kind)
{
    const auto rows_of = [first, end, kind](const reader_ptr& reader) {
        const auto a = static_cast<std::int32_t>(first);
        const auto b = static_cast<std::int32_t>(end);
        switch (kind) {
        case read_kind::shape: return reader->range_shapes(a, b);
        case read_kind::bytes: return reader->range_bytes(a, b);
        default: return reader->range_values(a, b);
        }
    };
    auto* collector = deferred_copies::collecting();
    // A reader the cache holds, the usual case of a loop, is taken as it is,
    // without a promise of it.
    reader_ptr held =
        collector != nullptr && context.storage_reader ? context.owner->reader_cache()->held_reader(file) : nullptr;
    async::promise<reader_ptr> opened;
    if (!held) {
        opened = reader_for(context, file);
        if (collector != nullptr && opened.holds_value()) {
            held = opened.get();
        }
    }
    async::promise<nd::array> read;
    if (collector != nullptr && held) {
        // Asked under the state lock with the reader at hand: the reader
        // reads the rows (and slices or decodes its chunk) once the lock is
        // let go, with the copies, so that another thread reading or
        // committing meanwhile does not wait for it. The reader and the rows
        // it reads are the state's of now, held by the call.
        auto [outcome, deferred] = async::make_promise_handle<nd::array>();
        collector->add({}, [outcome, reader = std::move(held), rows_of](bool go) mutable {
            if (!go) {
                outcome.cancel();
                return;
            }
            try {
                auto rows = rows_of(reader);
                if (rows.holds_value()) {
                    outcome.set_value(rows.get());
                    return;
                }
                rows.then(async::impl::forward_result<nd::array>(std::move(outcome)),
                          async::continuation_target::any_thread());
            } catch (...) {
                outcome.set_exception(std::current_exception());
            }
        });
        read = std::move(deferred);
    } else {
        read = then_here_if_settled(std::move(opened), rows_of);
    }
    read = shaped(context, std::move(read), kind, true);
    return kind == read_kind::value ? decoded(context, std::move(read), true) : std::move(read);
}

namespace {

// The rows of `pieces` (in row order, covering local rows [first, end)
// but for the gaps between them, which read as the type's empty value),
// one range read per piece.
async::promise<nd::array> read_pieces(const stored_read_context& context, const std::vector<file_piece>& pieces,
                                      std::uint32_t first, std::uint32_t end, read_kind kind)
{
    if (pieces.empty()) {
        return async::make_fulfilled_promise(repeated_empty(context.column_type, end - first));
    }
    std::vector<async::promise<nd::array>> parts;
    std::uint32_t next = first;
    const auto fill_to = [&](std::uint32_t row) {
        if (next < row) {
            parts.push_back(async::make_fulfilled_promise(repeated_empty(context.column_type, row - next)));
            next = row;
        }
    };
    for (const auto& piece : pieces) {
        fill_to(piece.first);
        const auto rows = piece.local_end - piece.local_first;
        if (!piece.file || piece.file->path.empty()) {
            parts.push_back(async::make_fulfilled_promise(repeated_empty(context.column_type, rows)));
        } else {
            parts.push_back(read_datafile_rows(context, piece.file, piece.local_first, piece.local_end, kind));
        }
        next = piece.first + rows;
    }
    fill_to(end);
    return join_and_stack(std::move(parts));
}

// Where the rows of a rewritten piece come from: `count` rows from local row
// `row` on take rows from `file_row` on of update datafile `file`.
struct rewritten_place {
    std::uint32_t row = 0;
    std::uint32_t count = 0;
    std::size_t file = 0;
    std::uint32_t file_row = 0;
};

// The update datafiles that the rewritten pieces take rows from, each read
// once over those rows, and where each piece's rows lie in them.
struct rewritten_reads {
    std::vector<rewritten_place> places;
    // The first row read of each update datafile.
    std::vector<std::uint32_t> froms;
    std::vector<async::promise<nd::array>> reads;
};

rewritten_reads read_update_files(const stored_read_context& context, const std::vector<file_piece>& updates,
                                  read_kind kind)
{
    struct update_file {
        morvenic_core::datafile file;
        std::uint32_t from = 0;
        std::uint32_t to = 0;
    };
    std::vector<update_file> files;
    // The place in `files` of each update datafile's record.
    std::map<const void*, std::size_t> known;
    rewritten_reads result;
    result.places.reserve(updates.size());
    for (const auto& piece : updates) {
        const auto [place, added] = known.try_emplace(piece.file.record().get(), files.size());
        if (added) {
            files.push_back({piece.file, piece.local_first, piece.local_end});
        }
        auto& f = files[place->second];
        f.from = std::min(f.from, piece.local_first);
        f.to = std::max(f.to, piece.local_end);
        result.places.push_back({piece.first, piece.local_end - piece.local_first, place->second, piece.local_first});
    }
    for (const auto& f : files) {
        if (!f.file || f.file->path.empty()) {
            result.reads.push_back(async::make_fulfilled_promise(repeated_empty(context.column_type, f.to)));
            result.froms.push_back(0);
        } else {
            result.reads.push_back(read_datafile_rows(context, f.file, f.from, f.to, kind));
            result.froms.push_back(f.from);
        }
    }
    return result;
}

// The extents of a row of `a` (its shape without the first extent).
icm::shape row_shape_of(const nd::array& a)
{
    const icm::shape shape = a.shape();
    return icm::shape{std::span<const std::int64_t>(shape.begin() + 1, shape.end())};
}

// Whether `rows` rows of one numeric shape are in `a`, or any number of
// rows when `rows` is null.
bool numeric_rows(const nd::array& a, std::optional<std::uint64_t> rows)
{
    if (a.is_null() || a.is_null_value() || a.is_dynamic() || !plain_fixed_dtype(a.dtype()) || a.ndim() == 0) {
        return false;
    }
    return !rows || a.shape()[0] == static_cast<std::int64_t>(*rows);
}

// Whether the block's rows and the update datafiles' rows are all rows of
// one numeric shape and dtype: then they are copied into one buffer.
bool fits_one_buffer(const nd::array& base, const std::vector<nd::array>& files, std::uint32_t rows)
{
    if (!numeric_rows(base, rows)) {
        return false;
    }
    const auto row_shape = row_shape_of(base);
    return std::all_of(files.begin(), files.end(), [&](const nd::array& file) {
        return numeric_rows(file, std::nullopt) && file.dtype() == base.dtype() && row_shape_of(file) == row_shape;
    });
}

// The rows of `base` copied into one buffer with the rows of the update
// datafiles copied over the rows they replace.
nd::array overlaid_in_one_buffer(const nd::array& base, const std::vector<nd::array>& files,
                                 const std::vector<std::uint32_t>& froms, const std::vector<rewritten_place>& places,
                                 std::uint32_t first, std::uint32_t rows)
{
    const icm::shape shape = base.shape();
    std::uint64_t row_bytes = nd::dtype_size(base.dtype());
    for (std::size_t i = 1; i < shape.size(); ++i) {
        row_bytes *= static_cast<std::uint64_t>(shape[i]);
    }
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(rows * row_bytes);
    nd::impl::copy_array_data(base, buffer->data(), buffer->size());
    std::vector<nd::array> evaluated;
    evaluated.reserve(files.size());
    for (const auto& file : files) {
        evaluated.push_back(nd::eval(file));
    }
    for (const auto& place : places) {
        const auto source = evaluated[place.file].data();
        const auto offset = static_cast<std::uint64_t>(place.file_row - froms[place.file]) * row_bytes;
        const auto bytes = static_cast<std::uint64_t>(place.count) * row_bytes;
        if (offset + bytes > source.size()) {
            throw exception("An update datafile holds fewer rows than its rows rewritten");
        }
        std::memcpy(buffer->data() + static_cast<std::uint64_t>(place.row - first) * row_bytes, source.data() + offset,
                    bytes);
    }
    const auto* data = buffer->data();
    const auto size = buffer->size();
    return nd::adapt_buffer(base::read_buffer(data, size, std::move(buffer)), shape, base.dtype());
}

// The rows of `base` (local rows [first, first + rows)) with the rows of
// the update datafiles in the places they rewrite, in one pass: one array
// when the rows share one numeric shape, else one element per row.
nd::array overlaid(const nd::array& base, const std::vector<nd::array>& files, const std::vector<std::uint32_t>& froms,
                   const std::vector<rewritten_place>& places, std::uint32_t first, std::uint32_t rows)
{
    if (fits_one_buffer(base, files, rows)) {
        return overlaid_in_one_buffer(base, files, froms, places, first, rows);
    }
    icm::vector<nd::array> result;
    result.reserve(rows);
    std::uint32_t row = first;
    for (const auto& place : places) {
        for (; row < place.row; ++row) {
            result.push_back(base[row - first]);
        }
        const auto& file = files[place.file];
        for (std::uint32_t k = 0; k < place.count; ++k, ++row) {
            result.push_back(file[place.file_row - froms[place.file] + k]);
        }
    }
    for (; row < first + rows; ++row) {
        result.push_back(base[row - first]);
    }
    return nd::impl::make_dynamic_array(std::move(result));
}

} // namespace

async::promise<nd::array> read_block_rows(const stored_read_context& context, const block_datafiles* block,
                                          const rewritten_rows& rewritten, std::uint32_t block_id, std::uint32_t first,
                                          std::uint32_t end, read_kind kind,
                                          const std::shared_ptr<nd::array_allocator>& allocator)
{
    if (first >= end) {
        return async::make_fulfilled_promise(no_rows());
    }
    auto pieces = block == nullptr ? std::vector<file_piece>{} : pieces_of(*block, first, end);
    const auto updates =
        rewritten.size == 0 ? std::vector<file_piece>{} : rewritten_pieces(rewritten, block_id, first, end);
    if (kind == read_kind::value && allocator && !context.convert_on_read) {
        if (auto contiguous = read_contiguous(context, block, pieces, updates, first, end - first, allocator)) {
            return std::move(*contiguous);
        }
    }
    if (updates.empty()) {
        return read_pieces(context, pieces, first, end, kind);
    }
    if (shared_layout(pieces, updates)) {
        // Rows of one shape stay one array: the pieces of the new values
        // are read in their places, between the pieces of the block's own.
        return read_pieces(context, with_rewritten_rows(pieces, updates, first, end), first, end, kind);
    }
    // The block's own rows are read as they are without updates and the
    // rows of the update datafiles laid over them.
    auto rewritten_rows = read_update_files(context, updates, kind);
    return async::combine(read_pieces(context, pieces, first, end, kind),
                          async::when_all(std::move(rewritten_rows.reads)))
        .then(
            [places = std::move(rewritten_rows.places), froms = std::move(rewritten_rows.froms), first,
             rows = end - first](std::tuple<nd::array, std::vector<nd::array>> read) {
                return overlaid(std::get<0>(read), std::get<1>(read), froms, places, first, rows);
            },
            async::continuation_target::any_thread());
}

} // namespace morvenic::impl
