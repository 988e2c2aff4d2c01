/*
 * Implements the operations that append a block of data files, delete rows and record a
 * compaction, each with its JSON form and description. An appended block has two writers, the JSON
 * tree of to_json and the direct text of append_record, which must be changed together. Its row
 * count is left out of the record and summed again from the files whenever a block is constructed
 * from files or decoded. Deleted row ids can be renumbered after rows have moved.
 */
#include "morvlog/operations/row_block_operations.hpp"

#include <fmt/format.h>

#include "icm/json_wrapper/json_append.hpp"
#include "morvenic_core/datafile/datafile_list_json.hpp"
#include "morvlog/operations/appliers.hpp"
#include "morvlog/operations/field_reading.hpp"
#include "morvlog/operations/sequence_summary.hpp"

namespace morvenic::impl {

namespace read = field_reading;

namespace {

// Dereferences each handle, so none of them may be null.
std::uint64_t rows_of(const std::vector<morvenic_core::datafile>& files)
{
    std::uint64_t rows = 0;
    for (const auto& file : files) {
        rows += static_cast<std::uint64_t>(file->size);
    }
    return rows;
}

} // namespace

// row_count is summed from the member, not from `files`, which has been moved from by then. This
// works because datafiles is declared before row_count and members initialise in declaration
// order.
add_block_op::add_block_op(std::vector<morvenic_core::datafile> files, std::uint32_t column_id, std::uint32_t block_id)
    : datafiles(std::move(files))
    , row_count(rows_of(datafiles))
    , columnId(column_id)
    , blockId(block_id)
{
}

std::unique_ptr<morvlog::operation> add_block_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<add_block_op>();
    // Two layouts are accepted: the combined list under "d", which to_json writes, and a list of
    // separate file descriptors.
    if (fields.contains("d")) {
        op->datafiles = morvenic_core::datafiles_from_json(fields["d"]);
    } else {
        for (const auto& descriptor : read::array_elements(read::pair(fields, "files", "f"))) {
            op->datafiles.push_back(morvenic_core::datafile_from_json(descriptor));
        }
    }
    op->columnId = read::unsigned32(read::pair(fields, "columnId", "c"));
    op->blockId = read::unsigned32(read::pair(fields, "blockId", "b"));
    // Has to follow the filling of datafiles, or the count would stay 0.
    op->row_count = rows_of(op->datafiles);
    return op;
}

void add_block_op::to_json(icm::json& out) const
{
    auto fields = icm::json::object();
    fields.set("d", datafiles.empty() ? icm::json::array() : morvenic_core::datafiles_to_json(datafiles));
    fields.set("c", icm::json(columnId));
    fields.set("b", icm::json(blockId));
    // Derived from the files and written only when a summary exists; from_json does not read it
    // back.
    if (const auto summary = sequence_summary(datafiles)) {
        fields.set("si", sequence_runs_to_json(*summary));
    }
    out.set(type_name_text, std::move(fields));
}

// Keys must come in the order to_json sets them: d, c, b, then the optional si. Without files or a
// summary, column 3 and block 7 give {"addBlock":{"d":[],"c":3,"b":7}}.
void add_block_op::append_record(std::string& out) const
{
    out += '{';
    icm::append_json_key(out, type_name_text);
    out += '{';
    icm::append_json_key(out, "d");
    if (datafiles.empty()) {
        out += "[]";
    } else {
        morvenic_core::append_datafiles_json(out, datafiles);
    }
    out += ',';
    icm::append_json_key(out, "c");
    icm::append_json_number(out, columnId);
    out += ',';
    icm::append_json_key(out, "b");
    icm::append_json_number(out, blockId);
    if (const auto summary = sequence_summary(datafiles)) {
        out += ',';
        icm::append_json_key(out, "si");
        icm::append_json(out, sequence_runs_to_json(*summary));
    }
    out += "}}";
}

std::unique_ptr<morvlog::operation> add_block_op::read_back() const
{
    auto files = morvenic_core::datafiles_read_back(datafiles);
    // Null tells the caller that the files have no read-back form; otherwise the constructor sums
    // the rows of the new handles afresh.
    if (!files) {
        return nullptr;
    }
    return std::make_unique<add_block_op>(std::move(*files), columnId, blockId);
}

std::string add_block_op::describe() const
{
    return fmt::format("Appended {} rows to column {}", row_count, columnId);
}

void add_block_op::visit_datafiles(const datafile_visitor& visit) const
{
    for (const auto& file : datafiles) {
        visit(file);
    }
}

std::unique_ptr<morvlog::operation> delete_rows_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<delete_rows_op>();
    op->rowIds = row_id_set::from_json(read::required(fields, "rowIds"));
    return op;
}

void delete_rows_op::to_json(icm::json& out) const
{
    out.set(type_name_text, icm::json::object({{"rowIds", rowIds.to_json()}}));
}

std::string delete_rows_op::describe() const
{
    return fmt::format("Deleted {} rows", static_cast<std::int64_t>(rowIds.size()));
}

// Maps row by row, since neighbours in a run may land apart or vanish. A run of 3 from 5 with 5 ->
// 20, 6 -> 0 and 7 -> 21 leaves {20, 21}.
void delete_rows_op::remap_row_ids(const row_id_mapping& map)
{
    // Collected in a separate set so that a new id is not mapped a second time and the runs being
    // walked stay unchanged.
    row_id_set remapped;
    for (const auto& [first, length] : rowIds.runs()) {
        for (std::uint64_t i = 0; i < length; ++i) {
            if (const auto image = map(first + i); image != 0) {
                remapped.insert(image);
            }
        }
    }
    rowIds = std::move(remapped);
}

std::unique_ptr<morvlog::operation> add_compaction_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<add_compaction_op>();
    // Blocks keep their record order, and each carries its own offset set.
    for (const auto& element : read::array_elements(read::pair(fields, "blocks", "b"))) {
        compacted_block block;
        block.blockId = read::unsigned32(read::pair(element, "blockId", "i"));
        block.offsets = row_offset_set::from_json(read::pair(element, "offsets", "o"));
        op->blocks.push_back(std::move(block));
    }
    return op;
}

void add_compaction_op::to_json(icm::json& out) const
{
    auto list = icm::json::array();
    for (const auto& block : blocks) {
        list.push_back(icm::json::object({{"i", icm::json(block.blockId)}, {"o", block.offsets.to_json()}}));
    }
    out.set(type_name_text, icm::json::object({{"b", std::move(list)}}));
}

std::string add_compaction_op::describe() const
{
    return fmt::format("Compacted {} blocks", blocks.size());
}

} // namespace morvenic::impl
