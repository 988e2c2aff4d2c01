/*
 * Hands out pointers to float32 rows of an nd array that the object holds as a member. The
 * constructor chooses between two paths: a contiguous, non-dynamic array is addressed by offset
 * from one base pointer, while other arrays are split into row arrays up front. Row lookups then
 * follow the path chosen.
 */
#include "vdb_v3/index/nd_array_data_source.hpp"

#include <string>

#include "distance/exceptions.hpp"
#include "nd/kinds/raw_data_array.hpp"
#include "nd/values/exceptions.hpp"

namespace vdb_v3::impl {

nd_array_data_source::nd_array_data_source(nd::array vectors) : vectors_(std::move(vectors))
{
    if (vectors_.is_null() || vectors_.ndim() == 0) {
        return;
    }
    if (vectors_.dtype() != nd::dtype::float32) {
        throw exception("Vector index rows must be float32");
    }
    byte_size_ = vectors_.volume() * sizeof(float);
    if (vectors_.is_contiguous() && !vectors_.is_dynamic()) {
        contiguous_ = vectors_.typed_data<float>().data();
        return;
    }
    const std::uint64_t count = vectors_.size();
    rows_.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        rows_.push_back(vectors_[i]);
    }
}

void nd_array_data_source::require_unchanged() const
{
    nd::require_file_unchanged(vectors_);
}

const float* nd_array_data_source::vector_data(std::uint64_t i) const
{
    if (contiguous_) {
        // Width counts floats, not bytes: a volume of 12 over 3 rows gives 4, so row 2 starts at
        // float 8. The zero test avoids dividing by zero before the range check below.
        const std::uint64_t width = vectors_.size() == 0 ? 0 : vectors_.volume() / vectors_.size();
        if (i >= vectors_.size()) {
            throw exception("Vector row " + std::to_string(i) + " is outside the " + std::to_string(vectors_.size()) +
                            " rows of the index");
        }
        return contiguous_ + i * width;
    }
    if (i >= rows_.size()) {
        throw exception("Vector row " + std::to_string(i) + " is outside the " + std::to_string(rows_.size()) +
                        " rows of the index");
    }
    if (rows_[i].is_null()) {
        throw nd::invalid_operation("Null array");
    }
    return rows_[i].typed_data<float>().data();
}

} // namespace vdb_v3::impl
