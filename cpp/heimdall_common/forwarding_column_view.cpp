/*
 * Answers column requests by calling the same operation on the wrapped source, so a derived class
 * has to define only the operations it changes. Data requests return the source's own promise;
 * nothing is awaited, cached or reshaped on the way. Calls go straight to the source and never
 * back through the derived object, so overriding one operation leaves the others answering from
 * the source. No method checks source_ for null, so construction needs a real column.
 */
#include "heimdall_common/forwarding_column_view.hpp"

#include <utility>

namespace heimdall_common {

const std::string& forwarding_column_view::name() const
{
    // The adapter keeps the source alive, so the reference stays valid.
    return source_->name();
}

morvenic_core::type forwarding_column_view::type() const
{
    return source_->type();
}
std::uint8_t forwarding_column_view::sample_compression() const
{
    return source_->sample_compression();
}
icm::shape forwarding_column_view::min_shape() const
{
    return source_->min_shape();
}
icm::shape forwarding_column_view::max_shape() const
{
    return source_->max_shape();
}
// This is the source's row count, unaware of rows a derived class drops: with a 10-row source
// narrowed to 4 rows, it still answers 10 until it is overridden.
std::int64_t forwarding_column_view::size() const
{
    return source_->size();
}
nd::dict forwarding_column_view::metadata() const
{
    return source_->metadata();
}
bool forwarding_column_view::is_sequence() const
{
    return source_->is_sequence();
}

// The row is passed on as given, even when negative or out of range, so the source's own rules
// decide what such a row means.
std::int64_t forwarding_column_view::sequence_length(std::int64_t row) const
{
    return source_->sequence_length(row);
}

std::uint8_t forwarding_column_view::htype() const
{
    return source_->htype();
}

std::shared_ptr<heimdall::links_info_holder> forwarding_column_view::links_info()
{
    return source_->links_info();
}

async::promise<nd::array> forwarding_column_view::request_shapes(storage::fetch_options options)
{
    return source_->request_shapes(options);
}

bool forwarding_column_view::is_chunked() const
{
    return source_->is_chunked();
}

async::promise<nd::array> forwarding_column_view::request_all_bytes(storage::fetch_options options)
{
    return source_->request_all_bytes(options);
}

bool forwarding_column_view::has_chunk_sizes() const
{
    return source_->has_chunk_sizes();
}
std::int64_t forwarding_column_view::max_chunk_size() const
{
    return source_->max_chunk_size();
}
std::vector<std::int64_t> forwarding_column_view::chunk_boundaries() const
{
    return source_->chunk_boundaries();
}

async::promise<nd::array> forwarding_column_view::request_sample(std::int64_t row, storage::fetch_options options)
{
    return source_->request_sample(row, options);
}

async::promise<nd::array> forwarding_column_view::request_sample(std::int64_t row,
                                                                 std::span<const std::int64_t> indices,
                                                                 storage::fetch_options options)
{
    // The span doesn't own its indices, and passing it on copies only the view, so the caller's
    // storage has to outlive whatever use the source makes of it.
    return source_->request_sample(row, indices, options);
}

async::promise<nd::array> forwarding_column_view::request_sample_variant_a(std::int64_t row, bool decode_stored_bytes,
                                                                           storage::fetch_options options)
{
    return source_->request_sample_variant_a(row, decode_stored_bytes, options);
}

async::promise<nd::array> forwarding_column_view::request_sample_variant_b(std::int64_t row, std::int64_t first,
                                                                           std::int64_t second,
                                                                           storage::fetch_options options)
{
    return source_->request_sample_variant_b(row, first, second, options);
}

async::promise<nd::array> forwarding_column_view::request_range(std::int64_t start, std::int64_t end,
                                                                storage::fetch_options options,
                                                                std::shared_ptr<nd::array_allocator> allocator)
{
    // The allocator arrived by value and isn't needed here again, so moving it hands over this
    // reference without another count update.
    return source_->request_range(start, end, options, std::move(allocator));
}

async::promise<nd::array> forwarding_column_view::request_sample_shape(std::int64_t row, storage::fetch_options options)
{
    return source_->request_sample_shape(row, options);
}

// Both bounds are forwarded without ordering, clamping or comparing them with size(), so a class
// that renumbers rows has to translate them before calling here.
async::promise<nd::array> forwarding_column_view::request_range_shape(std::int64_t start, std::int64_t end,
                                                                      storage::fetch_options options)
{
    return source_->request_range_shape(start, end, options);
}

async::promise<nd::array> forwarding_column_view::request_bytes(std::int64_t row, storage::fetch_options options)
{
    return source_->request_bytes(row, options);
}

async::promise<nd::array> forwarding_column_view::request_range_bytes(std::int64_t start, std::int64_t end,
                                                                      storage::fetch_options options)
{
    return source_->request_range_bytes(start, end, options);
}

} // namespace heimdall_common
