#include "morvenic/compaction/tail_block_ids.hpp"

#include "morvlog/operations/appliers.hpp"
#include "morvlog/operations/operation_bases.hpp"
#include "morvlog/operations/row_block_operations.hpp"

namespace morvenic::impl {

namespace {

// Records the block id of every add-block operation it visits into a set
// the caller owns; every other operation is ignored.
class tail_block_ids_collector final : public operation_applier {
public:
    explicit tail_block_ids_collector(std::set<std::uint32_t>* block_ids) noexcept : block_ids_(block_ids) {}

    void add_block(add_block_op& op) override { block_ids_->insert(op.blockId); }
    void add_clustered_block(add_clustered_block_op&) override {}
    void add_inverted_block(add_inverted_block_op&) override {}
    void add_matrix_block(add_matrix_block_op&) override {}
    void add_json_block(add_json_block_op&) override {}
    void create_column(create_column_op&) override {}
    void rename_column(rename_column_op&) override {}
    void drop_column(drop_column_op&) override {}
    void create_index(create_index_op&) override {}
    void drop_index(drop_index_op&) override {}
    void delete_rows(delete_rows_op&) override {}
    void resize_embedding(resize_embedding_op&) override {}
    void convert_to_embedding(convert_to_embedding_op&) override {}
    void update_data(update_data_op&) override {}
    void set_creds_key(set_creds_key_op&) override {}
    void set_column_metadata(set_column_metadata_op&) override {}
    void set_column_metadata_v2(set_column_metadata_op_v2&) override {}
    void add_compaction(add_compaction_op&) override {}
    void heavy_marker(heavy_marker_op&) override {}
    void heavy_remap(heavy_remap_op&) override {}
    void fold_wal(fold_wal_op&) override {}
    void gc_armed(gc_armed_op&) override {}

private:
    std::set<std::uint32_t>* block_ids_;
};

} // namespace

std::set<std::uint32_t> collect_tail_block_ids(std::span<const std::shared_ptr<const morvlog::commit>> commits)
{
    std::set<std::uint32_t> block_ids;
    tail_block_ids_collector collector(&block_ids);
    for (const auto& c : commits) {
        if (!c) {
            continue;
        }
        for (const auto& op : c->operations) {
            if (auto* applied = dynamic_cast<data_container_operation*>(op.get())) {
                applied->apply(collector);
            }
        }
    }
    return block_ids;
}

} // namespace morvenic::impl
