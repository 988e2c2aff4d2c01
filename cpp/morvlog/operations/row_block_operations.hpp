#pragma once

#include <cstdint>
#include <vector>

#include "morvenic_core/datafile/datafile.hpp"
#include "morvlog/operations/operation_bases.hpp"
#include "morvlog/operations/run_set.hpp"

namespace morvenic::impl {

// The data files of one new block of a column, in row order; a copy shares
// their handles.
class add_block_op final : public container_operation_base<add_block_op, &operation_applier::add_block> {
public:
    static constexpr std::string_view type_name_text = "addBlock";

    add_block_op() = default;
    add_block_op(std::vector<morvenic_core::datafile> files, std::uint32_t column_id, std::uint32_t block_id);

    static std::unique_ptr<morvlog::operation> from_json(const icm::const_simd_json& fields);

    using morvlog::operation::to_json;
    void to_json(icm::json& out) const override;
    // The bytes of `to_json`'s record, written without its tree: every
    // commit that appends rows writes one per column.
    void append_record(std::string& out) const override;
    // Its datafiles as a commit holds them once read back.
    [[nodiscard]] std::unique_ptr<morvlog::operation> read_back() const override;
    [[nodiscard]] std::string describe() const override;
    void visit_datafiles(const datafile_visitor& visit) const override;

    std::vector<morvenic_core::datafile> datafiles;
    // The sum of the data files' rows; computed, never stored.
    std::uint64_t row_count = 0;
    std::uint32_t columnId = 0;
    std::uint32_t blockId = 0;
};

class delete_rows_op final
    : public container_operation_base<delete_rows_op, &operation_applier::delete_rows, row_id_container_operation> {
public:
    static constexpr std::string_view type_name_text = "deleteRows";

    delete_rows_op() = default;
    explicit delete_rows_op(row_id_set row_ids) : rowIds(std::move(row_ids)) {}

    static std::unique_ptr<morvlog::operation> from_json(const icm::const_simd_json& fields);

    using morvlog::operation::to_json;
    void to_json(icm::json& out) const override;
    [[nodiscard]] std::string describe() const override;
    // Rows that map to 0 no longer exist and leave the set.
    void remap_row_ids(const row_id_mapping& map) override;

    row_id_set rowIds;
};

// Row offsets of one compacted block.
struct compacted_block {
    std::uint32_t blockId = 0;
    row_offset_set offsets;

    friend bool operator==(const compacted_block&, const compacted_block&) = default;
};

// Read from existing logs and passed on; nothing makes new ones.
class add_compaction_op final : public container_operation_base<add_compaction_op, &operation_applier::add_compaction> {
public:
    static constexpr std::string_view type_name_text = "addCompaction";

    static std::unique_ptr<morvlog::operation> from_json(const icm::const_simd_json& fields);

    using morvlog::operation::to_json;
    void to_json(icm::json& out) const override;
    [[nodiscard]] std::string describe() const override;

    std::vector<compacted_block> blocks;
};

} // namespace morvenic::impl
