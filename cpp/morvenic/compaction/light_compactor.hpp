#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "morvlog/commit/commit.hpp"
#include "morvlog/commit/transaction.hpp"
#include "morvlog/log/morvlog.hpp"
#include "morvlog/operations/appliers.hpp"
#include "morvlog/operations/operation_bases.hpp"
#include "morvlog/operations/run_set.hpp"
#include "morvlog/snapshot/snapshot.hpp"
#include "nd/files/header_info.hpp"
#include "nd/values/array.hpp"
#include "storage/dispatch/records.hpp"

// The light compaction of a branch: a run of its commits rewritten as one
// transaction. The blocks the run added keep their column, id and row count;
// their data moves into one packed file per column, and updates that fall
// inside them are folded into re-encoded blocks.
namespace morvenic::impl {

// The commit ids a light compaction covers, both ends included.
struct compaction_window {
    std::uint32_t first = 0;
    std::uint32_t last = 0;

    [[nodiscard]] bool contains(std::uint32_t id) const noexcept { return first <= id && id <= last; }
};

// The window of a run: from its first commit (the first id a range file
// covers, when the first commit is one) to its last commit. Empty for fewer
// than two commits or a commit without a file.
std::optional<compaction_window> window_of(std::span<const std::shared_ptr<morvlog::commit>> commits);

// One block the run added, as its add-block operation carried it; the
// datafile handles are shared with the operation.
struct block_entry {
    std::uint32_t columnId = 0;
    std::uint32_t blockId = 0;
    std::uint64_t row_count = 0;
    std::vector<morvenic_core::datafile> datafiles;
};

// One row update folded into a block: its row ids and the datafile that
// holds one new value per row id, in ascending row-id order.
struct update_entry {
    row_id_set row_ids;
    morvenic_core::datafile datafile;
};

// A block written anew with its updated rows: the encoded bytes and what
// the encoding says about them.
struct reencoded_block {
    base::read_buffer bytes;
    nd::header_info info;
};

// A range of a packed file: offset and size.
using packed_piece = std::pair<std::uint64_t, std::uint64_t>;

// The packed file of one column and, per block of the column in visit
// order, where its data now lies.
struct packed_file {
    storage::resource_meta meta;
    std::vector<std::vector<packed_piece>> pieces;
};

// Sorts the operations of a run into the parts of the compacted commit.
// Made, filled and read by one compaction; its steps run one after another,
// each owning the compactor through a shared reference.
class compactor final : public default_operation_applier {
public:
    compactor(std::shared_ptr<morvlog::morvlog> log, std::shared_ptr<morvlog::snapshot> snapshot,
              compaction_window window);

    // Visits, in snapshot order, every operation of the branch's own commits
    // whose id lies in the window. A window holding a heavy compaction is
    // not compacted: the visit then answers false and keeps nothing.
    bool visit_window();

    // Each entry keeps its operation before the packed blocks (head) or
    // after them (tail), or takes it into the blocks; the records of earlier
    // compactions and of WAL folds are left out (the base's empty entries).
    void add_block(add_block_op& op) override;
    void add_clustered_block(add_clustered_block_op& op) override;
    void add_inverted_block(add_inverted_block_op& op) override;
    void add_matrix_block(add_matrix_block_op& op) override;
    void add_json_block(add_json_block_op& op) override;
    void create_column(create_column_op& op) override;
    void rename_column(rename_column_op& op) override;
    void drop_column(drop_column_op& op) override;
    void create_index(create_index_op& op) override;
    void drop_index(drop_index_op& op) override;
    void delete_rows(delete_rows_op& op) override;
    void resize_embedding(resize_embedding_op& op) override;
    void convert_to_embedding(convert_to_embedding_op& op) override;
    void update_data(update_data_op& op) override;
    void set_creds_key(set_creds_key_op& op) override;
    void set_column_metadata(set_column_metadata_op& op) override;
    void set_column_metadata_v2(set_column_metadata_op_v2& op) override;
    void heavy_marker(heavy_marker_op& op) override;
    void heavy_remap(heavy_remap_op& op) override;
    void gc_armed(gc_armed_op& op) override;

    // Re-encodes every block that folded updates touch; fulfilled at once
    // when none do.
    async::promise<void> plan_block_rewrites(std::shared_ptr<compactor> self);
    // Writes the data of each column's blocks into one packed file.
    async::promise<void> pack_blocks(std::shared_ptr<compactor> self);
    // The compacted transaction: head operations, one add-block operation
    // per block pointing into the packed files, tail operations. Empties the
    // head and tail operations. The blocks keep their visit order: the first
    // block that names a segment places its rows, so grouping them by column
    // would reorder the rows whenever column ids do not follow the commits.
    std::shared_ptr<morvlog::transaction> assemble();

    // The blocks the run added, by column, in visit order.
    [[nodiscard]] const std::map<std::uint32_t, std::vector<block_entry>>& blocks() const noexcept { return blocks_; }

private:
    // Copies of the operation being visited.
    void keep_in(std::vector<morvlog::operation_ptr>& ops);
    // Whether every block the update touches was added in the run, with
    // datafiles of the second chunk layout only.
    [[nodiscard]] bool can_fold(const update_data_op& op, const std::vector<std::uint32_t>& touched) const;
    [[nodiscard]] const block_entry* find_block(std::uint32_t column, std::uint32_t block) const;
    using block_key = std::pair<std::uint32_t, std::uint32_t>;
    async::promise<std::pair<block_key, reencoded_block>> rewrite_block(std::uint32_t column, const block_entry& block,
                                                                        const std::vector<update_entry>& updates);

    std::shared_ptr<morvlog::morvlog> log_;
    std::shared_ptr<morvlog::snapshot> snapshot_;
    compaction_window window_;
    std::map<std::uint32_t, std::vector<block_entry>> blocks_;
    // Every block as (column id, index in its group), in visit order.
    std::vector<std::pair<std::uint32_t, std::size_t>> visit_order_;
    std::vector<morvlog::operation_ptr> head_ops_;
    std::vector<morvlog::operation_ptr> tail_ops_;
    std::map<std::uint32_t, packed_file> packed_files_;
    std::map<std::uint32_t, std::map<std::uint32_t, std::vector<update_entry>>> block_updates_;
    std::map<block_key, reencoded_block> rewritten_blocks_;
    // The operation whose applier entry runs; set by visit_window.
    const data_container_operation* visiting_ = nullptr;
    bool saw_heavy_compaction_ = false;
    // The columns some commit of the snapshot creates an index on.
    std::set<std::uint32_t> indexed_columns_;
};

// The path of a new packed file of the column: its storage prefix and a
// random name without extension.
std::string packed_file_path(std::uint32_t column_id);

} // namespace morvenic::impl
