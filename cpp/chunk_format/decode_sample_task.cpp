/*
 * Turns one stored sample into background work: the task is built with the encoded bytes and what
 * is needed to decode them, is moved onto a queue, and calls decode_sample when it runs.
 */
#include "chunk_format/decode_sample_task.hpp"

#include <utility>

#include "async/bg_queue_promise.hpp"
#include "chunk_format/sample_decoding.hpp"
#include "nd/values/dtype.hpp"

namespace chunk_format::impl {

namespace {

// A null sample gets an empty shape here, so its own shape is not asked for.
icm::shape own_shape(const nd::array& sample)
{
    return sample.is_null() ? icm::shape() : sample.shape();
}

} // namespace

// The shape is read from sample_, because the parameter has been moved from by then; sample_ must
// stay declared before shape_.
decode_sample_task::decode_sample_task(nd::array sample, std::uint8_t compression)
    : sample_(std::move(sample))
    , shape_(own_shape(sample_))
    , dtype_(nd::to_code(nd::dtype::uint8))
    , compression_(compression)
{
}

decode_sample_task::decode_sample_task(nd::array sample, icm::shape shape, std::uint8_t dtype, std::uint8_t compression)
    : sample_(std::move(sample))
    , shape_(std::move(shape))
    , dtype_(dtype)
    , compression_(compression)
{
}

nd::array decode_sample_task::operator()() const
{
    const std::span<const std::uint8_t> bytes = sample_.data();
    return decode_sample(bytes.data(), bytes.size(), shape_, false, dtype_, compression_);
}

async::promise<nd::array> submit_decode_sample(const async::queue& queue, decode_sample_task task,
                                               std::int32_t priority)
{
    return async::run_on_bg_queue(queue, std::move(task), priority);
}

} // namespace chunk_format::impl
