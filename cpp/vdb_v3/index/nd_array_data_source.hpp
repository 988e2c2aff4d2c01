#pragma once

// Vectors of a graph read from an nd array of float32 rows, without copies.

#include <cstdint>
#include <vector>

#include "nd/values/array.hpp"
#include "vdb_v3/data_source.hpp"

namespace vdb_v3::impl {

class nd_array_data_source final : public data_source<float> {
public:
    // Row i is element i of `vectors`; a null or scalar array has no rows.
    explicit nd_array_data_source(nd::array vectors);

    std::uint64_t byte_size() const override { return byte_size_; }
    // A null row throws nd::invalid_operation "Null array"; a row beyond the
    // array throws vdb_v3::exception.
    const float* vector_data(std::uint64_t i) const override;
    const float* contiguous_rows() const override { return contiguous_; }
    // Throws when the rows are a mapped file that was cut or written again
    // since it was mapped: what a search read from them may have been zeros.
    void require_unchanged() const;

private:
    nd::array vectors_;
    std::vector<nd::array> rows_;
    std::uint64_t byte_size_ = 0;
    const float* contiguous_ = nullptr;
};

} // namespace vdb_v3::impl
