/*
 * Supplies the answers a column gives when its class does not override them. Some are derived from
 * the operations each column must provide, such as the chunk count and the byte estimate; optional
 * features report absence through an empty pointer or optional, and link operations throw.
 */
#include "heimdall/column_view.hpp"

#include <stdexcept>

#include "heimdall/column.hpp"
#include "heimdall/sample_info_holder.hpp"
#include "nd/values/dtype.hpp"

namespace heimdall {

namespace {

// The product of a shape's extents as a 32-bit number; 0 for a shape without
// extents.
std::int32_t element_count(const icm::shape& shape)
{
    // An empty shape means untracked, so it must not yield the empty product 1; estimated_bytes
    // relies on this 0.
    if (shape.ndim() == 0) {
        return 0;
    }
    std::int64_t product = 1;
    for (std::size_t i = 0; i < shape.ndim(); ++i) {
        product *= shape[i];
    }
    return static_cast<std::int32_t>(product);
}

} // namespace

column_view::~column_view() = default;

std::uint8_t column_view::htype() const
{
    return static_cast<std::uint8_t>(type().htype());
}

std::shared_ptr<sample_info_holder> column_view::sample_info()
{
    return {};
}

std::shared_ptr<query_core::index_holder> column_view::index_holder()
{
    return {};
}

std::int64_t column_view::chunks_count() const
{
    return static_cast<std::int64_t>(chunk_boundaries().size());
}

std::int64_t column_view::estimated_bytes() const
{
    if (has_chunk_sizes()) {
        // An upper estimate that treats each chunk as being as large as the largest.
        return max_chunk_size() * chunks_count();
    }
    const std::int32_t e_min = element_count(min_shape());
    const std::int32_t e_max = element_count(max_shape());
    const auto element_size = static_cast<std::int64_t>(nd::dtype_width(type().element_type().dtype()));
    // Guards the division below; without usable shapes each row counts as one element.
    if (e_min == 0 || e_max == 0) {
        return size() * element_size;
    }
    // The cast drops the fraction: with 10 rows of 4-byte elements, e_min 6 and e_max 15, the
    // ratio is 2 and the estimate 10 * 4 * 6 * 2 = 480.
    const auto ratio = static_cast<std::int64_t>(static_cast<float>(e_max) / static_cast<float>(e_min));
    return size() * element_size * e_min * ratio;
}

morvenic_core::aggregated_column_statistics column_view::statistics() const
{
    morvenic_core::aggregated_column_statistics empty;
    empty.column_name = name();
    return empty;
}

std::optional<morvenic_core::column_value_bounds> column_view::value_bounds() const
{
    return std::nullopt;
}

std::shared_ptr<const morvenic_core::stored_value_bounds> column_view::block_value_bounds()
{
    return nullptr;
}

async::promise<std::string> column_view::creds_key()
{
    // Thrown from the call itself, so the caller gets no promise to wait on.
    throw std::runtime_error("creds_key is not implemented.");
}

async::promise<nd::array> column_view::request_links_info(std::int64_t, storage::fetch_options)
{
    throw std::runtime_error("request_links_info is not implemented.");
}

async::promise<nd::array> column_view::request_links_info_range(std::int64_t, std::int64_t, storage::fetch_options)
{
    throw std::runtime_error("request_links_info_range is not implemented.");
}

column::~column() = default;

sample_info_holder::~sample_info_holder() = default;

} // namespace heimdall
