#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/functional/any_invocable.h>
#include <absl/functional/function_ref.h>

#include "async/promise.hpp"
#include "base/atomic_shared_ptr.hpp"
#include "heimdall/column.hpp"
#include "heimdall/column_view.hpp"
#include "heimdall/rows_read_now.hpp"
#include "icm/deque.hpp"
#include "icm/json_wrapper/json.hpp"
#include "morvenic/column/block_write_state.hpp"
#include "morvenic/column/column_datafiles.hpp"
#include "morvenic/column/column_values.hpp"
#include "morvenic/column/stored_row_table.hpp"
#include "morvenic/container/data_stamp.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/array.hpp"

namespace storage {
class reader;
}

namespace morvenic::impl {
class data_container_base;
class data_container_operation;
class update_data_op;
class row_id_index;
} // namespace morvenic::impl

namespace morvenic {

// A column of a data container, read-only form: where its stored rows are
// (the datafiles of every block and the rows rewritten by updates), and the
// reads of single rows and row ranges from them. The container keeps the
// descriptive state here and changes it while it applies operations.
//
// The column holds its container weakly; every read first locks it and
// throws "Parent data container is expired" when it is gone. Reads set up
// under the container's state lock and never hold it while they wait;
// their continuations own what they touch. The members marked "under the
// container's lock" check that the calling thread holds it. The name, type
// and index holder are published for readers without the lock.
class column_view : public virtual heimdall::column_view, public heimdall::rows_read_now {
public:
    column_view(std::uint32_t id, morvenic_core::type column_type, std::weak_ptr<impl::data_container_base> owner);
    ~column_view() override;

    // --- heimdall::column_view
    // Stays valid while the column lives, across renames.
    [[nodiscard]] const std::string& name() const override { return *name_.load(std::memory_order_acquire); }
    [[nodiscard]] morvenic_core::type type() const override { return *published_type_.load(); }
    [[nodiscard]] std::uint8_t sample_compression() const override;
    [[nodiscard]] icm::shape min_shape() const override { return {}; }
    [[nodiscard]] icm::shape max_shape() const override { return {}; }
    [[nodiscard]] std::int64_t size() const override;
    [[nodiscard]] nd::dict metadata() const override;
    [[nodiscard]] bool is_sequence() const override { return type().is_sequence(); }
    // std::bad_optional_access without per-row lengths, std::out_of_range
    // for a row beyond them.
    [[nodiscard]] std::int64_t sequence_length(std::int64_t row) const override;
    // morvenic::exception "Links info is not available for V4 column views."
    std::shared_ptr<heimdall::links_info_holder> links_info() override;
    [[nodiscard]] std::shared_ptr<query_core::index_holder> index_holder() override { return holder(); }
    async::promise<nd::array> request_shapes(storage::fetch_options options) override;
    [[nodiscard]] bool is_chunked() const override { return true; }
    async::promise<nd::array> request_all_bytes(storage::fetch_options options) override;
    [[nodiscard]] bool has_chunk_sizes() const override { return true; }
    // The number of datafiles.
    [[nodiscard]] std::int64_t chunks_count() const override;
    [[nodiscard]] std::int64_t max_chunk_size() const override;
    // The running sum of the registered rows, one entry per block.
    [[nodiscard]] std::vector<std::int64_t> chunk_boundaries() const override;
    // The stored bytes scaled by the mean datafile weight (by 4 more for
    // object and struct values).
    [[nodiscard]] std::int64_t estimated_bytes() const override;
    // Merged by the container from the statistics of the column's datafiles;
    // the empty record once the container is gone.
    [[nodiscard]] morvenic_core::aggregated_column_statistics statistics() const override;
    // From the same records, when they cover every row the column returns.
    [[nodiscard]] std::optional<morvenic_core::column_value_bounds> value_bounds() const override;
    // The bounds `stored_value_bounds` gives.
    std::shared_ptr<const morvenic_core::stored_value_bounds> block_value_bounds() override;

    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options options) override;
    // One item of a sequence row (the first index selects it); the whole
    // row for other columns or without indices.
    async::promise<nd::array> request_sample(std::int64_t row, std::span<const std::int64_t> indices,
                                             storage::fetch_options options) override;
    // The row's value; the column decodes what it reads itself.
    async::promise<nd::array> request_sample_variant_a(std::int64_t row, bool decode_stored_bytes,
                                                       storage::fetch_options options) override;
    // A failed promise: morvenic::exception "Not implemented".
    async::promise<nd::array> request_sample_variant_b(std::int64_t row, std::int64_t first, std::int64_t second,
                                                       storage::fetch_options options) override;
    // Opens the readers of the column's datafiles and yields a holder that
    // keeps them open while it lives, so that the reader cache, which never
    // evicts a reader in use, keeps them for a caller about to read the
    // whole column in many ranges. Null when the datafiles hold more than
    // `largest_bytes` stored bytes together, or the container is gone.
    async::promise<std::shared_ptr<const void>> hold_readers(std::uint64_t largest_bytes);
    async::promise<nd::array> request_range(std::int64_t start, std::int64_t end, storage::fetch_options options,
                                            std::shared_ptr<nd::array_allocator> allocator) override;
    async::promise<nd::array> request_sample_shape(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_shape(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;
    async::promise<nd::array> request_bytes(std::int64_t row, storage::fetch_options options) override;
    async::promise<nd::array> request_range_bytes(std::int64_t start, std::int64_t end,
                                                  storage::fetch_options options) override;
    // Rows [start, end) in the form the column stores them: not decoded for
    // readers, so that they can be written again as they are.
    async::promise<nd::array> request_stored_range(std::int64_t start, std::int64_t end);
    // Rows [start, end) as `request_range` reads them, except that a text
    // column declared without Nullable keeps its empty texts as the missing
    // rows they are stored as (that read makes them empty texts again): for
    // a caller that reads a missing row as the empty text itself, without a
    // pass over all the rows to find them first.
    async::promise<nd::array> request_range_with_missing_texts(std::int64_t start, std::int64_t end);
    // Whether a missing row of this column reads as the empty text.
    [[nodiscard]] bool reads_missing_as_empty_text() const noexcept;

    // A row and rows [start, end) of the kind asked for, as `request_sample`
    // and `request_range` read them but without the row named in decoding
    // errors; `at` receives the position(s) read, as normalised.
    async::promise<nd::array> request_position(std::int64_t row, impl::read_kind kind, std::uint64_t* at = nullptr);
    async::promise<nd::array> request_positions(std::int64_t start, std::int64_t end, impl::read_kind kind,
                                                std::shared_ptr<nd::array_allocator> allocator,
                                                std::pair<std::uint64_t, std::uint64_t>* at = nullptr);

    // --- range reads of several columns of the container together (see
    // `impl::request_rows_together`)
    // The reads of the pieces of rows [start, end) of the kind asked for,
    // issued with the container's lock held by the caller; `at` receives the
    // rows read, as normalised.
    std::vector<async::promise<nd::array>>
    request_pieces_locked(const std::shared_ptr<impl::data_container_base>& owner, std::int64_t start, std::int64_t end,
                          impl::read_kind kind, const std::shared_ptr<nd::array_allocator>& allocator,
                          std::pair<std::uint64_t, std::uint64_t>& at);
    // The rows those pieces make, as `request_range` (`read_kind::value`)
    // and `request_range_bytes` (`read_kind::bytes`) give them.
    async::promise<nd::array> rows_of_pieces(const std::shared_ptr<impl::data_container_base>& owner,
                                             std::vector<async::promise<nd::array>> pieces,
                                             std::pair<std::uint64_t, std::uint64_t> at, impl::read_kind kind) const;

    // --- reads served at once on the calling thread
    // The values of the rows at `positions` (each below the row count), in
    // that order: read by positioned reads when every row is a stored row
    // of a local datafile that keeps its rows uncompressed at a fixed
    // stride and the column does not decode what it reads; nothing
    // otherwise, and the rows are then requested the usual way. `single`:
    // one position, read as that row's value; else the rows stacked.
    // Never takes the main queue or a storage worker. A read that goes
    // wrong gives nothing, so the usual request reports it; only a datafile
    // shortened under its mapping raises, `storage::reader_error` as a
    // positioned read of it does.
    std::optional<nd::array> read_rows_now(std::span<const std::uint64_t> positions, bool single) override;
    // Rows [start, end) (start below end) as `read_rows_now` reads that list
    // of positions, but only from the copy table of the current state (one
    // copy per stretch of a datafile); nothing when that table does not
    // cover them.
    std::optional<nd::array> read_range_now(std::uint64_t start, std::uint64_t end);
    // Rows [start, end) copied into `out` as `read_range_now` would read
    // them, when each is one value of `dtype` and `out` holds them all:
    // false otherwise (the bytes of `out` then tell nothing), and the rows
    // are read another way.
    bool read_range_into(std::uint64_t start, std::uint64_t end, nd::dtype dtype, std::span<std::uint8_t> out);
    // The copy table of the current state, for a reader that copies many
    // ranges of rows: each copy from it (the static `read_range_into`) then
    // takes neither the container's lock nor a look-up of the table. It
    // keeps showing the rows of this state; later commits are not seen
    // through it. Null when `read_range_into` would serve no row now.
    std::shared_ptr<const impl::stored_row_table> stored_rows_now();
    // Rows [start, end) copied from `table` into `out` as the member
    // `read_range_into` copies them from the current state's table.
    static bool read_range_into(const impl::stored_row_table& table, std::uint64_t start, std::uint64_t end,
                                nd::dtype dtype, std::span<std::uint8_t> out);
    // The same for rows of `dtype` values of the extents `row_extents` each
    // (an embedding: one extent), when every row is of that shape.
    static bool read_range_into(const impl::stored_row_table& table, std::uint64_t start, std::uint64_t end,
                                nd::dtype dtype, std::span<const std::int64_t> row_extents,
                                std::span<std::uint8_t> out);
    // Asks the processor for the bytes a later `read_range_into` of rows
    // [start, end) from `table` copies: a hint only, which never faults.
    static void prefetch_range(const impl::stored_row_table& table, std::uint64_t start, std::uint64_t end) noexcept;
    // The bounds of the stored rows' values, block by block, from the copy
    // table of the current state (see `impl::stored_row_table::value_bounds`):
    // null when that table does not copy the rows or they are not numbers of
    // one value each. A datafile shortened under its mapping raises.
    std::shared_ptr<const impl::stored_value_bounds> stored_value_bounds();

    // The rows at `positions` (each checked and normalised as a single
    // row's position is), in that order with repeats kept, one element per
    // row as single-row reads give them. Stored rows are read grouped by
    // datafile: one ranged read per run of nearby rows and one promise per
    // datafile; every other row is served as a single row.
    async::promise<nd::array> request_rows(std::span<const std::int64_t> positions, impl::read_kind kind);
    // The rows `pick` names by row id, read as `request_rows` reads them:
    // `pick` runs under the container's lock with the container's row ids
    // and returns ids the container holds, so that no delete between choosing
    // the rows and reading them can shift one onto another row. `pick` must
    // not take the lock itself.
    async::promise<nd::array>
    request_rows_by_id(absl::FunctionRef<std::vector<std::uint64_t>(const impl::row_id_index&)> pick,
                       impl::read_kind kind);
    // The values of `request_rows` of `positions` (or with `single` the one
    // row's value, as `request_sample` gives it) when every datafile they
    // need has its reader at hand in the container's reader cache: the reads
    // then start on the calling thread without a queue hop. Nothing when a
    // reader is not at hand; throws what the position checks throw.
    std::optional<async::promise<nd::array>> request_cached_rows(std::span<const std::int64_t> positions, bool single);
    // Rows [start, end) (0 <= start < end <= the row count) as
    // `request_range` reads them, when they are all stored rows of datafiles
    // whose readers the reader cache has at hand and no row of them was
    // updated: the reads then start on the calling thread without a queue
    // hop, one read per stretch of a datafile rather than one value per row.
    // Nothing otherwise, and the rows are read the usual way.
    std::optional<async::promise<nd::array>> request_cached_range(std::int64_t start, std::int64_t end,
                                                                  std::shared_ptr<nd::array_allocator> allocator);

    // Rows [start, end) (0 <= start < end <= the row count) as
    // `request_range` reads them, when they all lie in one datafile whose
    // reader the reader cache holds or opens at once, none of them is
    // pending, updated or laid over, and the column neither decodes nor
    // reshapes what it reads: the one range read of that reader then starts
    // on the calling thread, without a piece, a join or a copy batch.
    // Nothing otherwise, and the rows are read the usual way.
    std::optional<async::promise<nd::array>> request_stretch_now(std::int64_t start, std::int64_t end);

    // --- reads of one block's local rows [begin, end), stored rows only
    async::promise<nd::array> request_block_range(std::uint32_t block, std::uint32_t begin, std::uint32_t end,
                                                  std::shared_ptr<nd::array_allocator> allocator);
    async::promise<nd::array> request_block_range_shape(std::uint32_t block, std::uint32_t begin, std::uint32_t end);
    async::promise<nd::array> request_block_range_bytes(std::uint32_t block, std::uint32_t begin, std::uint32_t end);

    // --- state the container keeps; the setters and the references run
    // under the container's lock
    [[nodiscard]] std::uint32_t id() const noexcept { return id_; }
    void set_name(std::string name);
    void set_type(morvenic_core::type column_type);
    [[nodiscard]] std::shared_ptr<query_core::index_holder> holder() const { return holder_.load(); }
    void set_holder(std::shared_ptr<query_core::index_holder> holder) { holder_.store(std::move(holder)); }
    [[nodiscard]] std::map<std::string, nd::array>&
    metadata_values(std::source_location where = std::source_location::current()) noexcept
    {
        expect_owner_lock(where);
        return metadata_;
    }
    [[nodiscard]] const std::map<std::string, nd::array>&
    metadata_values(std::source_location where = std::source_location::current()) const noexcept
    {
        expect_owner_lock(where);
        return metadata_;
    }
    [[nodiscard]] impl::column_datafiles&
    datafile_index(std::source_location where = std::source_location::current()) noexcept
    {
        expect_owner_lock(where);
        return datafiles_;
    }
    [[nodiscard]] const impl::column_datafiles&
    datafile_index(std::source_location where = std::source_location::current()) const noexcept
    {
        expect_owner_lock(where);
        return datafiles_;
    }
    // What the container's `column_value_bounds` found last, kept for its
    // next call; reached under the container's lock only.
    [[nodiscard]] impl::value_bounds_memo&
    value_bounds_memo(std::source_location where = std::source_location::current()) const noexcept
    {
        expect_owner_lock(where);
        return bounds_memo_;
    }
    // Items of every row of a sequence column, by row position; filled by
    // the container from its block operations.
    [[nodiscard]] std::optional<std::vector<std::uint64_t>>&
    sequence_values(std::source_location where = std::source_location::current()) noexcept
    {
        expect_owner_lock(where);
        return sequence_values_;
    }
    // Stored values are decoded through the type before they are returned.
    [[nodiscard]] bool convert_on_read() const noexcept { return convert_on_read_; }
    // A data stamp (impl::next_data_stamp) renewed by every change of what
    // the column's rows hold: appended, updated and deleted rows, commits
    // and failed commits, a new type, a reset before a rebuild. With the
    // container's row-id stamp it tells whether anything read from the
    // column may have changed since; read under the container's lock.
    [[nodiscard]] std::uint64_t change_stamp() const noexcept { return stamp_.load(std::memory_order_relaxed); }
    // Renews the change stamp; every edit of the rows' values calls it, the
    // container's edits of the datafile index too.
    void note_values_changed() noexcept
    {
        stamp_.store(impl::next_data_stamp(), std::memory_order_relaxed);
        blocks_stamp_.store(impl::next_data_stamp(), std::memory_order_relaxed);
    }
    // Renews the change stamp only, for the registration of the datafiles
    // of a block the datafile index did not hold (and nothing else): the
    // blocks held before are left as they were.
    void note_block_added() noexcept { stamp_.store(impl::next_data_stamp(), std::memory_order_relaxed); }
    // Renews both stamps for the datafiles of `blocks` (ascending) moved
    // into other objects, and nothing else changed: the tables of the
    // stored rows keep what they planned before the first run of those
    // blocks. Reached under the container's lock.
    void note_blocks_moved(std::vector<std::uint32_t> blocks,
                           std::source_location where = std::source_location::current()) noexcept
    {
        expect_owner_lock(where);
        const auto from = blocks_stamp();
        note_values_changed();
        moved_blocks_ = {from, blocks_stamp(), std::move(blocks)};
    }
    // A data stamp renewed with the change stamp, but not by
    // `note_block_added`: while it stays, every block of the datafile index
    // holds the datafiles it held when it was read. Read under the
    // container's lock.
    [[nodiscard]] std::uint64_t blocks_stamp() const noexcept { return blocks_stamp_.load(std::memory_order_relaxed); }

    // The container, or morvenic::exception "Parent data container is
    // expired" when it is gone.
    [[nodiscard]] std::shared_ptr<impl::data_container_base> container() const;
    // The container, or null when it is gone.
    [[nodiscard]] std::shared_ptr<impl::data_container_base> lock_container() const noexcept { return owner_.lock(); }

    // Drops the stored rows, the rewritten rows and the index holder's
    // blocks (the holder stays attached) before a rebuild.
    virtual void reset();
    // A copy of what the column's reads use, as it is now, for `owner`, a
    // query's snapshot of the container: the datafiles, the rewritten rows,
    // the rows and new values still in memory (shared, never copied), and
    // a copy of the index holder over the blocks it holds now. The caller
    // holds the state locks of both containers.
    [[nodiscard]] virtual std::shared_ptr<column_view>
    frozen_copy(std::weak_ptr<impl::data_container_base> owner) const;
    // Records a committed update's datafile for its rows (and, for a
    // sequence column, the rows' new item counts).
    virtual void apply_update(const impl::update_data_op& op);

protected:
    // The read state of `live` for `owner` (see `frozen_copy`); the holder
    // is left to the caller.
    column_view(const column_view& live, std::weak_ptr<impl::data_container_base> owner);
    // Gives the copy `copy` of this column a copy of the index holder.
    void copy_holder_to(const std::shared_ptr<column_view>& copy) const;

    // Whether the newest value of the row is the one in the column's
    // datafiles; the container's lock is held.
    virtual bool serves_stored_value(std::uint64_t row_id);
    // Whether `serves_stored_value` holds for every one of the row ids,
    // looked up once per block; the container's lock is held.
    virtual bool serves_stored_values(std::span<const std::uint64_t> row_ids);
    // Serves one row by its row id; the container's lock is held.
    virtual async::promise<nd::array> request_row(const std::shared_ptr<impl::data_container_base>& owner,
                                                  std::uint64_t row_id, impl::read_kind kind);
    // Serves local rows [begin, end) of one block; the container's lock is
    // held.
    virtual async::promise<nd::array> request_piece(const std::shared_ptr<impl::data_container_base>& owner,
                                                    std::uint32_t block, std::uint32_t begin, std::uint32_t end,
                                                    impl::read_kind kind,
                                                    const std::shared_ptr<nd::array_allocator>& allocator);
    // Serves one item of a stored row.
    virtual async::promise<nd::array> request_row_item(const std::shared_ptr<impl::data_container_base>& owner,
                                                       std::uint64_t row_id, std::int64_t item);

    // The stored-row resolution: a rewritten row, then the block's
    // datafiles, else the type's empty value.
    async::promise<nd::array> resolve_stored_row(const std::shared_ptr<impl::data_container_base>& owner,
                                                 std::uint64_t row_id, impl::read_kind kind);
    async::promise<nd::array> resolve_stored_item(const std::shared_ptr<impl::data_container_base>& owner,
                                                  std::uint64_t row_id, std::int32_t item);
    // The stored rows of a block range, with rewritten rows laid over.
    async::promise<nd::array> read_stored_block(const std::shared_ptr<impl::data_container_base>& owner,
                                                std::uint32_t block, std::uint32_t begin, std::uint32_t end,
                                                impl::read_kind kind,
                                                const std::shared_ptr<nd::array_allocator>& allocator);

    // Calls `f()` holding the container's state lock while the container
    // exists (the completions of writes change the state on other threads);
    // without a container nobody else changes the column.
    void with_owner_state(absl::FunctionRef<void()> f) const;
    // chunk_boundaries and estimated_bytes under the container's lock.
    [[nodiscard]] std::vector<std::int64_t> chunk_boundaries_locked() const;
    [[nodiscard]] std::int64_t estimated_bytes_locked() const;
    // Aborts, naming the caller's line, unless the calling thread holds the
    // container's state lock (a column whose container is gone passes).
    void expect_owner_lock(std::source_location where = std::source_location::current()) const noexcept;
    // Whether the newest value of every row is its stored one (no row holds
    // a pending value or update), so that `serves_stored_values` holds for
    // every row id; the container's lock is held.
    virtual bool serves_only_stored_values(const impl::data_container_base& owner);

private:
    std::optional<nd::array> read_rows_now(impl::data_container_base& owner, std::span<const std::uint64_t> positions,
                                           bool single);
    // The table of where the stored rows lie for the current state, made
    // when none is kept for it; null when the rows are not all stored ones,
    // the column decodes what it reads or its store is no local directory.
    // Takes the container's lock.
    std::shared_ptr<const impl::stored_row_table> stored_row_table_of(impl::data_container_base& owner);
    std::optional<async::promise<nd::array>> request_listed(std::span<const std::int64_t> positions,
                                                            impl::read_kind kind, bool cached_only, bool single);
    // The rows of the row ids `ids_of` gives under the container's lock;
    // `positions` receives their positions at that moment.
    std::optional<async::promise<nd::array>>
    request_listed_ids(absl::FunctionRef<std::vector<std::uint64_t>(const impl::row_id_index&)> ids_of,
                       std::vector<std::int64_t>& positions, impl::read_kind kind, bool cached_only, bool single);
    async::promise<nd::array> request_one(std::int64_t row, impl::read_kind kind);
    // A bytes read of one row or of rows, of a nullable column as the bytes
    // of each row's inner value (see `impl::nullable_stored_bytes`).
    async::promise<nd::array> nullable_bytes(async::promise<nd::array> read, bool rows) const;
    // A value read of one row or of rows, of a text column declared without
    // Nullable with its empty texts as such (see `impl::plain_texts`).
    async::promise<nd::array> texts_read(async::promise<nd::array> read, bool rows) const;
    async::promise<nd::array> request_many(std::int64_t start, std::int64_t end, impl::read_kind kind,
                                           std::shared_ptr<nd::array_allocator> allocator);

    std::uint32_t id_;
    std::weak_ptr<impl::data_container_base> owner_;
    std::shared_ptr<storage::reader> storage_reader_;
    // The type as reads under the lock use it, and its copy for readers
    // without the lock.
    morvenic_core::type type_;
    base::atomic_shared_ptr<const morvenic_core::type> published_type_;
    std::map<std::string, nd::array> metadata_;
    // Every name the column has had (renames are few); `name_` points at
    // the newest, so a name handed out stays valid.
    icm::deque<std::string> names_;
    std::atomic<const std::string*> name_;
    base::atomic_shared_ptr<query_core::index_holder> holder_;
    bool convert_on_read_ = false;
    std::optional<std::vector<std::uint64_t>> sequence_values_;
    impl::column_datafiles datafiles_;
    mutable impl::value_bounds_memo bounds_memo_;
    impl::moved_blocks moved_blocks_;
    std::atomic<std::uint64_t> stamp_{impl::next_data_stamp()};
    std::atomic<std::uint64_t> blocks_stamp_{impl::next_data_stamp()};
    // Where the stored rows lie, for the reads of listed rows of the state
    // it was made for.
    impl::stored_row_table_slot stored_rows_;
};

// A column of a writable container. Besides what its view reads it holds
// what is not committed yet: the appended values of the open block (and of
// closed blocks whose writes still run), the new values of existing rows,
// and the writes in flight that the commit waits for.
class column : public column_view, public heimdall::column {
public:
    using operation_list = std::vector<std::unique_ptr<impl::data_container_operation>>;
    using recorder = std::function<void(std::string, icm::json)>;

    // `first_value_row`: the first row of the container's open block that
    // this column holds a value for (0 without an open block).
    column(std::uint32_t id, morvenic_core::type column_type, std::weak_ptr<impl::data_container_base> owner,
           std::uint32_t first_value_row);
    ~column() override;

    // --- what the container asks, under its lock
    [[nodiscard]] bool has_pending_rows() const;
    [[nodiscard]] bool has_pending_updates() const;
    // The open block's values not released yet.
    [[nodiscard]] const impl::pending_rows& pending_values() const noexcept { return open_block_.pending_values; }
    // The newest uncommitted value of every updated row held in memory.
    [[nodiscard]] std::map<std::uint64_t, nd::array> pending_updates() const;
    // Rows of the open block, from its first row, that this column has
    // handed to datafile writes or holds no value for; a deleted row below
    // it cannot leave the block without a trace.
    [[nodiscard]] std::uint32_t written_out_count() const noexcept;
    [[nodiscard]] bool is_written_out(std::uint32_t offset) const noexcept;
    // The rows of the open block this column accounts for: the rows before
    // its first value and every value appended since. Rows deleted after
    // they were written out keep their places, so the block's next row
    // comes after them even when the container's index no longer holds them.
    [[nodiscard]] std::uint32_t block_row_end() const noexcept;

    // --- edits the container makes, under its lock
    // Queues one converted value of a row appended to the open block.
    void append_value(nd::array value);
    // Queues the rows of a converted batch (first dimension = rows), after
    // taking the embedding size from it; flushes when the container flushes
    // on append. "Null array" / "Can't get size of scalar array." for
    // batches without rows.
    void append_batch(const nd::array& batch);
    // An embedding column whose size is unset takes it from the value (a
    // row, or a batch of rows) and records the resize through the container.
    void adopt_embedding_size(const nd::array& value);
    // Forgets the pending new values of the given rows.
    void drop_pending_updates(const impl::row_id_range_set& ids);
    // A deleted row of the open block that stays in the block: its pending
    // new value goes, and a value still pending is replaced by the
    // placeholder.
    void hide_deleted_row(std::uint64_t row_id);
    // A deleted row of the open block that leaves it: the later rows of the
    // block move down one row.
    void forget_deleted_row(std::uint64_t row_id);
    // A column that holds nothing of the open block takes its rows so far as
    // rows without a value (a failed commit gave the block back after the
    // column was added).
    void join_open_block(std::uint32_t block_end);
    // Stores converted values for the rows [first, first + count) of the
    // container's current row order: in the pending values while they are
    // there, else as pending updates.
    void store_updates(std::uint64_t first_position, const nd::array& values, bool single);

    // The value put in place of a deleted row that the column still holds
    // pending while another column has written it out; by default the
    // deleted value itself, which no reader reaches again.
    [[nodiscard]] virtual nd::array placeholder_value(const nd::array& deleted) const;

    // --- writes, under the container's lock
    // Writes the new pending values in datafile-sized pieces; an
    // intermediate flush keeps the last piece back, a final one writes all.
    void flush(bool final);
    // Writes the pending updates as update datafiles; an intermediate
    // write-back writes whole datafiles only.
    void write_updates(bool final);
    // flush and write_updates together. Never throws: a failure fails the
    // next commit instead.
    void flush_pending(bool final);
    // The bytes a commit taken now still writes of this column's new rows,
    // when that is known and nothing else is still written: none of its
    // earlier writes runs, it has no pending updates, and its pending rows
    // lie in batches of one fixed row size. Nothing otherwise.
    [[nodiscard]] std::optional<std::uint64_t> commit_write_bytes() const;

    // --- commits, under the container's lock
    // Takes what the commit `commit` writes: waits for the column's writes,
    // then yields the block operation for `segment` (none when 0), whose
    // rows must be `segment_end`, and one update operation per update
    // datafile. The open block's state is kept aside until the commit ends.
    async::promise<operation_list> take_commit_operations(std::uint64_t commit, std::uint32_t segment,
                                                          std::uint32_t segment_end);
    // After the commit: forgets what it took.
    void settle_after_commit(std::uint64_t commit);
    // After the commit failed before it was durable: takes back what it
    // took, so that the next commit writes it again: the block's state
    // (when the container gave the block back), the update datafiles whose
    // write-back completed, and the values of the write-backs that did not.
    void restore_after_failed_commit(std::uint64_t commit);
    // Takes the pending rows and updates away from a dropped column and,
    // once its writes have ended, removes from storage the datafiles it
    // wrote since the last commit (those of the block the container still
    // has open, and its update datafiles not yet committed), undoing their
    // part of the datafile index. Committed datafiles, which older versions
    // read, are never removed. The returned work is detached (after the lock
    // is let go) and finishes on its own.
    async::promise<void> release_dropped_data();

    // --- operation recording
    // The dataset's recorder sets and clears the hook while other threads
    // run the column's operations: the hook is swapped whole under its own
    // lock and called outside it.
    void set_operation_recorder(recorder record);
    // While one lives on a thread, the columns' own recording is silent on
    // that thread: a dataset that has recorded a row update itself forwards
    // it through its columns without a second record.
    class quiet_recording_scope {
    public:
        quiet_recording_scope() noexcept;
        ~quiet_recording_scope();
        quiet_recording_scope(const quiet_recording_scope&) = delete;
        quiet_recording_scope& operator=(const quiet_recording_scope&) = delete;

    private:
        bool previous_;
    };

    // --- heimdall::column
    async::promise<void> update_row(std::int64_t row_offset, nd::array new_value) override;
    async::promise<void> update_rows(std::int64_t start_row_offset, std::int64_t end_row_offset,
                                     nd::array new_value) override;
    void set_metadata(const std::string& key, nd::array value) override;
    void create_index(const morvenic_core::index_type& index_type) override;
    void drop_index(const morvenic_core::index_type& index_type) override;

    // --- column view
    std::vector<std::int64_t> chunk_boundaries() const override;
    void reset() override;
    // The copy keeps the rows of the open and retired blocks still in
    // memory and every pending new value; it refuses every change with
    // read_only_dataset_modification_exception.
    [[nodiscard]] std::shared_ptr<column_view>
    frozen_copy(std::weak_ptr<impl::data_container_base> owner) const override;

    // --- row classes (reads of the writable column)
    enum class row_kind : std::int32_t { no_value = 0, pending_update = 1, pending_value = 2, stored = 3 };
    // Where the row's newest value is; the container's lock is held.
    [[nodiscard]] row_kind row_class(std::uint32_t block, std::uint32_t local_row);
    // The write state of a block: the open one (refreshed from the
    // container), else a closed block's; null when the column holds none.
    [[nodiscard]] impl::block_write_state* find_block_state(std::uint32_t block);
    // The newest pending new value of a row, or null.
    [[nodiscard]] const nd::array* find_pending_update(std::uint64_t row_id) const;

    [[nodiscard]] const std::string& storage_prefix() const noexcept { return storage_prefix_; }
    [[nodiscard]] const std::string& index_prefix() const noexcept { return index_prefix_; }

protected:
    bool serves_stored_value(std::uint64_t row_id) override;
    bool serves_stored_values(std::span<const std::uint64_t> row_ids) override;
    bool serves_only_stored_values(const impl::data_container_base& owner) override;
    async::promise<nd::array> request_row(const std::shared_ptr<impl::data_container_base>& owner, std::uint64_t row_id,
                                          impl::read_kind kind) override;
    async::promise<nd::array> request_piece(const std::shared_ptr<impl::data_container_base>& owner,
                                            std::uint32_t block, std::uint32_t begin, std::uint32_t end,
                                            impl::read_kind kind,
                                            const std::shared_ptr<nd::array_allocator>& allocator) override;
    async::promise<nd::array> request_row_item(const std::shared_ptr<impl::data_container_base>& owner,
                                               std::uint64_t row_id, std::int64_t item) override;

private:
    column(const column& live, std::weak_ptr<impl::data_container_base> owner);
    // read_only_dataset_modification_exception for a snapshot's copy.
    void refuse_frozen() const;

    struct commit_hold {
        std::uint64_t commit = 0;
        std::uint32_t block = 0;
        impl::rewrite_list records;
    };

    [[nodiscard]] std::shared_ptr<column> shared_column();
    void refresh_open_block(impl::data_container_base& owner);
    async::promise<nd::array> request_run(const std::shared_ptr<impl::data_container_base>& owner, std::uint32_t block,
                                          std::uint32_t begin, std::uint32_t end, row_kind kind_of_rows,
                                          impl::read_kind kind, const std::shared_ptr<nd::array_allocator>& allocator);
    // The arguments are built only when a recorder will take them: a value
    // JSON cannot hold (NaN) must not fail an update nobody records.
    void record_call(const char* name, const std::function<icm::json()>& arguments);
    void write_flush(bool final, impl::data_container_base& owner);
    // Runs `completion` under the container's lock without waiting for it;
    // nothing when the container is gone.
    async::promise<void> post_completion(absl::AnyInvocable<void()> completion);
    // The completions of writes, posted to the container's lock.
    void on_flush_written(std::uint32_t block, std::uint32_t first_row, std::uint32_t end_row, std::uint64_t serial,
                          std::vector<morvenic_core::datafile> files);
    void prune_pending_writes();
    void on_rewrite_written(const std::shared_ptr<impl::rewrite_record>& record, morvenic_core::datafile file);
    void on_rewrites_done(const std::shared_ptr<impl::update_batch>& batch);
    void fail_next_commit(std::exception_ptr error);
    operation_list build_commit_operations(std::uint32_t segment, std::uint32_t segment_end,
                                           const impl::rewrite_list& records);
    void give_up_record(impl::rewrite_record& record);
    void give_back_block(std::uint32_t block);
    // Under the lock, after a dropped column's writes ended: takes the
    // open block's datafiles and the update datafiles of `records` out of
    // the index and yields the paths to remove.
    std::vector<std::string> undo_dropped_writes(std::uint32_t block, const impl::rewrite_list& records);

    mutable std::mutex recorder_mutex_;
    std::shared_ptr<const recorder> operation_recorder_;
    std::string storage_prefix_;
    std::string index_prefix_;
    impl::block_write_state open_block_;
    // Closed blocks whose state still matters, oldest first: their writes
    // run, or the commit that closed them has not ended.
    icm::deque<impl::block_write_state> retired_blocks_;
    std::vector<async::promise<void>> pending_writes_;
    impl::rewrite_list rewrites_;
    impl::update_map updates_;
    // The values of running (or failed) write-backs, oldest first.
    icm::deque<std::shared_ptr<impl::update_batch>> updates_in_flight_;
    icm::deque<commit_hold> commits_in_flight_;
    std::uint64_t next_flush_serial_ = 1;
    // An update of a row of the open block has been written back: its rows
    // keep their places.
    bool open_block_rewritten_ = false;
    // A query snapshot's copy, which nothing changes.
    bool frozen_ = false;
};

// Where a column's datafiles lie: the id in base 36 ("0"-"9", "a"-"z") and
// "/"; index datafiles go under the prefix followed by "i/".
std::string column_storage_prefix(std::uint32_t id);

// Makes the writable and read-only columns of containers. Containers use
// the installed factory, and the one below when none is installed; tests
// may install their own.
struct column_factory {
    virtual ~column_factory();
    virtual std::shared_ptr<column> make_writable(std::uint32_t id, morvenic_core::type column_type,
                                                  std::weak_ptr<impl::data_container_base> owner,
                                                  std::uint32_t first_value_row) = 0;
    virtual std::shared_ptr<column_view> make_read_only(std::uint32_t id, morvenic_core::type column_type,
                                                        std::weak_ptr<impl::data_container_base> owner) = 0;
};

// The columns of this layer.
struct standard_column_factory final : column_factory {
    std::shared_ptr<column> make_writable(std::uint32_t id, morvenic_core::type column_type,
                                          std::weak_ptr<impl::data_container_base> owner,
                                          std::uint32_t first_value_row) override;
    std::shared_ptr<column_view> make_read_only(std::uint32_t id, morvenic_core::type column_type,
                                                std::weak_ptr<impl::data_container_base> owner) override;
};

// Installs a factory; null goes back to the standard one.
void set_column_factory(std::shared_ptr<column_factory> factory);
// The installed factory, else the standard one.
std::shared_ptr<column_factory> current_column_factory();

} // namespace morvenic
