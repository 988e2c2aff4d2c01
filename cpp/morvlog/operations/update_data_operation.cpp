#include "morvlog/operations/update_data_operation.hpp"

#include <fmt/format.h>

#include "morvlog/operations/appliers.hpp"
#include "morvlog/operations/field_reading.hpp"
#include "morvlog/operations/sequence_summary.hpp"

namespace morvenic::impl {

namespace read = field_reading;

namespace {

// Older records hold the data file's fields beside "r" and "c". The
// descriptor reader prefers short keys, and "c" is also the short key of the
// checksum, so the data file is read from the members that are not the
// operation's own.
morvenic_core::datafile flat_datafile(const icm::const_simd_json& fields)
{
    auto descriptor = icm::json::object();
    for (const auto& [key, value] : fields.members()) {
        if (key != "r" && key != "rowIds" && key != "c" && key != "columnId" && key != "si") {
            descriptor.set(key, icm::json::parse(value.dump()));
        }
    }
    return morvenic_core::datafile_from_json(icm::parse_json(descriptor.dump()));
}

} // namespace

std::unique_ptr<morvlog::operation> update_data_op::from_json(const icm::const_simd_json& fields)
{
    auto op = std::make_unique<update_data_op>();
    op->rowIds = row_id_set::from_json(read::pair(fields, "rowIds", "r"));
    op->columnId = read::unsigned32(read::pair(fields, "columnId", "c"));
    op->datafile = fields.contains("format") ? flat_datafile(fields)
                                             : morvenic_core::datafile_from_json(read::pair(fields, "datafile", "f"));
    return op;
}

void update_data_op::to_json(icm::json& out) const
{
    auto fields = icm::json::object();
    fields.set("f", morvenic_core::datafile_to_json(datafile));
    fields.set("r", rowIds.to_json());
    fields.set("c", icm::json(columnId));
    if (datafile && datafile->sequence) {
        fields.set("si", sequence_runs_to_json(datafile->sequence->sequences));
    }
    out.set(type_name_text, std::move(fields));
}

std::string update_data_op::describe() const
{
    return fmt::format("Updated {} rows in column {}", rowIds.size(), columnId);
}

void update_data_op::visit_datafiles(const datafile_visitor& visit) const
{
    visit(datafile);
}

void update_data_op::remap_row_ids(const row_id_mapping& map)
{
    row_id_set remapped;
    for (const auto& [first, length] : rowIds.runs()) {
        for (std::uint64_t i = 0; i < length; ++i) {
            remapped.insert(map(first + i));
        }
    }
    rowIds = std::move(remapped);
}

} // namespace morvenic::impl
