#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "icm/index_mapping.hpp"
#include "icm/vector.hpp"
#include "morvenic/container/branch_settings.hpp"
#include "morvenic/container/integrity_report.hpp"
#include "morvlog/operations/operation_bases.hpp"
#include "morvlog/operations/run_set.hpp"
#include "query_core/index_holder.hpp"

namespace morvenic {
class column_view;
}

namespace morvenic::impl {

class data_container_base;
class row_id_index;

// One applied index block: the row ids it covers, element i being the row
// id of the block's i-th row, and its payload, shared with the operation that
// carried it (its type depends on the holder kind; the base never looks
// inside).
struct indexed_block {
    icm::index_mapping_t<std::uint64_t> rows;
    std::shared_ptr<const void> data;

    // The payload as the type its holder kind applies (inverted_hmaps_t for
    // the inverted kinds, clustered_block_t, ...), null when there is none.
    // Only the holder that applied the block names the type.
    template <typename T>
    [[nodiscard]] const T* payload() const noexcept
    {
        return static_cast<const T*>(data.get());
    }
    // The same as a shared reference that keeps the payload alive.
    template <typename T>
    [[nodiscard]] std::shared_ptr<const T> shared_payload() const noexcept
    {
        return std::static_pointer_cast<const T>(data);
    }
};

// Rows a search answers from their current values although a block covers
// them, in position order: element i of `ids` is the row id of the row at
// position `positions[i]` when they were listed; `sorted_ids` holds the same
// ids ascending.
struct replaced_rows {
    icm::vector<std::uint64_t> ids;
    icm::vector<std::int64_t> positions;
    icm::vector<std::uint64_t> sorted_ids;

    [[nodiscard]] bool empty() const noexcept { return ids.empty(); }
    [[nodiscard]] bool holds(std::uint64_t row_id) const noexcept;
};

// The in-memory index of one column: the index blocks applied to it so far
// and the answers the query engine asks of it. The column owns its holder;
// the holder reaches its column only through a weak reference.
//
// The base keeps the applied blocks, checks that they cover the rows
// contiguously from the first one and runs the build loop; it answers every
// search question with "cannot" and builds no block itself (build_block).
// The holder classes override what their index supports.
class index_holder : public query_core::index_holder, public std::enable_shared_from_this<index_holder> {
public:
    // A run of rows to index: the row id of its first row and its length.
    struct block_range {
        std::uint64_t first_row_id = 0;
        std::uint64_t rows = 0;

        friend bool operator==(const block_range&, const block_range&) = default;
    };
    using block_list = std::vector<std::unique_ptr<add_indexed_block_op>>;
    // Receives the finished fraction of a build, from 0 to 1.
    using progress_callback = std::function<void(double)>;

    // `cache_budget`: the byte budget of the holder's datafile reader cache,
    // for its readers and its buffer segments alike.
    index_holder(std::weak_ptr<morvenic::column_view> column, std::uint64_t cache_budget);
    ~index_holder() override;

    // The column, or null once it is gone.
    [[nodiscard]] std::shared_ptr<morvenic::column_view> column() const { return column_.lock(); }
    // The column; morvenic::exception "The indexed column is no longer
    // available" once it is gone.
    [[nodiscard]] std::shared_ptr<morvenic::column_view> locked_column() const;
    // The container of the column, with the same error once either is gone.
    [[nodiscard]] std::shared_ptr<data_container_base> owner_state() const;
    [[nodiscard]] std::uint64_t cache_budget() const noexcept { return cache_budget_; }

    // The number of rows one block should hold; 0 when the holder cannot
    // build blocks.
    [[nodiscard]] virtual std::uint64_t rows_per_block() const { return 0; }
    // Whether, under the Automatic indexing mode, the holder would rather
    // wait for full blocks than build blocks far from rows_per_block.
    [[nodiscard]] virtual bool prefers_full_blocks() const { return false; }

    // A copy of the applied blocks, in row order. Searches work on such a
    // copy taken when they start; blocks applied later are not seen by them.
    [[nodiscard]] std::vector<indexed_block> blocks() const;
    // The live rows among the leading rows `blocks` cover whose values an
    // update replaced (committed, written back or pending): what a search
    // drops from the blocks' answers (by row id) and answers from the rows'
    // current values instead, as it answers the rows after the blocks.
    // Empty, without a pass over anything, when no update names a row. The
    // caller holds the container's state lock.
    [[nodiscard]] replaced_rows replaced_rows_of(const std::vector<indexed_block>& blocks,
                                                 const row_id_index& ids) const;
    // The current values of the listed rows, in their order, laid out as one
    // array when they allow it (as a range read gives them).
    async::promise<nd::array> read_replaced_rows(const replaced_rows& rows) const;
    // The covered rows the blocks answer from what they hold: the covered
    // rows less those an update replaced since. The caller holds the
    // container's state lock.
    [[nodiscard]] std::uint64_t answered_rows(const row_id_index& ids) const;
    [[nodiscard]] std::size_t block_count() const;
    // The number of leading rows the blocks cover: the position of the last
    // block's last row id plus 1 (without the 1 once that row is deleted),
    // capped at the row count; 0 without blocks.
    // The caller holds the container's state lock (it owns `ids`).
    [[nodiscard]] std::uint64_t indexed_rows(const row_id_index& ids) const;
    // Whether some rows of the container are not covered.
    [[nodiscard]] bool is_stale(const row_id_index& ids) const;

    // Refuses values that no block of this index could ever hold, before
    // they are appended: `values` is one row when `one_row`, else a batch of
    // rows. Throws the error the build would meet; accepts everything by
    // default.
    virtual void check_rows(const nd::array& values, bool one_row) const;

    // Whether the operation carries this holder's kind of block (the
    // payload the holder reads). Any block by default.
    [[nodiscard]] virtual bool accepts_block(const add_indexed_block_op& op) const;
    // Applies the block when it continues the covered rows over the rows it
    // was built for; otherwise keeps the blocks it had and returns the issue
    // that refuses the block ("compacted_index_data",
    // "discontinuous_index_data", "duplicate_index_data" or
    // "stale_index_data"). The caller holds the container's state lock.
    std::optional<integrity_issue> apply_block(const add_indexed_block_op& op, const row_id_index& ids);
    // The issue apply_block would return for the block, without applying it.
    [[nodiscard]] std::optional<integrity_issue> check_block(const add_indexed_block_op& op,
                                                             const row_id_index& ids) const;
    // Builds one block per range, one after another, each through
    // read_and_build_block (which reads the column's values of the range's
    // rows and hands them to build_block), reporting
    // (i + 1) / ranges after range i. A range that gives nothing to index
    // ends the build there: the blocks after it would not continue the
    // covered rows, and the next build plans them again. Delivers the built
    // operations in range order without applying them; the caller applies
    // them once they are committed. A holder that cannot build
    // (rows_per_block 0) fails with morvenic::exception "Index building is
    // not available for <index name>"; a failed read or build fails the
    // whole build. The holder must be owned by a shared pointer.
    virtual async::promise<block_list> build_blocks(std::vector<block_range> ranges, progress_callback progress);
    // The block of one range from the column's values of its rows; null when
    // the rows give nothing to index. By default fails like build_blocks.
    virtual async::promise<std::unique_ptr<add_indexed_block_op>> build_block(const block_range& range,
                                                                              nd::array values);
    // The block of one range whose rows lie at container positions [first,
    // first + range.rows) of `column`: by default their values read (copied
    // out of the datafiles' mappings where the stored-row table covers them)
    // and handed to build_block. A holder that copies the rows into memory of
    // its own instead, and so holds them once, overrides it. Runs on the
    // build's thread; a failed read fails the promise.
    virtual async::promise<std::unique_ptr<add_indexed_block_op>>
    read_and_build_block(const block_range& range, const std::shared_ptr<morvenic::column_view>& column,
                         std::uint64_t first);

    // A holder of the same index over `column`, a query snapshot's copy of
    // this holder's column, answering from the blocks applied now and never
    // taking another; what the family keeps of loaded blocks and readers is
    // shared with this holder. Null by default: the copy then has no index.
    [[nodiscard]] virtual std::shared_ptr<index_holder>
    copy_for(const std::shared_ptr<morvenic::column_view>& column) const;

    // query_core::index_holder
    void clear() override;
    [[nodiscard]] bool can_order_by(const query_core::top_k_request& request) const override;
    [[nodiscard]] bool supports_text_search(const query_core::text_search_info& info) const override;
    [[nodiscard]] bool supports_inverted_search() const override;
    async::promise<icm::vector<query_core::query_result>>
    top_k(const query_core::top_k_request& request, const query_core::bound_values& values,
          std::shared_ptr<const icm::roaring> allowed_rows) override;
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::text_search_info& info) override;
    async::promise<icm::vector<icm::roaring>> run_query(const query_core::inverted_index_search_info& info) override;

protected:
    // Gives `copy` the blocks applied now.
    void copy_blocks_to(index_holder& copy) const;

private:
    // The caller holds blocks_mutex_.
    [[nodiscard]] std::uint64_t indexed_rows_locked(const row_id_index& ids) const;
    [[nodiscard]] std::optional<integrity_issue> check_block_locked(std::uint64_t first_row_id,
                                                                    const row_id_index& ids) const;

    std::weak_ptr<morvenic::column_view> column_;
    std::uint64_t cache_budget_;
    // Searches read the blocks on workers while the main queue applies or
    // clears them: every use takes the lock.
    mutable std::mutex blocks_mutex_;
    std::vector<indexed_block> blocks_;
};

// The number of leading rows of `ids` that `blocks` (in row order) cover;
// what index_holder::indexed_rows answers for the holder's own blocks.
[[nodiscard]] std::uint64_t covered_rows(const std::vector<indexed_block>& blocks, const row_id_index& ids);

// The first row id and the row count of a block: a range as it is written;
// a block id as offset 0 of that segment with the rows the container holds
// in it now (0 for a segment without a run).
[[nodiscard]] index_holder::block_range resolve_block_range(const add_indexed_block_op& op, const row_id_index& ids);

// The row ids at positions [first, first + count) (capped at the row count)
// as slices, one per stretch of consecutive offsets of one segment: the
// empty mapping, one slice, or a merged mapping of the slices in order.
[[nodiscard]] icm::index_mapping_t<std::uint64_t> row_ids_at_positions(const row_id_index& ids, std::uint64_t first,
                                                                       std::uint64_t count);

// The same rows as a set of row ids.
[[nodiscard]] row_id_set row_id_set_at_positions(const row_id_index& ids, std::uint64_t first, std::uint64_t count);

// Why a block's rows as the container holds them now are not the rows it
// was built for: "stale_index_data" when its first row is gone, when fewer
// rows than it holds follow it, or when its recorded last row is not the
// last of the rows from its first (a row between has gone). A record
// without its last row is refused as well when a row inside the run was
// deleted before it. None for a block id.
[[nodiscard]] std::optional<integrity_issue> block_span_refusal(const add_indexed_block_op& op,
                                                                const row_id_index& ids);

// The payload an applied block shares with its operation: the data of the
// known block kinds; a copy of the operation itself for any other kind.
[[nodiscard]] std::shared_ptr<const void> indexed_block_payload(const add_indexed_block_op& op);

// Why a block starting at `first_row_id` cannot follow a covered prefix of
// `expected_position` rows: "compacted_index_data" when its segment is gone,
// "discontinuous_index_data" when it starts later, "duplicate_index_data"
// when it starts inside the prefix; none when it continues the prefix.
[[nodiscard]] std::optional<integrity_issue> block_refusal(std::uint64_t first_row_id, std::uint64_t expected_position,
                                                           const row_id_index& ids);

// The issues of a refused block, as the integrity report shows them.
[[nodiscard]] integrity_issue compacted_index_issue(std::uint64_t first_row_id);
[[nodiscard]] integrity_issue duplicate_index_issue(std::uint64_t first_row_id);
[[nodiscard]] integrity_issue stale_index_issue(std::uint64_t first_row_id);
[[nodiscard]] integrity_issue discontinuous_index_issue(std::uint64_t expected_position, std::uint64_t actual_position);

// The ranges of rows the holder still has to index, in row order, for a
// container of `container_rows` rows of which the first `indexed_rows` are
// covered, under `mode`. The uncovered rows are split into blocks near the
// holder's rows_per_block; under Off, or Automatic with a holder that
// prefers full blocks, a split whose first or last block is more than an
// eighth away from rows_per_block becomes full blocks only, and the rest
// waits. `row_id_at` gives the row id at a row position.
std::vector<index_holder::block_range>
pending_block_ranges(const index_holder& holder, std::uint64_t indexed_rows, std::uint64_t container_rows,
                     indexing_mode mode, const std::function<std::uint64_t(std::uint64_t)>& row_id_at);

// Whether rows updated since their blocks were built leave a search more
// rows to read from the column than the blocks answer (more than half the
// rows and more than 50,000): a scan gives the same rows sooner then.
[[nodiscard]] bool updates_leave_a_long_tail(const index_holder& holder);

// The block sizes `rows` uncovered rows split into for blocks of about
// `rows_per_block` rows, before the full-block rule; empty for no rows or
// a block size of 0.
std::vector<std::uint64_t> split_rows_evenly(std::uint64_t rows, std::uint64_t rows_per_block);

// The answers of one search per query, joined in query order: what top_k
// hands back.
async::promise<icm::vector<query_core::query_result>>
join_query_results(std::vector<async::promise<query_core::query_result>> searches);

// What a build step yields for a block that produces no index operation: a
// promise already fulfilled with an empty pointer.
async::promise<std::unique_ptr<add_indexed_block_op>> no_indexed_block_op();

} // namespace morvenic::impl
