/*
 * Represents a column whose reader may not be open yet and forwards to the real column once it is.
 * The plain getters don't start a load: they ask loaded() and, apart from sequence_length(),
 * answer with a default until a column exists. The request methods use through(), which loads the
 * column first and then makes the same request on it. The mutex guards loaded_, which the first
 * successful load sets and later ones leave alone.
 */
#include "vek_api/unloaded_tensor.hpp"

#include <algorithm>
#include <utility>

#include "morvenic_core/types/type.hpp"
#include "nd/values/dict.hpp"
#include "vek/errors.hpp"
#include "vek/tensor_reader.hpp"
#include "vek_api/tensor.hpp"
#include "vek_api/tensor_checkpoint.hpp"

namespace vek_api {

unloaded_tensor::unloaded_tensor(vek::listed_tensor listed, std::shared_ptr<vek::dataset_checkpoint> checkpoint,
                                 std::int64_t length)
    : listed_(std::move(listed))
    , checkpoint_(impl::tensor_checkpoint(checkpoint))
    , length_(length)
{
}

// Returns a copy of the pointer, so the caller can use the column after the lock is released; null
// means not loaded yet.
std::shared_ptr<heimdall::column_view> unloaded_tensor::loaded() const
{
    std::lock_guard lock(mutex_);
    return loaded_;
}

// Answers at once when a column is kept. Otherwise each call opens a reader of its own, so
// overlapping calls repeat the opening, and the first to store its column decides which one the
// others receive.
async::promise<std::shared_ptr<heimdall::column_view>> unloaded_tensor::load() const
{
    if (auto column = loaded()) {
        return async::make_fulfilled_promise(std::move(column));
    }
    // The callback below captures a shared pointer to this object as well as this, so the object
    // outlives a load that its owner no longer waits for.
    auto [result, promise] = async::make_promise_handle<std::shared_ptr<heimdall::column_view>>();
    // A failed load is not kept by the reader: each call tries again.
    vek::tensor_reader::open(checkpoint_, listed_.key,
                             [this, self = shared_from_this(), result = std::move(result)](
                                 std::shared_ptr<const vek::tensor_reader> reader, std::exception_ptr error) mutable {
                                 // Nobody waits for the result any more, so the column is not
                                 // built and loaded_ stays as it is.
                                 if (result.is_cancelled()) {
                                     return;
                                 }
                                 if (error) {
                                     result.set_exception(error);
                                     return;
                                 }
                                 std::shared_ptr<heimdall::column_view> column;
                                 try {
                                     // Building the column can throw; inside a callback the error
                                     // has to travel through the promise.
                                     column = make_tensor(listed_, std::move(reader), checkpoint_);
                                 } catch (...) {
                                     result.set_exception(std::current_exception());
                                     return;
                                 }
                                 {
                                     std::lock_guard lock(mutex_);
                                     // Another load may have finished meanwhile. Its column is
                                     // kept and this one dropped, so callers share one column and
                                     // whatever state it gathers.
                                     if (!loaded_) {
                                         loaded_ = column;
                                     }
                                     column = loaded_;
                                 }
                                 result.set_value(std::move(column));
                             });
    return std::move(promise);
}

// Loads the column if needed and then runs read on it, so the returned promise covers both steps.
// read may run after the calling method has returned, which is why the callers capture their
// arguments by value.
template <typename F>
async::promise<nd::array> unloaded_tensor::through(F read) const
{
    return load().then(
        [read = std::move(read)](std::shared_ptr<heimdall::column_view> column) mutable { return read(*column); },
        async::continuation_target::any_thread());
}

morvenic_core::type unloaded_tensor::type() const
{
    const auto column = loaded();
    return column ? column->type() : morvenic_core::type::make_generic(nd::type(nd::scalar_type(nd::dtype::unknown)));
}

// Zero before loading is also what request_tiled takes as uncompressed, so this value alone does
// not tell the two cases apart.
std::uint8_t unloaded_tensor::sample_compression() const
{
    const auto column = loaded();
    return column ? column->sample_compression() : 0;
}

icm::shape unloaded_tensor::min_shape() const
{
    const auto column = loaded();
    return column ? column->min_shape() : icm::shape();
}

icm::shape unloaded_tensor::max_shape() const
{
    const auto column = loaded();
    return column ? column->max_shape() : icm::shape();
}

// The length given at construction is the answer before loading and a ceiling after it: with
// length_ 100, a column of 120 rows reports 100 and one of 80 reports 80.
std::int64_t unloaded_tensor::size() const
{
    const auto column = loaded();
    return column ? std::min(column->size(), length_) : length_;
}

nd::dict unloaded_tensor::metadata() const
{
    const auto column = loaded();
    return column ? column->metadata() : nd::dict(nd::dict::byte_ordered_map{});
}

bool unloaded_tensor::is_sequence() const
{
    const auto column = loaded();
    return column && column->is_sequence();
}

// Needs a loaded column and throws without one. is_sequence() is false until then, so code that
// checks it first does not get here too early.
std::int64_t unloaded_tensor::sequence_length(std::int64_t row) const
{
    const auto column = loaded();
    if (!column) {
        throw vek::exception("Tensor '" + listed_.name + "' is not loaded.");
    }
    return column->sequence_length(row);
}

std::uint8_t unloaded_tensor::htype() const
{
    const auto column = loaded();
    // The qualified name calls the base class's own version rather than this override, so the call
    // does not recurse.
    return column ? column->htype() : heimdall::column_view::htype();
}

// Null may only mean that the column is not loaded yet, so it is not a lasting answer; the same
// holds for sample_info() and index_holder().
std::shared_ptr<heimdall::links_info_holder> unloaded_tensor::links_info()
{
    const auto column = loaded();
    return column ? column->links_info() : nullptr;
}

std::shared_ptr<heimdall::sample_info_holder> unloaded_tensor::sample_info()
{
    const auto column = loaded();
    return column ? column->sample_info() : nullptr;
}

std::shared_ptr<query_core::index_holder> unloaded_tensor::index_holder()
{
    const auto column = loaded();
    return column ? column->index_holder() : nullptr;
}

async::promise<nd::array> unloaded_tensor::request_shapes(storage::fetch_options options)
{
    return through([options](heimdall::column_view& c) { return c.request_shapes(options); });
}

// False before loading even for a chunked column, so a caller that picks a read path by it can
// choose differently later.
bool unloaded_tensor::is_chunked() const
{
    const auto column = loaded();
    return column && column->is_chunked();
}

async::promise<nd::array> unloaded_tensor::request_all_bytes(storage::fetch_options options)
{
    return through([options](heimdall::column_view& c) { return c.request_all_bytes(options); });
}

bool unloaded_tensor::has_chunk_sizes() const
{
    const auto column = loaded();
    return column && column->has_chunk_sizes();
}

// Before loading this is 0 and has_chunk_sizes() is false, so the 0 is not a measured size.
std::int64_t unloaded_tensor::max_chunk_size() const
{
    const auto column = loaded();
    return column ? column->max_chunk_size() : 0;
}

std::vector<std::int64_t> unloaded_tensor::chunk_boundaries() const
{
    const auto column = loaded();
    return column ? column->chunk_boundaries() : std::vector<std::int64_t>();
}

async::promise<nd::array> unloaded_tensor::request_sample(std::int64_t row, storage::fetch_options options)
{
    return through([row, options](heimdall::column_view& c) { return c.request_sample(row, options); });
}

async::promise<nd::array> unloaded_tensor::request_sample(std::int64_t row, std::span<const std::int64_t> indices,
                                                          storage::fetch_options options)
{
    // The span only borrows the caller's numbers, so they are copied into a vector that lasts
    // until the column is loaded.
    return through([row, wanted = std::vector<std::int64_t>(indices.begin(), indices.end()),
                    options](heimdall::column_view& c) { return c.request_sample(row, wanted, options); });
}

async::promise<nd::array> unloaded_tensor::request_sample_variant_a(std::int64_t row, bool decode_stored_bytes,
                                                                    storage::fetch_options options)
{
    return through([row, decode_stored_bytes, options](heimdall::column_view& c) {
        return c.request_sample_variant_a(row, decode_stored_bytes, options);
    });
}

async::promise<nd::array> unloaded_tensor::request_sample_variant_b(std::int64_t row, std::int64_t first,
                                                                    std::int64_t second, storage::fetch_options options)
{
    return through([row, first, second, options](heimdall::column_view& c) {
        return c.request_sample_variant_b(row, first, second, options);
    });
}

async::promise<nd::array> unloaded_tensor::request_range(std::int64_t start, std::int64_t end,
                                                         storage::fetch_options options,
                                                         std::shared_ptr<nd::array_allocator> allocator)
{
    // The captured pointer shares ownership of the allocator while the load is under way.
    return through([start, end, options, allocator](heimdall::column_view& c) {
        return c.request_range(start, end, options, allocator);
    });
}

async::promise<nd::array> unloaded_tensor::request_sample_shape(std::int64_t row, storage::fetch_options options)
{
    // Unlike min_shape() and max_shape(), which answer from what is already there, a shape request
    // starts a load.
    return through([row, options](heimdall::column_view& c) { return c.request_sample_shape(row, options); });
}

async::promise<nd::array> unloaded_tensor::request_range_shape(std::int64_t start, std::int64_t end,
                                                               storage::fetch_options options)
{
    return through(
        [start, end, options](heimdall::column_view& c) { return c.request_range_shape(start, end, options); });
}

async::promise<nd::array> unloaded_tensor::request_bytes(std::int64_t row, storage::fetch_options options)
{
    return through([row, options](heimdall::column_view& c) { return c.request_bytes(row, options); });
}

async::promise<nd::array> unloaded_tensor::request_range_bytes(std::int64_t start, std::int64_t end,
                                                               storage::fetch_options options)
{
    return through(
        [start, end, options](heimdall::column_view& c) { return c.request_range_bytes(start, end, options); });
}

} // namespace vek_api
