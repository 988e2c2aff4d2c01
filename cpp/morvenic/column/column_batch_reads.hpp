#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "heimdall/dataset_view.hpp"

namespace nd {
class array_allocator;
}

namespace morvenic::impl {

class data_container_base;

// Rows [begin, end) of every column of the container in schema order, as
// `heimdall::dataset_view::request_column_rows` gives them: the columns,
// their names and the reads of every column's pieces are all taken in one
// hold of the container's lock, and the copies out of local mappings of all
// of them are made after it, on the calling thread. Throws what a column's
// range check throws.
std::vector<heimdall::column_rows> request_rows_together(const std::shared_ptr<data_container_base>& owner,
                                                         std::int64_t begin, std::int64_t end,
                                                         const std::set<std::string, std::less<>>& stored_bytes,
                                                         const std::shared_ptr<nd::array_allocator>& allocator);

} // namespace morvenic::impl
