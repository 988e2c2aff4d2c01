#pragma once

// Where a graph finds the vectors of its elements. Graphs never copy vectors:
// element i reads row `row_offset + i` of its source. Sources are read-only
// and may be read from any thread; the owner keeps a source alive for as long
// as any graph over it.

#include <cstdint>

#include "distance/exceptions.hpp"

namespace vdb_v3 {

template <typename T>
class data_source {
public:
    virtual ~data_source() = default;
    // Total bytes of all vectors; rows = byte_size / the space's data_size.
    virtual std::uint64_t byte_size() const = 0;
    // The data of vector i; a row that is not there throws.
    virtual const T* vector_data(std::uint64_t i) const = 0;
    // The first vector when all vectors lie back to back, `dimension` floats
    // apart; null otherwise. Lets a graph address rows without a call.
    virtual const T* contiguous_rows() const { return nullptr; }
};

// Rows of `dimension` floats back to back in memory the caller owns.
class span_data_source final : public data_source<float> {
public:
    span_data_source(const float* rows, std::uint64_t row_count, std::int32_t dimension) noexcept
        : rows_(rows)
        , row_count_(row_count)
        , dimension_(dimension)
    {
    }

    std::uint64_t byte_size() const override { return row_count_ * static_cast<std::uint64_t>(dimension_) * 4; }

    const float* vector_data(std::uint64_t i) const override
    {
        if (i >= row_count_) {
            throw exception("Vector row " + std::to_string(i) + " is outside the " + std::to_string(row_count_) +
                            " rows of the index");
        }
        return rows_ + i * static_cast<std::uint64_t>(dimension_);
    }

    const float* contiguous_rows() const override { return rows_; }

private:
    const float* rows_;
    std::uint64_t row_count_;
    std::int32_t dimension_;
};

} // namespace vdb_v3
