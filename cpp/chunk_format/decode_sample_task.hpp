#pragma once

#include <cstdint>

#include "async/promise.hpp"
#include "async/queue.hpp"
#include "icm/shape.hpp"
#include "nd/values/array.hpp"

namespace chunk_format::impl {

// The decoding of one stored sample as background work: the encoded sample
// (an array whose bytes are the encoded bytes) with the shape, dtype and
// compression to decode it by.
class decode_sample_task {
public:
    // The sample's own shape and dtype uint8.
    decode_sample_task(nd::array sample, std::uint8_t compression);
    decode_sample_task(nd::array sample, icm::shape shape, std::uint8_t dtype, std::uint8_t compression);

    // Decodes without inference; "Null array" for a sample without storage.
    nd::array operator()() const;

private:
    nd::array sample_;
    icm::shape shape_;
    std::uint8_t dtype_;
    std::uint8_t compression_;
};

// Queues the task; a promise cancelled before the task runs settles nothing.
async::promise<nd::array> submit_decode_sample(const async::queue& queue, decode_sample_task task,
                                               std::int32_t priority);

} // namespace chunk_format::impl
