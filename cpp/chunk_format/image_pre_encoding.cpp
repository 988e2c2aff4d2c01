/*
 * Converts pixel arrays to a column's element type and compresses them in background tasks, one
 * per sample. Both entry points follow one path: bytes arrays pass straight through, a wrong
 * number of dimensions throws, conversion runs on the calling thread, and only then is work
 * queued. With compression 0 the converted array comes back in an already fulfilled promise.
 */
#include "chunk_format/image_pre_encoding.hpp"

#include <limits>
#include <utility>

#include "async/bg_queue_promise.hpp"
#include "async/queue.hpp"
#include "async/when_all.hpp"
#include "base/read_buffer.hpp"
#include "chunk_format/sample_encoding.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace chunk_format {

namespace {

constexpr std::int32_t highest_priority = std::numeric_limits<std::int32_t>::max();

nd::array converted(const image_column& column, const nd::array& value)
{
    // Calling an empty std::function would throw std::bad_function_call, hence the test.
    return column.convert ? column.convert(value) : value;
}

async::promise<nd::array> submit(nd::array sample, std::uint8_t compression)
{
    return async::run_on_bg_queue(async::general_bg_queue(), impl::encode_sample_task{std::move(sample), compression},
                                  highest_priority);
}

} // namespace

namespace impl {

nd::array encode_sample_task::operator()() const
{
    const nd::array values = nd::eval(sample);
    const icm::shape shape = values.shape();
    byte_vector encoded = encode_sample(values, static_cast<codecs::compression>(compression));
    // The shape still counts pixels, not stored bytes: a 480x640x3 sample keeps that shape however
    // short its encoded buffer is.
    return nd::adapt_buffer(base::read_buffer::adopt(std::move(encoded)), shape, nd::dtype::bytes);
}

nd::array join_encoded_samples(std::vector<nd::array>&& encoded)
{
    icm::vector<nd::array> rows;
    rows.reserve(encoded.size());
    for (nd::array& row : encoded) {
        rows.push_back(std::move(row));
    }
    return nd::impl::make_dynamic_array(std::move(rows));
}

} // namespace impl

async::promise<nd::array> encode_image_sample(const image_column& column, const nd::array& sample)
{
    // Tested before the dimensions, so encoded input of any rank is accepted.
    if (sample.dtype() == nd::dtype::bytes) {
        return async::make_fulfilled_promise(nd::array(sample));
    }
    if (sample.ndim() != 2 && sample.ndim() != 3) {
        throw nd::invalid_type_dimensions(3, sample.ndim());
    }
    // An exception from the conversion leaves this call directly, not through the promise.
    nd::array value = converted(column, sample);
    if (column.sample_compression == 0) {
        return async::make_fulfilled_promise(std::move(value));
    }
    return submit(std::move(value), column.sample_compression);
}

async::promise<nd::array> encode_image_batch(const image_column& column, const nd::array& batch)
{
    if (batch.dtype() == nd::dtype::bytes) {
        return async::make_fulfilled_promise(nd::array(batch));
    }
    if (batch.ndim() != 3 && batch.ndim() != 4) {
        throw nd::invalid_type_dimensions(4, batch.ndim());
    }
    // Converted once as a whole, so the row tasks only encode.
    nd::array values = converted(column, batch);
    if (column.sample_compression == 0) {
        return async::make_fulfilled_promise(std::move(values));
    }
    const std::uint64_t rows = values.size();
    std::vector<async::promise<nd::array>> tasks;
    tasks.reserve(rows);
    // A batch of 8x480x640x3 gives 8 tasks, each encoding one 480x640x3 row.
    for (std::uint64_t i = 0; i < rows; ++i) {
        tasks.push_back(submit(values[i], column.sample_compression));
    }
    return async::when_all(std::move(tasks))
        .then([](std::vector<nd::array>&& encoded) { return impl::join_encoded_samples(std::move(encoded)); },
              async::continuation_target::any_thread());
}

} // namespace chunk_format
