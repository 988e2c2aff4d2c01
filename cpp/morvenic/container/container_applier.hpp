#pragma once

#include <memory>
#include <string>

#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/row_id_index.hpp"
#include "morvenic_core/types/type.hpp"
#include "morvlog/operations/appliers.hpp"

namespace morvenic::impl {

// Applies the operations of a branch's log to one data container's state, as
// a rebuild replays them and as the container applies the ones it makes
// itself. Made for one application by `data_container_base::apply_locked`,
// whose caller holds the state lock for as long as the applier lives.
//
// The records of compactions, heavy remaps and markers, WAL folds and armed
// clean-ups change nothing here (the base's empty entries): the rebuild reads
// the heavy records before it applies anything.
class container_applier final : public default_operation_applier {
public:
    explicit container_applier(data_container_base& container) noexcept : container_(container) {}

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

private:
    // Adds a created column's object and implicit index holder.
    std::shared_ptr<column_view> add_column(std::uint32_t id, const std::string& name,
                                            const morvenic_core::type& column_type);
    // The revert filter: the ids whose segment the index knows.
    row_id_range_set filter_reverted(const row_id_range_set& ids);
    // Removes the per-row values of deleted rows from sequence columns.
    void drop_sequence_values(const row_id_range_set& ids);

    data_container_base& container_;
};

} // namespace morvenic::impl
