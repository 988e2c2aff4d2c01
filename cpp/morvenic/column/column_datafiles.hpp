#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "icm/range_map.hpp"
#include "morvenic_core/datafile/datafile.hpp"

namespace morvenic::impl {

// The datafiles of one block of a column: by the first local row each one
// stores, and the rows registered so far.
struct block_datafiles {
    std::map<std::uint32_t, morvenic_core::datafile> datafiles;
    std::uint32_t row_count = 0;
};

// Where the newest value of an updated row lives: a row of an update
// datafile.
struct row_location {
    morvenic_core::datafile file;
    std::uint32_t row = 0;
};

using rewritten_rows = icm::range_map<std::uint64_t, row_location>;

// Where a column's stored rows are: the datafiles of every block, and the
// rows whose newest value an update wrote into an update datafile.
struct column_datafiles {
    std::map<std::uint32_t, block_datafiles> blocks;
    std::uint64_t total_bytes = 0;
    float total_weight = 0.0f;
    rewritten_rows rewritten;
    std::uint64_t rewritten_bytes = 0;

    // The number of rows held in `rewritten`.
    [[nodiscard]] std::uint64_t rewritten_count() const noexcept { return rewritten.size; }
    // The number of datafiles over all blocks, kept by whatever adds or
    // removes a block's datafiles (`register_datafiles`,
    // `unregister_datafiles_from`, `clear`): the planner asks it at every
    // query, and a walk of the blocks costs as much as the datafiles are
    // many.
    std::uint64_t files = 0;
    [[nodiscard]] std::uint64_t datafile_count() const noexcept { return files; }
    void clear() noexcept;
};

// The blocks of a column whose datafiles a fold of the log's commits
// replaced by records of other objects, when the column's blocks stamp was
// renewed from `from_stamp` to `stamp`: every other block still held what
// it held at `from_stamp`. Ascending.
struct moved_blocks {
    std::uint64_t from_stamp = 0;
    std::uint64_t stamp = 0;
    std::vector<std::uint32_t> blocks;
};

// The bounds of a column's values over the first `runs` runs of row ids,
// from the records of their datafiles, as the container last found them
// all known: they hold while the row ids' `append_stamp` and the column's
// `blocks_stamp` stay, and are extended by the runs added since.
struct value_bounds_memo {
    bool known = false;
    std::uint64_t append_stamp = 0;
    std::uint64_t blocks_stamp = 0;
    std::size_t runs = 0;
    std::optional<double> low;
    std::optional<double> high;
    std::uint64_t nulls = 0;
};

// The planner's weight of one datafile, by its layout: chunk and video
// layouts weigh 20 when their sample compression is png or jpg, else 1 when
// the chunk compression is zstd and the sample compression is not, else 100;
// the second chunk layout weighs 1 and the sequence layout 20. The block
// operations of a replayed log and the datafiles a flush writes are weighed
// alike.
float datafile_weight(const morvenic_core::datafile& file);

// Registers datafiles of a block at consecutive first rows from `first_row`:
// a first row already present keeps the datafile it holds. Every file still
// counts in the totals, and the block's row count grows by the files' rows.
// Used both when a block operation is replayed and when a flush's datafiles
// are written.
void register_datafiles(column_datafiles& index, std::uint32_t block, std::uint32_t first_row,
                        std::span<const morvenic_core::datafile> files);

// Removes the datafiles of a block from `first_row` on, with their part of
// the totals; the block entry goes when nothing is left in it.
void unregister_datafiles_from(column_datafiles& index, std::uint32_t block, std::uint32_t first_row);

// Whether two records name the same stored rows: the same record, or the
// same rows at the same place of the same object.
[[nodiscard]] bool same_stored_rows(const morvenic_core::datafile& a, const morvenic_core::datafile& b) noexcept;

// Puts `files` in place of the datafiles of `block`, one for one: the block
// must hold exactly as many, registered end to end from row 0, each with as
// many rows as its replacement, with stored rows where the replacement has
// them and weighing as much; where `held` is not empty, each must also name
// the same stored rows as its counterpart there. The totals follow the new
// records. False, with nothing changed, when the block does not hold them so.
// Used when a compaction has moved a block's rows into another object.
[[nodiscard]] bool replace_block_datafiles(column_datafiles& index, std::uint32_t block,
                                           std::span<const morvenic_core::datafile> held,
                                           std::span<const morvenic_core::datafile> files);

// The datafile and row within it that hold the stored value of a row id:
// its update datafile's row when an update rewrote it, else its block's
// datafile's; nothing when no datafile with stored rows covers it.
[[nodiscard]] std::optional<row_location> find_stored_row(const column_datafiles& index, std::uint64_t row_id);

// The end of the rows of a block covered without a gap from row 0.
[[nodiscard]] std::uint32_t covered_rows(const block_datafiles& block) noexcept;

} // namespace morvenic::impl
