#pragma once

#include <cstdint>
#include <vector>

#include "async/promise.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "storage/fetch/fetch_options.hpp"

namespace heimdall {

// The per-sample records of a column that keeps information per sample.
class sample_info_holder {
public:
    virtual ~sample_info_holder();
    virtual async::promise<icm::const_simd_json> request_sample_info(std::int64_t row,
                                                                     storage::fetch_options options) = 0;
    virtual async::promise<std::vector<icm::const_simd_json>>
    request_sample_info_range(std::int64_t start, std::int64_t end, storage::fetch_options options) = 0;
    // The records of every row of the column.
    virtual async::promise<std::vector<icm::const_simd_json>>
    request_all_sample_info(storage::fetch_options options) = 0;
};

} // namespace heimdall
