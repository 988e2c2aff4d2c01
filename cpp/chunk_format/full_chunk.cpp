/*
 * Loads a chunk with one storage read and answers requests about its samples from the decoded
 * result. The methods that return arrays go through after_load, which calls request to start or
 * join the load in load_ and then runs a function over the decoded chunk. start_load reads and
 * decodes, and load_ holds the outcome for later requests. The object must be owned by a
 * shared_ptr, since request and after_load call shared_from_this.
 */
#include "chunk_format/full_chunk.hpp"

#include "async/map_failure.hpp"
#include "async/queue.hpp"
#include "chunk_format/chunk_arrays.hpp"
#include "chunk_format/decode_sample_task.hpp"
#include "storage/dispatch/reader.hpp"

namespace chunk_format::impl {

async::continuation_target work_target()
{
    return async::targets::on_queue_or_here(async::general_bg_queue());
}

async::promise<base::read_buffer> read_chunk_range(const chunk_location& location, std::uint64_t begin,
                                                   std::uint64_t end, std::int32_t priority)
{
    const auto read = [&] {
        // A chunk at offset 1000 asked for bytes 0 to 50 reads bytes 1000 to 1050 of the object.
        return location.reader->get(location.path,
                                    {std::int64_t(location.offset + begin), std::int64_t(location.offset + end)},
                                    storage::fetch_options{priority, storage::fetch_options::copy_policy});
    };
    if (location.replace_failure == nullptr) {
        return read();
    }
    // A store may refuse at the call or fail the read later.
    try {
        // The path is captured by value because the failure may arrive after this call has
        // returned and the caller's location is gone.
        return async::map_failure(read(), [replace = location.replace_failure, path = location.path](
                                              std::exception_ptr error) { return replace(std::move(error), path); });
    } catch (...) {
        // replace_failure returns the new error instead of throwing it, so it is rethrown here.
        std::rethrow_exception(location.replace_failure(std::current_exception(), location.path));
    }
}

full_chunk::full_chunk(chunk_location location, chunk_column column)
    : location_(std::move(location))
    , column_(std::move(column))
{
}

full_chunk::~full_chunk()
{
    load_->abandon();
}

async::promise<void> full_chunk::request(std::int32_t priority)
{
    return join_load(
        *load_, priority, [this](std::int32_t p) { return start_load(p); }, shared_from_this());
}

async::promise<shared_load::value> full_chunk::start_load(std::int32_t priority) const
{
    // The lambda captures nothing: load_whole_chunk hands it its own copy of the column, so
    // decoding does not need this object.
    return load_whole_chunk(location_, column_, priority, [](const base::read_buffer& bytes, const chunk_column& c) {
        return decode_chunk_payload(bytes, c.chunk_compression, c.dtype, c.expected_samples);
    });
}

void full_chunk::release_waiter(int slot, const waiter_state* state)
{
    load_->release(slot, state);
}

// The slot is ignored because all waiters share one read, so the priority applies to the load as a
// whole.
void full_chunk::raise_priority(int, std::int32_t priority)
{
    load_->raise_priority(priority);
}

std::shared_ptr<const decoded_chunk> full_chunk::loaded() const
{
    // The cast holds because load_whole_chunk stores nothing but a decoded_chunk as the load's
    // value.
    return std::static_pointer_cast<const decoded_chunk>(load_->result());
}

std::shared_ptr<const decoded_chunk> full_chunk::loaded_if_ready() const
{
    return std::static_pointer_cast<const decoded_chunk>(load_->loaded_value());
}

template <typename F>
auto full_chunk::after_load(std::int32_t priority, F function)
{
    // self keeps the chunk object alive until the continuation has run.
    auto self = shared_from_this();
    return request(priority).then(
        [self, function = std::move(function)]() mutable {
            // request also completes after a failed load; loaded() then rethrows the error, so
            // function runs only when the load succeeded.
            const loaded_ptr chunk = self->loaded();
            return function(chunk);
        },
        async::continuation_target::any_thread());
}

async::promise<nd::array> full_chunk::sample_bytes(std::uint64_t i, std::int32_t priority)
{
    return after_load(priority, [i](const loaded_ptr& chunk) { return sample_bytes_array(*chunk, i); });
}

async::promise<nd::array> full_chunk::sample(std::uint64_t i, std::int32_t priority)
{
    const nd::dtype dtype = column_.dtype;
    return after_load(priority, [i, dtype](const loaded_ptr& chunk) { return chunk_sample(*chunk, i, dtype); });
}

async::promise<nd::array> full_chunk::all_sample_bytes(std::int32_t priority)
{
    return after_load(priority, [](const loaded_ptr& chunk) { return make_chunk_bytes_array(chunk); });
}

async::promise<nd::array> full_chunk::all_samples(std::int32_t priority)
{
    const nd::dtype dtype = column_.dtype;
    return after_load(priority, [dtype](const loaded_ptr& chunk) { return make_chunk_samples_array(chunk, dtype); });
}

async::promise<nd::array> full_chunk::shapes(std::int32_t priority)
{
    return after_load(priority, [](const loaded_ptr& chunk) {
        return shapes_array(chunk->header.shapes, chunk->header.shapes.sample_count());
    });
}

async::promise<nd::array> full_chunk::shape_of(std::uint64_t i, std::int32_t priority)
{
    return after_load(priority,
                      [i](const loaded_ptr& chunk) { return extents_array(shape_of_sample(chunk->header.shapes, i)); });
}

async::promise<nd::array> full_chunk::sample_value(std::uint64_t i, std::int32_t priority)
{
    const chunk_column column = column_;
    return after_load(priority, [i, column, priority](const loaded_ptr& chunk) {
        // This continuation may run on any thread, so the decoding is queued rather than done
        // here. Returning its promise makes the caller's promise wait for the decoded array.
        decode_sample_task task(sample_bytes_array(*chunk, i), shape_of_sample(chunk->header.shapes, i),
                                nd::to_code(column.dtype), column.sample_compression);
        return submit_decode_sample(async::general_bg_queue(), std::move(task), priority);
    });
}

} // namespace chunk_format::impl
