#pragma once

#include <memory>

#include "chunk_format/chunk_payload.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

// The arrays a whole chunk of a static column is read as: when its samples
// share one shape and lie back to back, one dense array over the loaded
// payload (no copy); otherwise the per-sample arrays of any chunk.
namespace morvenic_core::impl {

// All samples: shape (samples, sample extents...) and `dtype` when dense.
nd::array static_chunk_samples(const std::shared_ptr<const chunk_format::decoded_chunk>& chunk, nd::dtype dtype);

// All samples' bytes: shape (samples, sample bytes) of dtype bytes when dense.
nd::array static_chunk_bytes(const std::shared_ptr<const chunk_format::decoded_chunk>& chunk, nd::dtype dtype);

} // namespace morvenic_core::impl
