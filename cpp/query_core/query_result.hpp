#pragma once

#include "icm/index_mapping.hpp"
#include "nd/values/array.hpp"

namespace query_core {

// The answer of a top-k search for one query value: score i belongs to row
// position i of `rows`.
struct query_result {
    nd::array scores;
    icm::index_mapping_t<long> rows;
};

} // namespace query_core
