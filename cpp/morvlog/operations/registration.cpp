/*
 * Builds the table that leads from a record's type name to the from_json that decodes it, and
 * installs it for the process. make_operation_registry returns a fresh, independent registry on
 * each call, while register_operations does the one-time installation.
 */
#include "morvlog/operations/registration.hpp"

#include <mutex>

#include "morvlog/operations/column_operations.hpp"
#include "morvlog/operations/dataset_operations.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "morvlog/operations/maintenance_operations.hpp"
#include "morvlog/operations/row_block_operations.hpp"
#include "morvlog/operations/update_data_operation.hpp"

namespace morvenic::impl {

namespace {

// Takes the key from the same constant that the class's to_json writes, so the written and the
// looked-up name cannot drift apart.
template <typename Op>
void enter(morvlog::operation_registry& registry)
{
    registry.add(std::string(Op::type_name_text), &Op::from_json);
}

} // namespace

std::shared_ptr<morvlog::operation_registry> make_operation_registry()
{
    auto registry = std::make_shared<morvlog::operation_registry>();
    auto& r = *registry;
    // A new operation class needs its own line here to be decodable through this registry.
    // Superseded classes stay entered beside their v2 forms, because existing logs can still hold
    // their records.
    enter<set_min_reader_op>(r);
    enter<set_min_writer_op>(r);
    enter<set_id_op>(r);
    enter<set_name_op>(r);
    enter<set_description_op>(r);
    enter<set_created_time_op>(r);
    enter<set_metadata_op>(r);
    enter<set_metadata_op_v2>(r);
    enter<create_branch_op>(r);
    enter<rename_branch_op>(r);
    enter<delete_branch_op>(r);
    enter<merge_branch_op>(r);
    enter<create_tag_op>(r);
    enter<rename_tag_op>(r);
    enter<delete_tag_op>(r);
    enter<link_tag_op>(r);
    enter<create_column_op>(r);
    enter<rename_column_op>(r);
    enter<drop_column_op>(r);
    enter<set_column_metadata_op>(r);
    enter<set_column_metadata_op_v2>(r);
    enter<delete_rows_op>(r);
    enter<add_block_op>(r);
    enter<add_compaction_op>(r);
    enter<update_data_op>(r);
    enter<add_clustered_block_op>(r);
    enter<add_inverted_block_op>(r);
    enter<add_json_block_op>(r);
    enter<add_matrix_block_op>(r);
    enter<set_creds_key_op>(r);
    enter<resize_embedding_op>(r);
    enter<convert_to_embedding_op>(r);
    enter<create_index_op>(r);
    enter<drop_index_op>(r);
    enter<heavy_marker_op>(r);
    enter<heavy_remap_op>(r);
    enter<fold_wal_op>(r);
    enter<gc_armed_op>(r);
    return registry;
}

void register_operations()
{
    // Threads that arrive during the first call wait until the registry is installed. If building
    // it throws, the flag stays unset and the next call tries again.
    static std::once_flag once;
    std::call_once(once, [] { morvlog::set_operation_registry(make_operation_registry()); });
}

} // namespace morvenic::impl
