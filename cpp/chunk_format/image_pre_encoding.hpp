#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "async/promise.hpp"
#include "nd/values/array.hpp"

namespace chunk_format {

// What pre-encoding needs of a column type: its sample compression and the
// conversion of input values to its element type (none when empty).
struct image_column {
    std::uint8_t sample_compression = 0;
    std::function<nd::array(const nd::array&)> convert;
};

// One pixel sample of 2 or 3 dimensions, converted and, when the column has a
// sample compression, encoded on the general background queue at the highest
// priority into a bytes array that keeps the sample's shape. Bytes input
// (already encoded) comes back as it is. Throws nd::invalid_type_dimensions
// before queuing anything; encoding errors arrive through the promise.
async::promise<nd::array> encode_image_sample(const image_column& column, const nd::array& sample);

// The same for a batch of 3 or 4 dimensions: one task per row, joined in row
// order into a dynamic array of the encoded rows.
async::promise<nd::array> encode_image_batch(const image_column& column, const nd::array& batch);

namespace impl {

// The background part of pre-encoding one converted sample.
struct encode_sample_task {
    nd::array sample;
    std::uint8_t compression = 0;
    nd::array operator()() const;
};

// The encoded rows, in order, as one dynamic array.
nd::array join_encoded_samples(std::vector<nd::array>&& encoded);

} // namespace impl

} // namespace chunk_format
