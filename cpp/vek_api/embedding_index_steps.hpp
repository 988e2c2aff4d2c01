#pragma once

// The pure steps of the embedding index loads and their maintenance: no
// state, no I/O, so each can be shown by itself.

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "async/continuation_target.hpp"
#include "base/read_buffer.hpp"
#include "nd/values/array.hpp"
#include "vdb_v3/index/hnsw_index.hpp"
#include "vdb_v3/partitioned_hnsw.hpp"
#include "vek/tensor_meta.hpp"

namespace vek_api::impl {

// What a load or maintenance step does to the rows it is given.
enum class index_operation : std::int32_t { add = 0, update = 1, remove = 2, none = 3 };

// The general background queue, or where the input completes while there is
// none.
async::continuation_target background_target();

// Parses a JSON text; throws boost::system::system_error when it is not one
// complete JSON value.
boost::json::value parse_json_text(std::string_view text);

// The downloaded partitions: the i-th bytes belong to the i-th record.
struct partitioned_download {
    std::vector<base::read_buffer> stored;
    std::vector<vdb_v3::impl::partition_metadata> partitions;
};
partitioned_download partitioned_inputs_of(std::vector<base::read_buffer> stored,
                                           std::vector<vdb_v3::impl::partition_metadata> partitions);

vdb_v3::hnsw_index_parameters hnsw_parameters_of(const vek::vdb_index_meta& d) noexcept;

// Rows [start, end) of `vectors` as a view; rows of a mapped array keep the
// mapping as their owner (nd::require_file_unchanged finds it). Throws
// nd::invalid_operation "Negative slice is not supported." for a negative
// bound.
nd::array rows_slice(const nd::array& vectors, std::int64_t start, std::int64_t end);

// What a partitioned index is rebuilt from after a row change: the vector
// slices and the rows of each partition to change, graphs of existing
// partitions first in list order, then new partitions.
struct partition_update_plan {
    std::vector<nd::array> slices;
    std::vector<vdb_v3::partition_rows> entries;
};

// `vectors` is the whole column after the change. Update: every partition
// holding listed rows. Add: rows right after the last partition fill it up
// to the first partition's size; rows beyond make new partitions "part_<n>"
// of at most that size. Throws std::invalid_argument "Unsupported
// IndexOperation type." for any other operation (a removal rebuilds the
// graphs it changes instead).
partition_update_plan plan_partition_update(const nd::array& vectors,
                                            const std::vector<vdb_v3::impl::partition_metadata>& partitions,
                                            const std::vector<std::int64_t>& rows, index_operation op);

} // namespace vek_api::impl
