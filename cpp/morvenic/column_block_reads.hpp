#pragma once

#include <cstdint>
#include <memory>

#include "async/promise.hpp"
#include "icm/range_map.hpp"
#include "morvenic/column_datafiles.hpp"
#include "morvenic/column_values.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/array.hpp"

namespace nd {
class array_allocator;
}

namespace storage {
class reader;
}

// Reads of stored rows: single rows and runs of rows of datafiles through
// the container's reader cache, and the laying of rewritten rows over the
// rows of a block.
namespace morvenic::impl {

class data_container_base;

// What a stored read needs, shared by its continuations: the container
// (reader cache and conversion context), the storage reader and the type.
struct stored_read_context {
    std::shared_ptr<data_container_base> owner;
    std::shared_ptr<storage::reader> storage_reader;
    morvenic_core::type column_type;
    bool convert_on_read = false;
};

// Row `row` of a datafile: its value (decoded when the column converts on
// read), shape or stored bytes.
async::promise<nd::array> read_datafile_row(const stored_read_context& context, const morvenic_core::datafile& file,
                                            std::uint32_t row, read_kind kind);
// Item `item` of row `row` of a sequence datafile, decoded when the column
// converts on read.
async::promise<nd::array> read_datafile_item(const stored_read_context& context,
                                             const morvenic_core::datafile& file, std::uint32_t row,
                                             std::int32_t item);
// Rows [first, end) of a datafile.
async::promise<nd::array> read_datafile_rows(const stored_read_context& context,
                                             const morvenic_core::datafile& file, std::uint32_t first,
                                             std::uint32_t end, read_kind kind);

// Local rows [first, end) of a block from its datafiles, one element per
// row: rows no datafile covers (not registered, or stored without samples)
// read as the type's empty value.
async::promise<nd::array> read_block_rows(const stored_read_context& context, const block_datafiles& block,
                                          std::uint32_t first, std::uint32_t end, read_kind kind,
                                          const std::shared_ptr<nd::array_allocator>& allocator);

// New values of local rows, by local row.
using overlay_map = icm::range_map<std::uint32_t, nd::array>;

// The overlay of the rewritten rows of local rows [first, end) of a block,
// one range read per update datafile; empty when none is rewritten.
async::promise<overlay_map> read_rewritten_rows(const stored_read_context& context, const rewritten_rows& rewritten,
                                                std::uint32_t block, std::uint32_t first, std::uint32_t end,
                                                read_kind kind);

// The base rows of local rows [first, first + rows) with the overlay laid
// over them: `rows` elements, base rows that are missing read as `empty`.
nd::array apply_overlay(const nd::array& base, const overlay_map& overlay, std::uint32_t first, std::uint32_t rows,
                        const nd::array& empty);

} // namespace morvenic::impl
