#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "morvenic/column/column_datafiles.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvenic_core/block_value_bounds.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"
#include "storage/local/guarded_copy.hpp"

namespace nd {
class array_allocator;
}

namespace storage {
class file_mapping;
class reader;
} // namespace storage

// Where every stored row of a column lies, as one flat table made for one
// state of the container's rows and the column's values and kept for the
// reads of listed rows until that state changes: the positions at which
// each stretch of rows of a datafile begins, in order, and for each
// datafile the mapping of its file and where its rows lie in it. A read of
// listed rows then finds each row by a search of the table and copies it
// straight out of the mapping, instead of walking the row ids and the
// datafile index and finding each file again.
//
// A table never changes once made, so any number of threads read through it
// at once; its mappings stay alive while anyone holds it, without keeping
// the files open. What it does not cover (rows of datafiles that do not
// keep their rows plainly or whose files cannot be mapped, positions no
// datafile holds) the general read serves.
namespace morvenic::impl {

// The state a table is made for: the container's rows and the column's
// values as their stamps name them (a stamp once replaced never comes back),
// read below the local root of one storage reader.
struct stored_row_table_key {
    std::uint64_t rows_stamp = 0;
    std::uint64_t values_stamp = 0;
    const storage::reader* reader = nullptr;

    bool operator==(const stored_row_table_key&) const = default;
};

// Positions [first, first + count) of the container are rows [row, row +
// count) of datafile `file` of the plan.
struct stored_row_stretch {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::uint32_t file = 0;
    std::uint32_t row = 0;
};

class stored_row_table;

// What the rows of a table's state were planned from, for a later state to
// tell whether it only adds to them: the row-id index's `append_stamp` and
// the column's `blocks_stamp` then, the runs of row ids planned, and whether
// each of them found its block of datafiles.
struct stored_row_table_origin {
    std::uint64_t append_stamp = 0;
    std::uint64_t blocks_stamp = 0;
    std::size_t runs = 0;
    bool every_run_found = true;
};

// What a table is made from, taken under the container's lock by
// `plan_stored_rows`; the table is made from it after the lock is let go.
struct stored_row_table_plan {
    stored_row_table_key key;
    stored_row_table_origin origin;
    // The table of an earlier state that this state only adds runs of new
    // blocks to, or null: its datafiles and stretches come first, unchanged,
    // and `files` and `stretches` hold only those of the added runs, whose
    // stretches name the datafiles from the base's count on.
    std::shared_ptr<const stored_row_table> base;
    // How many of the base's datafiles and stretches come first: all of
    // them, or those before the first run of a block whose rows moved.
    std::size_t base_files = 0;
    std::size_t base_stretches = 0;
    // Keeps the reader the key names by address.
    std::shared_ptr<storage::reader> reader;
    std::string root;
    std::uint64_t rows = 0;
    // False when the rows are not stored plainly enough for a table (rows
    // rewritten by updates, too many stretches): the table made then serves
    // nothing, so that the reads of this state do not plan again.
    bool covered = true;
    std::vector<morvenic_core::datafile> files;
    std::vector<stored_row_stretch> stretches;
};

// Fills `plan.rows`, `plan.files` and `plan.stretches` (or clears `covered`)
// from the row ids and the datafile index; the container's lock is held.
// `plan.origin` is filled from `ids` and `blocks_stamp` (the column's). A
// kept table `previous` (may be null) whose state this one only adds runs
// to becomes the plan's base, and only the runs after its own are planned:
// a commit of a few datafiles is planned in proportion to them. When the
// column's blocks changed since only by the move of the blocks `moved`
// names, the previous table's entries before the first run of those blocks
// are kept, and the runs from there on planned.
void plan_stored_rows(const row_id_index& ids, const column_datafiles& datafiles, std::uint64_t blocks_stamp,
                      const std::shared_ptr<const stored_row_table>& previous, stored_row_table_plan& plan,
                      const moved_blocks* moved = nullptr);

// The bounds of blocks of rows, shared with the view layer.
using stored_bound = morvenic_core::stored_bound;
using stored_block_bounds = morvenic_core::stored_block_bounds;
using stored_value_bounds = morvenic_core::stored_value_bounds;

// Whether the blocks name every position from 0 to the last one's end, end
// to end, and their values ascend: the bounds are numbers of one
// alternative, none NaN, and no block's highest value exceeds the next
// block's lowest (as the rows of an id or a time column usually are). A
// comparison with a constant then holds for one stretch of consecutive
// blocks, which a binary search finds.
[[nodiscard]] bool blocks_ascend(const std::vector<stored_block_bounds>& blocks) noexcept;

// The rows of a datafile's block of bounds, counted in the datafile from
// its first row.
inline constexpr std::uint64_t bounds_block_rows = 2048;

// The bounds of the blocks of one datafile's rows, computed once from its
// mapping and kept as long as anyone keeps that mapping: a datafile never
// changes once written, so the tables of later states of the column share
// them. Reached only through `find` and `publish`, which take its lock.
class datafile_bounds {
public:
    using blocks = std::vector<std::pair<stored_bound, stored_bound>>;

    // The bounds kept, when they cover at least `rows` rows of the datafile.
    [[nodiscard]] std::shared_ptr<const blocks> find(std::uint64_t rows) const;
    // Keeps `computed` (the bounds of its first `rows` rows) unless bounds of
    // as many rows are kept already.
    void publish(std::shared_ptr<const blocks> computed, std::uint64_t rows);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const blocks> blocks_;
    std::uint64_t rows_ = 0;
};

class stored_row_table {
public:
    // Opens and maps the plan's files (through the shared descriptor cache)
    // and finds their layouts. Reads headers and opens files: called without
    // the container's lock.
    // A datafile the table of the previous state (`previous`, may be null)
    // maps with the same mapping keeps the bounds computed for it.
    [[nodiscard]] static std::shared_ptr<const stored_row_table>
    make(stored_row_table_plan plan, const std::shared_ptr<const stored_row_table>& previous = nullptr);

    ~stored_row_table();
    stored_row_table(const stored_row_table&) = delete;
    stored_row_table& operator=(const stored_row_table&) = delete;

    [[nodiscard]] const stored_row_table_key& key() const noexcept { return key_; }
    [[nodiscard]] const stored_row_table_origin& origin() const noexcept { return origin_; }
    // Whether the table copies any row, and then the container's rows in
    // the state it is made for.
    [[nodiscard]] bool copies_rows() const noexcept { return !firsts_.empty(); }
    [[nodiscard]] std::uint64_t rows() const noexcept { return rows_; }
    // The layout of every row the table copies: its dtype and the extents
    // of one row (none for rows of one value).
    [[nodiscard]] nd::dtype dtype() const noexcept { return dtype_; }
    [[nodiscard]] std::span<const std::int64_t> row_extents() const noexcept { return row_extents_; }

    // The values of the rows at `positions`, in that order, as
    // `read_direct_rows` gives them (`single`: the one row's value). Nothing
    // when a position is past the rows, lies where no datafile the table
    // copies from holds it, or its file was found shortened before: the
    // general read then serves or reports it. A file shortened under its
    // mapping raises `storage::reader_error` as a positioned read of it
    // would.
    [[nodiscard]] std::optional<nd::array> read(std::span<const std::uint64_t> positions, bool single) const;
    // The rows at positions [first, first + count) (count above zero), as
    // `read` gives them for that list, one copy per stretch of a datafile.
    [[nodiscard]] std::optional<nd::array> read_range(std::uint64_t first, std::uint64_t count) const;
    // The same rows copied into a block `allocator` gives, and wrapped by
    // it, as a read through the datafiles' readers lands them there.
    [[nodiscard]] std::optional<nd::array> read_range(std::uint64_t first, std::uint64_t count,
                                                      nd::array_allocator& allocator) const;
    // Whether `read_range` of positions [first, first + count) costs less
    // than reading them datafile by datafile: when the stretches of
    // datafiles among them are short, so that a look-up, a promise and a
    // piece per datafile would cost more than their copy. A range inside
    // few long stretches is left to the datafiles' own readers, whose
    // chunks are kept decoded in memory and handed out without a copy.
    [[nodiscard]] bool copies_range_cheaper(std::uint64_t first, std::uint64_t count) const noexcept;
    // The same rows copied into `out` instead of memory of their own, when
    // each row is one value of `dtype` and `out` holds `count` of them;
    // false, with `out` left unspecified, when the table does not serve
    // them so. A file shortened under its mapping raises as `read` does.
    [[nodiscard]] bool read_range_into(std::uint64_t first, std::uint64_t count, nd::dtype dtype,
                                       std::span<std::uint8_t> out) const;
    // The same rows copied into `out` when each is a value of `dtype` of the
    // extents `row_extents` (one embedding per row: one extent) and `out`
    // holds `count` of them; false, with `out` left unspecified, otherwise.
    // A file shortened under its mapping raises as `read` does.
    [[nodiscard]] bool read_range_into(std::uint64_t first, std::uint64_t count, nd::dtype dtype,
                                       std::span<const std::int64_t> row_extents, std::span<std::uint8_t> out) const;
    // Asks the processor for the mapped bytes of positions [first, first +
    // count), those `read_range_into` would copy (`storage::prefetch_lines`):
    // a hint that reads nothing and never faults. Positions the table does
    // not copy are left out.
    void prefetch_range(std::uint64_t first, std::uint64_t count) const noexcept;

    // The bounds of the rows the table copies, when each is one number
    // (an integer or a float of 32 or 64 bits): computed for a datafile the
    // first time they are asked for (on the calling thread, without a lock
    // held) and kept for every later call, as are the blocks of this table's
    // positions. Null for rows of another kind. A file shortened under its
    // mapping raises as `read` does, and its rows are then left without
    // bounds.
    [[nodiscard]] std::shared_ptr<const stored_value_bounds> value_bounds() const;

private:
    struct file_entry;
    struct table_maker;
    friend void plan_stored_rows(const row_id_index&, const column_datafiles&, std::uint64_t,
                                 const std::shared_ptr<const stored_row_table>&, stored_row_table_plan&,
                                 const moved_blocks*);

    stored_row_table() = default;

    // What a plan keeps of the plan of `previous`, an earlier state's table
    // (see `plan_stored_rows`): its first `files` datafiles and `stretches`
    // stretches, planning going on from run `first_run`; none of it when
    // the state does not only add to it (all zero).
    struct kept_plan {
        std::size_t first_run = 0;
        std::size_t files = 0;
        std::size_t stretches = 0;
    };
    // Finds what this state keeps of `previous` (may be null) and, when it
    // keeps any, makes `previous` the plan's base.
    static kept_plan keep_previous_plan(const std::shared_ptr<const stored_row_table>& previous,
                                        const row_id_index& ids, std::uint64_t blocks_stamp, const moved_blocks* moved,
                                        stored_row_table_plan& plan);

    // The bounds of the first `rows` rows of file entry `f`, kept or computed.
    [[nodiscard]] std::shared_ptr<const datafile_bounds::blocks> bounds_of(std::size_t f, std::uint64_t rows) const;

    // The stretch holding `position` (below `rows_`), starting the search
    // from `hint`.
    [[nodiscard]] std::size_t stretch_of(std::uint64_t position, std::size_t hint) const noexcept;
    // Copies the rows at `positions` to `out`, in that order: `gather_rows`
    // for rows of one number, one load and one store per row; `gather_items`
    // for wider rows, rows lying end to end joined into one copy. False when
    // the table does not cover them all.
    [[nodiscard]] bool gather_rows(std::span<const std::uint64_t> positions, std::uint8_t* out) const;
    [[nodiscard]] bool gather_items(std::span<const std::uint64_t> positions, std::uint8_t* out) const;
    // The copies that bring positions [first, first + count) to `out`,
    // appended to `items`; false when the table does not cover them all.
    [[nodiscard]] bool gather_range(std::uint64_t first, std::uint64_t count, std::uint8_t* out,
                                    std::vector<storage::guarded_gather_item>& items) const;
    // Copies positions [first, first + count) to `out` through
    // `gather_range`; false, with nothing copied, when it does not cover them.
    [[nodiscard]] bool copy_range(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const;

    stored_row_table_key key_;
    stored_row_table_origin origin_;
    std::shared_ptr<storage::reader> reader_;
    std::uint64_t rows_ = 0;
    // The layout every copied datafile shares.
    nd::dtype dtype_ = nd::dtype::unknown;
    std::uint64_t row_bytes_ = 0;
    std::vector<std::int64_t> row_extents_;
    // The stretches by first position, and the stretches themselves.
    std::vector<std::uint64_t> firsts_;
    std::vector<stored_row_stretch> stretches_;
    std::vector<file_entry> files_;
    std::vector<storage::guarded_source> sources_;
    // The blocks `value_bounds` gives, published once made; reached only
    // under `bounds_mutex_`.
    mutable std::mutex bounds_mutex_;
    mutable std::shared_ptr<const stored_value_bounds> bounds_;
};

// The newest table of a column, reached only under its own lock, which is
// taken after the container's when both are held and never held across
// anything but the exchange of a pointer.
class stored_row_table_slot {
public:
    // The table made for `key`, or null.
    [[nodiscard]] std::shared_ptr<const stored_row_table> find(const stored_row_table_key& key) const;
    // The table kept, whatever its state, or null.
    [[nodiscard]] std::shared_ptr<const stored_row_table> current() const;
    // Keeps `table` unless the table kept is of a later state (the stamps
    // only grow, so a slower maker of an older table never replaces it).
    void keep(std::shared_ptr<const stored_row_table> table);
    void clear();

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const stored_row_table> table_;
};

} // namespace morvenic::impl
