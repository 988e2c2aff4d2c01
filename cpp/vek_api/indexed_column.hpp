#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"
#include "storage/dispatch/reader.hpp"
#include "vek/tensor_meta.hpp"

namespace vek_api::impl {

// What the index state of a former-format column needs of that column.
struct indexed_column {
    // The dataset's storage, keys relative to its root, and the provider's
    // URL, which chooses the cache directory (none for a local dataset).
    std::shared_ptr<storage::reader> storage;
    std::string storage_url;
    // The tensor's directory in the dataset; ends in '/'.
    std::string tensor_prefix;
    std::string tensor_key;
    // The checked-out commit.
    std::string commit_id;
    std::vector<vek::vdb_index_meta> vdb_indexes;
    nd::dtype dtype = nd::dtype::float32;
    std::vector<std::uint32_t> min_shape;
    std::vector<std::uint32_t> max_shape;
    // The column's current row count.
    std::function<std::int64_t()> length;
    // Rows [first, end) as one array, first dimension the row.
    std::function<async::promise<nd::array>(std::int64_t first, std::int64_t end)> read_range;
};

} // namespace vek_api::impl
