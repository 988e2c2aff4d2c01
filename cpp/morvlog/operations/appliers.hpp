/*
 * Declares the two visitor interfaces through which operations are handed to the code that acts on
 * them. Data-container operations arrive as mutable references with nothing else, while
 * dataset-level operations arrive as const references together with a commit. An operation picks
 * the entry for its own class, as set_metadata_op_v2::apply does when it calls set_metadata_v2
 * with itself and the commit. The entries are pure virtual, so a new one needs a body in each
 * concrete visitor before the program compiles.
 */
#pragma once

namespace morvlog {
// Forward declarations are enough because commits and operations appear here only as references.
// The operation headers can then name the visitors' entries without an include cycle.
struct commit;
}

namespace morvenic::impl {

class add_block_op;
class add_clustered_block_op;
class add_inverted_block_op;
class add_matrix_block_op;
class add_json_block_op;
class create_column_op;
class rename_column_op;
class drop_column_op;
class create_index_op;
class drop_index_op;
class delete_rows_op;
class resize_embedding_op;
class convert_to_embedding_op;
class update_data_op;
class set_creds_key_op;
class set_column_metadata_op;
class set_column_metadata_op_v2;
class add_compaction_op;
class heavy_marker_op;
class heavy_remap_op;
class fold_wal_op;
class gc_armed_op;

class set_id_op;
class set_name_op;
class set_description_op;
class set_created_time_op;
class set_min_reader_op;
class set_min_writer_op;
class create_branch_op;
class rename_branch_op;
class delete_branch_op;
class merge_branch_op;
class create_tag_op;
class rename_tag_op;
class delete_tag_op;
class link_tag_op;
class set_metadata_op;
class set_metadata_op_v2;

// Visitor over the data-container operations; an entry with nothing to do is
// an empty function.
class operation_applier {
public:
    // Virtual so that deleting a visitor through this base also runs the derived destructor. The
    // definition sits in appliers.cpp, which has to be linked in.
    virtual ~operation_applier();
    virtual void add_block(add_block_op& op) = 0;
    virtual void add_clustered_block(add_clustered_block_op& op) = 0;
    virtual void add_inverted_block(add_inverted_block_op& op) = 0;
    virtual void add_matrix_block(add_matrix_block_op& op) = 0;
    virtual void add_json_block(add_json_block_op& op) = 0;
    virtual void create_column(create_column_op& op) = 0;
    virtual void rename_column(rename_column_op& op) = 0;
    virtual void drop_column(drop_column_op& op) = 0;
    virtual void create_index(create_index_op& op) = 0;
    virtual void drop_index(drop_index_op& op) = 0;
    virtual void delete_rows(delete_rows_op& op) = 0;
    virtual void resize_embedding(resize_embedding_op& op) = 0;
    virtual void convert_to_embedding(convert_to_embedding_op& op) = 0;
    virtual void update_data(update_data_op& op) = 0;
    virtual void set_creds_key(set_creds_key_op& op) = 0;
    // The two column metadata entries stand for two record forms that hold the same fields in
    // memory, so a visitor that cares about column metadata has to handle both.
    virtual void set_column_metadata(set_column_metadata_op& op) = 0;
    virtual void set_column_metadata_v2(set_column_metadata_op_v2& op) = 0;
    virtual void add_compaction(add_compaction_op& op) = 0;
    virtual void heavy_marker(heavy_marker_op& op) = 0;
    virtual void heavy_remap(heavy_remap_op& op) = 0;
    virtual void fold_wal(fold_wal_op& op) = 0;
    virtual void gc_armed(gc_armed_op& op) = 0;
};

// An applier whose every entry does nothing: a visitor that acts on a few
// kinds of operation overrides those and passes over the rest.
class default_operation_applier : public operation_applier {
public:
    // The parameters are unnamed because nothing reads them. An entry added to operation_applier
    // needs an empty override here too, or this class turns abstract, and so does each visitor
    // that relied on it to fill the gap.
    void add_block(add_block_op&) override {}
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
};

// Visitor over the dataset-level operations, each with the commit that
// recorded it.
class meta_operation_applier {
public:
    virtual ~meta_operation_applier();
    // The const references let an entry read the operation and its commit but not change them
    // through these arguments. A class deriving directly from this interface must define each
    // entry before it can be instantiated, even those it has no use for.
    virtual void set_id(const set_id_op& op, const morvlog::commit& c) = 0;
    virtual void set_name(const set_name_op& op, const morvlog::commit& c) = 0;
    virtual void set_description(const set_description_op& op, const morvlog::commit& c) = 0;
    virtual void set_created_time(const set_created_time_op& op, const morvlog::commit& c) = 0;
    virtual void set_min_reader(const set_min_reader_op& op, const morvlog::commit& c) = 0;
    virtual void set_min_writer(const set_min_writer_op& op, const morvlog::commit& c) = 0;
    virtual void create_branch(const create_branch_op& op, const morvlog::commit& c) = 0;
    virtual void rename_branch(const rename_branch_op& op, const morvlog::commit& c) = 0;
    virtual void delete_branch(const delete_branch_op& op, const morvlog::commit& c) = 0;
    virtual void merge_branch(const merge_branch_op& op, const morvlog::commit& c) = 0;
    virtual void create_tag(const create_tag_op& op, const morvlog::commit& c) = 0;
    virtual void rename_tag(const rename_tag_op& op, const morvlog::commit& c) = 0;
    virtual void delete_tag(const delete_tag_op& op, const morvlog::commit& c) = 0;
    virtual void link_tag(const link_tag_op& op, const morvlog::commit& c) = 0;
    // Dataset metadata also comes in two record forms, and each has an entry of its own.
    virtual void set_metadata(const set_metadata_op& op, const morvlog::commit& c) = 0;
    virtual void set_metadata_v2(const set_metadata_op_v2& op, const morvlog::commit& c) = 0;
};

} // namespace morvenic::impl
