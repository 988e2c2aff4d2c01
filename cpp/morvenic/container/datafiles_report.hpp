#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "icm/vector.hpp"
#include "morvenic/column/column_datafiles.hpp"

namespace morvenic {

// Which stored datafiles hold one column's data. Plain record, copied by value.
struct column_datafiles_info {
    // A datafile of inserted rows and the row positions [offset_start,
    // offset_end) whose values it supplies.
    struct insert_datafile_info {
        std::string filename;
        std::uint64_t offset_start = 0;
        std::uint64_t offset_end = 0;
    };
    // An update datafile and the row positions, ascending, whose current
    // value it holds.
    struct update_datafile_info {
        std::string filename;
        icm::vector<std::uint64_t> offsets;
    };

    icm::vector<insert_datafile_info> insert_datafiles;
    icm::vector<update_datafile_info> update_datafiles;
};

// By column name, in byte order of the names.
using datafiles_report_map = std::map<std::string, column_datafiles_info>;

namespace impl {

// The datafiles of one segment by the offset of their first row, or null when
// the column holds none for the segment.
[[nodiscard]] const std::map<std::uint32_t, morvenic_core::datafile>*
find_segment_datafiles(const column_datafiles& data, std::uint32_t segment) noexcept;

// Where the current value of an updated row id lives, or null when no update
// datafile holds it.
[[nodiscard]] const row_location* find_update_entry(const column_datafiles& data, std::uint64_t row_id) noexcept;

} // namespace impl

} // namespace morvenic
