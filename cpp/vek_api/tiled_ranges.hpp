#pragma once

#include <cstdint>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "nd/values/array.hpp"
#include "storage/dispatch/records.hpp"
#include "vek/tensor_reader.hpp"

namespace vek_api::impl {

// Whether one of the rows [first, end) is a tiled sample.
bool has_tiled_row(const vek::tensor_reader& tensor, std::int64_t first, std::int64_t end) noexcept;

// The rows [first, end) read one by one through the column's single-row
// read (which joins a tiled row's tiles), as one dynamic array of them.
async::promise<nd::array> request_each_row(heimdall::column_view& column, std::int64_t first, std::int64_t end,
                                           storage::fetch_options options);

} // namespace vek_api::impl
