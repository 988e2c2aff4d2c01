#pragma once

#include <cstdint>

#include "morvenic_core/datafile/datafile.hpp"
#include "morvlog/operations/operation_bases.hpp"
#include "morvlog/operations/run_set.hpp"

namespace morvenic::impl {

// New values for existing rows of one column, held in one data file; a copy
// shares the data file handle.
class update_data_op final
    : public container_operation_base<update_data_op, &operation_applier::update_data, row_id_container_operation> {
public:
    static constexpr std::string_view type_name_text = "updateData";

    update_data_op() = default;
    update_data_op(row_id_set row_ids, morvenic_core::datafile file, std::uint32_t column_id)
        : rowIds(std::move(row_ids))
        , datafile(std::move(file))
        , columnId(column_id)
    {
    }

    static std::unique_ptr<morvlog::operation> from_json(const icm::const_simd_json& fields);

    using morvlog::operation::to_json;
    void to_json(icm::json& out) const override;
    [[nodiscard]] std::string describe() const override;
    void visit_datafiles(const datafile_visitor& visit) const override;
    // Every image is kept, 0 included; ids with one image count once.
    void remap_row_ids(const row_id_mapping& map) override;

    row_id_set rowIds;
    morvenic_core::datafile datafile;
    std::uint32_t columnId = 0;
};

} // namespace morvenic::impl
