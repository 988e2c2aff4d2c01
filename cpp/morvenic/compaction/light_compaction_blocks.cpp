// The block work of a light compaction: re-encoding the blocks that folded
// updates touch, packing each column's block data into one file, and the
// assembly of the compacted transaction.
#include <limits>
#include <stdexcept>
#include <tuple>
#include <variant>

#include "async/combine.hpp"
#include "async/when_all.hpp"
#include "base/assert.hpp"
#include "morvenic/column/block_writer.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/compaction/light_compactor.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_core/datafile/chunk_datafile_writers.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "morvenic_core/datafile/datafile_reader_factory.hpp"
#include "morvlog/compaction/compaction_fold.hpp"
#include "morvlog/operations/row_block_operations.hpp"
#include "nd/kinds/stack.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvenic::impl {

namespace {

using async::targets::here;

// Passed with the raw byte reads of read_stored_bytes; the decoding reads of read_whole set no
// priority of their own.
constexpr std::int32_t compaction_priority = std::numeric_limits<std::int32_t>::max();

// Decodes a datafile into its values, for blocks and updates that must be merged row by row. Data
// that only changes its place goes through read_stored_bytes and is never decoded.
async::promise<nd::array> read_whole(const morvenic_core::datafile& file,
                                     const std::shared_ptr<storage::reader>& reader)
{
    return morvenic_core::make_datafile_reader(file->format, file, reader)->all_values();
}

// The stored bytes of a datafile: its byte range of a packed object, or
// the whole object.
async::promise<base::read_buffer> read_stored_bytes(const morvenic_core::datafile& file,
                                                    const std::shared_ptr<storage::reader>& reader)
{
    storage::byte_range range = storage::whole_object;
    // Offset and length both zero mean the datafile is the whole object. With a length, offset 100
    // and length 50 give the range 100 to 150; with an offset but no length, the range runs to the
    // end of the object, taken from its byte size.
    if (file->file_offset != 0 || file->file_length != 0) {
        const auto end = file->file_length != 0 ? file->file_offset + file->file_length : file->bytes;
        range = {static_cast<std::int64_t>(file->file_offset), static_cast<std::int64_t>(end)};
    }
    storage::fetch_options options;
    options.priority = compaction_priority;
    return reader->get(file->path, range, options);
}

// The same datafile record, now at a range of another stored object.
morvenic_core::datafile moved_to(const morvenic_core::datafile& file, const storage::resource_meta& meta,
                                 const packed_piece& piece)
{
    const auto& r = *file;
    // The bytes are copied unchanged, so shape, header size, format and statistics still hold and
    // only the place differs. The sequence record has a single owner, so the new header gets its
    // own copy and the source datafile, shared with the visited operation, stays intact.
    nd::header_info info(r.shape, r.header_size, r.is_static, r.has_schema,
                         r.sequence ? std::make_unique<nd::sequence_record>(*r.sequence) : nullptr);
    return morvenic_core::datafile(meta, std::move(info), r.format, file.row_count(), r.statistics, piece.first,
                                   piece.second);
}

// False for a null handle or an empty path. pack_blocks and assemble must both use this test: the
// first reserves a (0, 0) piece for such a datafile, the second then passes its record on
// unchanged.
bool has_bytes(const morvenic_core::datafile& file)
{
    return file && !file->path.empty();
}

// One block of rows: the stacked array of its datafiles with the updated
// rows replaced, later updates of a row over earlier ones.
nd::array apply_updates(const std::vector<nd::array>& parts, std::uint64_t row_count,
                        const std::vector<std::pair<std::uint32_t, nd::array>>& updated)
{
    icm::vector<nd::array> pieces(parts.begin(), parts.end());
    const nd::array stacked = pieces.size() == 1 ? pieces.front() : nd::stack(std::move(pieces));
    std::map<std::uint32_t, nd::array> replacement;
    for (const auto& [offset, value] : updated) {
        // The list comes in update order, so overwriting lets the last update of a row win: with
        // (5, a) and then (5, b), row 5 becomes b.
        replacement.insert_or_assign(offset, value);
    }
    std::vector<nd::array> rows;
    rows.reserve(row_count);
    for (std::uint64_t r = 0; r < row_count; ++r) {
        const auto found = replacement.find(static_cast<std::uint32_t>(r));
        rows.push_back(found != replacement.end() ? found->second : stacked[r]);
    }
    return gather_values(rows, 0, row_count);
}

} // namespace

// Reads the block's datafiles and the update values side by side, merges them and encodes the
// result as a single datafile. The block and update references are used only before the call
// returns; the continuations own copies or moved values of what they need.
auto compactor::rewrite_block(std::uint32_t column, const block_entry& block, const std::vector<update_entry>& updates)
    -> async::promise<std::pair<block_key, reencoded_block>>
{
    const auto reader = log_->manager()->reader;
    std::vector<async::promise<nd::array>> parts;
    parts.reserve(block.datafiles.size());
    for (const auto& file : block.datafiles) {
        parts.push_back(read_whole(file, reader));
    }
    std::vector<async::promise<nd::array>> new_values;
    new_values.reserve(updates.size());
    for (const auto& update : updates) {
        new_values.push_back(read_whole(update.datafile, reader));
    }
    // The offsets of the rows of this block that each update names, with
    // the position of their value among all the update's values.
    std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> positions(updates.size());
    // A row id holds the block id in its upper 32 bits and the row offset in its lower 32. For
    // block 2, an update with 3 ids in block 1 followed by ids for rows 7 and 8 of block 2 yields
    // (7, 3) and (8, 4).
    for (std::size_t u = 0; u < updates.size(); ++u) {
        std::uint64_t position = 0;
        for (const auto& [first, count] : updates[u].row_ids.runs()) {
            const auto last = first + count - 1;
            // A run wholly outside the block is skipped in one step, but its values still count,
            // or later positions would point at the wrong values. For an empty run the subtraction
            // above may wrap; testing the count first keeps that result from being used.
            if (count == 0 || (last >> 32) < block.blockId || (first >> 32) > block.blockId) {
                position += count;
                continue;
            }
            // A run may cross a block border, so each id is tested, and the position advances for
            // ids of other blocks too. A run of 2 starting at the last possible offset of block 1
            // gives block 2 the pair (0, 1).
            for (std::uint64_t i = 0; i < count; ++i, ++position) {
                const auto id = first + i;
                if (static_cast<std::uint32_t>(id >> 32) == block.blockId) {
                    positions[u].emplace_back(static_cast<std::uint32_t>(id), position);
                }
            }
        }
    }
    // The first datafile's format serves the whole new block. assemble takes the format for the
    // new record from the same datafile, so record and bytes agree.
    const auto format = block.datafiles.empty() ? morvenic_core::datafile_format{} : block.datafiles.front()->format;
    // Row offsets are 32 bits wide; with the count cut to that width, the narrowing of the row
    // number in apply_updates loses nothing.
    const auto row_count = block.row_count & 0xFFFFFFFFu;
    const auto writer = log_->manager()->writer;
    const block_key key{column, block.blockId};
    return async::combine(async::when_all(std::move(parts)), async::when_all(std::move(new_values)))
        .then(
            [positions = std::move(positions),
             row_count](std::tuple<std::vector<nd::array>, std::vector<nd::array>> read) {
                auto& [block_parts, update_values] = read;
                std::vector<std::pair<std::uint32_t, nd::array>> updated;
                for (std::size_t u = 0; u < positions.size(); ++u) {
                    for (const auto& [offset, position] : positions[u]) {
                        if (position >= update_values[u].size()) {
                            throw exception("An update datafile holds fewer values than its row ids");
                        }
                        // Without this check the value would vanish silently, since apply_updates
                        // only looks up offsets below the row count.
                        if (offset >= row_count) {
                            throw exception("An update names a row outside its block");
                        }
                        updated.emplace_back(offset, update_values[u][position]);
                    }
                }
                return apply_updates(block_parts, row_count, updated);
            },
            here())
        .then(
            [format, writer, column](nd::array rows) {
                // The encoded bytes come back in memory. They wait in rewritten_blocks_ until
                // pack_blocks places them in the column's packed file.
                return morvenic_core::make_datafile_writer(format, writer, column_storage_prefix(column))
                    ->serialize(std::move(rows));
            },
            here())
        .then(
            [key](morvenic_core::serialized_datafile encoded) {
                auto& [bytes, info] = encoded;
                return std::make_pair(key,
                                      reencoded_block{base::read_buffer::adopt(std::move(bytes)), std::move(info)});
            },
            here());
}

// Runs after visit_window, which fills block_updates_, and must finish before pack_blocks, which
// asks rewritten_blocks_ which blocks to take from memory. The continuation holds self so that the
// compactor outlives the pending reads.
async::promise<void> compactor::plan_block_rewrites(std::shared_ptr<compactor> self)
{
    if (block_updates_.empty()) {
        return async::make_fulfilled_void();
    }
    std::vector<async::promise<std::pair<block_key, reencoded_block>>> jobs;
    for (const auto& [column, by_block] : block_updates_) {
        for (const auto& [block, updates] : by_block) {
            // The fold test made sure the block was added in the run.
            const auto* entry = find_block(column, block);
            MORVENIC_ASSERT(entry != nullptr, "a folded update names a block the run did not add");
            jobs.push_back(rewrite_block(column, *entry, updates));
        }
    }
    return async::when_all(std::move(jobs))
        .then(
            [self](std::vector<std::pair<block_key, reencoded_block>> done) {
                for (auto& [key, block] : done) {
                    self->rewritten_blocks_.insert_or_assign(key, std::move(block));
                }
            },
            here());
}

// Works in two passes over blocks_: the first starts the reads, the second joins the bytes per
// column and writes them. Both passes index the same groups, so blocks_ must not change in
// between. The bytes of all columns are in memory before the first write starts.
async::promise<void> compactor::pack_blocks(std::shared_ptr<compactor> self)
{
    const auto reader = log_->manager()->reader;
    const auto writer = log_->manager()->writer;
    // Where each read lands: column, block index, datafile index.
    struct slot {
        std::uint32_t column;
        std::size_t block;
        std::size_t file;
    };
    std::vector<slot> slots;
    std::vector<async::promise<base::read_buffer>> reads;
    for (const auto& [column, group] : blocks_) {
        for (std::size_t b = 0; b < group.size(); ++b) {
            // The stored bytes of a re-encoded block are outdated, so they are not read; the
            // second pass takes the new ones.
            if (rewritten_blocks_.contains(block_key{column, group[b].blockId})) {
                continue;
            }
            for (std::size_t f = 0; f < group[b].datafiles.size(); ++f) {
                if (has_bytes(group[b].datafiles[f])) {
                    slots.push_back(slot{column, b, f});
                    reads.push_back(read_stored_bytes(group[b].datafiles[f], reader));
                }
            }
        }
    }
    return async::when_all(std::move(reads))
        .then(
            [self, writer, slots = std::move(slots)](std::vector<base::read_buffer> bytes) {
                // Maps each slot back to the index of its read. A datafile missing here had no
                // stored bytes and was never requested.
                std::map<std::tuple<std::uint32_t, std::size_t, std::size_t>, std::size_t> read_of;
                for (std::size_t i = 0; i < slots.size(); ++i) {
                    read_of.emplace(std::make_tuple(slots[i].column, slots[i].block, slots[i].file), i);
                }
                using written = std::pair<std::uint32_t, packed_file>;
                std::vector<async::promise<written>> writes;
                for (const auto& [column, group] : self->blocks_) {
                    std::vector<std::uint8_t> buffer;
                    packed_file packed;
                    // One entry per block, at the same index as in the group; assemble finds a
                    // block's pieces through that index from visit_order_.
                    packed.pieces.resize(group.size());
                    for (std::size_t b = 0; b < group.size(); ++b) {
                        const auto again = self->rewritten_blocks_.find(block_key{column, group[b].blockId});
                        if (again != self->rewritten_blocks_.end()) {
                            const auto span = again->second.bytes.span();
                            // The offset is the buffer size before the bytes are appended: spans
                            // of 300 and 200 bytes become (0, 300) and (300, 200). A re-encoded
                            // block gets one piece, however many datafiles it had.
                            packed.pieces[b].emplace_back(buffer.size(), span.size());
                            buffer.insert(buffer.end(), span.begin(), span.end());
                            continue;
                        }
                        for (std::size_t f = 0; f < group[b].datafiles.size(); ++f) {
                            const auto found = read_of.find(std::make_tuple(column, b, f));
                            if (found == read_of.end()) {
                                // A datafile without stored bytes keeps its record.
                                packed.pieces[b].emplace_back(0, 0);
                                continue;
                            }
                            const auto span = bytes[found->second].span();
                            packed.pieces[b].emplace_back(buffer.size(), span.size());
                            buffer.insert(buffer.end(), span.begin(), span.end());
                        }
                    }
                    // With no bytes to store, no object is written and the meta stays default. The
                    // column still gets its entry, which the assertion in assemble relies on.
                    if (buffer.empty()) {
                        writes.push_back(async::make_fulfilled_promise(written{column, std::move(packed)}));
                        continue;
                    }
                    writes.push_back(writer->put(packed_file_path(column), base::read_buffer::adopt(std::move(buffer)))
                                         .then(
                                             [column, packed = std::move(packed)](storage::resource_meta meta) mutable {
                                                 packed.meta = std::move(meta);
                                                 return written{column, std::move(packed)};
                                             },
                                             here()));
                }
                return async::when_all(std::move(writes));
            },
            here())
        .then(
            [self](std::vector<std::pair<std::uint32_t, packed_file>> files) {
                for (auto& [column, packed] : files) {
                    self->packed_files_.insert_or_assign(column, std::move(packed));
                }
            },
            here());
}

// Needs pack_blocks to have finished. The head and tail operations are moved out, so a second call
// would build a transaction without them.
std::shared_ptr<morvlog::transaction> compactor::assemble()
{
    auto t = std::make_shared<morvlog::transaction>();
    t->message = std::string(morvlog::impl::small_compaction_message);
    for (auto& op : head_ops_) {
        t->operations.push_back(std::move(op));
    }
    head_ops_.clear();
    // Walks the blocks across columns in the order they were visited, while their data lies
    // grouped by column in the packed files.
    for (const auto& [column, b] : visit_order_) {
        const auto& block = blocks_.at(column)[b];
        const auto packed = packed_files_.find(column);
        MORVENIC_ASSERT(packed != packed_files_.end(), "every column with blocks is packed before the assembly");
        const auto& pieces = packed->second.pieces[b];
        std::vector<morvenic_core::datafile> files;
        const auto again = rewritten_blocks_.find(block_key{column, block.blockId});
        if (again != rewritten_blocks_.end()) {
            const auto& format = block.datafiles.front()->format;
            if (std::holds_alternative<std::monostate>(format)) {
                throw std::bad_variant_access();
            }
            // The new record takes its header info from the re-encoding and starts with empty
            // statistics, since those of the old datafiles describe values from before the
            // updates.
            files.emplace_back(packed->second.meta, again->second.info, format,
                               static_cast<std::int32_t>(block.row_count), morvenic_core::column_statistics{},
                               pieces.front().first, pieces.front().second);
        } else {
            for (std::size_t f = 0; f < block.datafiles.size(); ++f) {
                const auto& file = block.datafiles[f];
                // Pieces and datafiles run in parallel here, because pack_blocks adds one piece
                // per datafile, even for one without bytes.
                files.push_back(has_bytes(file) ? moved_to(file, packed->second.meta, pieces[f]) : file);
            }
        }
        auto op = std::make_unique<add_block_op>(std::move(files), column, block.blockId);
        op->row_count = block.row_count;
        t->operations.push_back(std::move(op));
    }
    // Updates that could not be folded and row deletions are among these; they follow the
    // add-block operations of the blocks they may refer to.
    for (auto& op : tail_ops_) {
        t->operations.push_back(std::move(op));
    }
    tail_ops_.clear();
    return t;
}

} // namespace morvenic::impl
