#include "morvenic_core/datafile/static_chunk_arrays.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>

#include "chunk_format/chunk_arrays.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/buffer_array.hpp"

namespace morvenic_core::impl {

namespace {

struct dense_layout {
    icm::shape sample_shape;
    std::uint64_t samples = 0;
    std::uint64_t sample_bytes = 0;
    // Bool values all 0 or 1, found once per chunk: the chunk's arrays then
    // take its bytes without a check at each read of it.
    bool sound_values = true;
};

// The layout when every sample has the one shape of the table, is not null
// and takes exactly its elements' bytes, one after the other.
std::optional<dense_layout> dense_layout_of(const chunk_format::decoded_chunk& chunk, nd::dtype dtype)
{
    const std::uint64_t samples = chunk.sample_count();
    const auto& shapes = chunk.header.shapes;
    if (samples == 0 || !nd::is_numeric(dtype) || shapes.rows() != 1 || shapes.sample_count() != samples) {
        return std::nullopt;
    }
    dense_layout layout;
    layout.samples = samples;
    layout.sample_shape = chunk_format::impl::shape_of_sample(shapes, 0);
    const icm::shape& s = layout.sample_shape;
    if (!s.empty() && std::all_of(s.begin(), s.end(), [](std::int64_t e) { return e == 0; })) {
        return std::nullopt;
    }
    layout.sample_bytes = static_cast<std::uint64_t>(s.volume()) * nd::dtype_size(dtype);
    if (layout.sample_bytes == 0) {
        return std::nullopt;
    }
    const auto& offsets = chunk.offsets;
    if (offsets.size() <= samples || layout.sample_bytes > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    // The steps are compared a block at a time without a branch per sample,
    // so that the walk over a chunk of a million rows runs at memory speed.
    const auto width = static_cast<std::uint32_t>(layout.sample_bytes);
    constexpr std::uint64_t block = 4096;
    // Byte runs of one length, which the offsets were expanded from, step
    // by that length: nothing to walk.
    const bool uniform = chunk.uniform_sample_bytes == layout.sample_bytes;
    // Offsets kept as one step that is not the width: no sample is dense.
    if (!uniform && offsets.is_uniform()) {
        return std::nullopt;
    }
    const std::uint32_t* at = offsets.expanded().data();
    for (std::uint64_t done = uniform ? samples : 0; done < samples;) {
        const auto count = std::min(block, samples - done);
        std::uint32_t differs = 0;
        for (std::uint64_t i = done; i < done + count; ++i) {
            differs |= (at[i + 1] - at[i]) ^ width;
        }
        if (differs != 0) {
            return std::nullopt;
        }
        done += count;
    }
    // Steps compared modulo 2^32 are the steps themselves only when none
    // goes backwards: then, and only then, the samples span exactly this.
    const std::uint64_t spanned = std::uint64_t(offsets[samples]) - offsets[0];
    if (spanned != samples * layout.sample_bytes || spanned > chunk.payload.size()) {
        return std::nullopt;
    }
    if (dtype == nd::dtype::boolean) {
        layout.sound_values = nd::impl::bool_bytes_are_sound(chunk.payload.span().first(spanned));
    }
    return layout;
}

// The layouts of the chunks last asked about on this thread. A range read
// over a chunk asks once per piece of rows, and the check walks every
// sample's offset, so without them a read cut into many pieces would walk
// the whole chunk once per piece; a read over several datafiles asks about
// each one's chunk in turn, so one remembered chunk would be forgotten at
// every step. A decoded chunk never changes, so an answer holds while the
// same chunk is alive.
std::optional<dense_layout> cached_dense_layout(const std::shared_ptr<const chunk_format::decoded_chunk>& chunk,
                                                nd::dtype dtype)
{
    struct known_layout {
        std::weak_ptr<const chunk_format::decoded_chunk> chunk;
        const chunk_format::decoded_chunk* address = nullptr;
        nd::dtype dtype = nd::dtype::unknown;
        std::optional<dense_layout> layout;
    };
    constexpr std::size_t remembered = 16;
    thread_local std::array<known_layout, remembered> known;
    thread_local std::size_t next_slot = 0;
    for (auto& entry : known) {
        if (entry.address == chunk.get() && entry.dtype == dtype && !entry.chunk.expired() &&
            !entry.chunk.owner_before(chunk) && !chunk.owner_before(entry.chunk)) {
            return entry.layout;
        }
    }
    auto& entry = known[next_slot];
    next_slot = (next_slot + 1) % remembered;
    entry.layout = dense_layout_of(*chunk, dtype);
    entry.chunk = chunk;
    entry.address = chunk.get();
    entry.dtype = dtype;
    return entry.layout;
}

base::read_buffer dense_bytes(const chunk_format::decoded_chunk& chunk, const dense_layout& layout)
{
    return chunk.payload.subspan(0, layout.samples * layout.sample_bytes);
}

} // namespace

nd::array static_chunk_samples(const std::shared_ptr<const chunk_format::decoded_chunk>& chunk, nd::dtype dtype)
{
    const auto layout = cached_dense_layout(chunk, dtype);
    if (!layout) {
        return chunk_format::impl::make_chunk_samples_array(chunk, dtype);
    }
    icm::vector<std::int64_t> extents;
    extents.reserve(layout->sample_shape.size() + 1);
    extents.push_back(static_cast<std::int64_t>(layout->samples));
    extents.insert(extents.end(), layout->sample_shape.begin(), layout->sample_shape.end());
    const icm::shape shape = icm::shape::from_extents(extents.data(), extents.size());
    if (layout->sound_values) {
        return nd::adapt_decoded_buffer(dense_bytes(*chunk, *layout), shape, dtype);
    }
    return nd::adapt_buffer(dense_bytes(*chunk, *layout), shape, dtype);
}

nd::array static_chunk_bytes(const std::shared_ptr<const chunk_format::decoded_chunk>& chunk, nd::dtype dtype)
{
    const auto layout = cached_dense_layout(chunk, dtype);
    if (!layout) {
        return chunk_format::impl::make_chunk_bytes_array(chunk);
    }
    const icm::shape shape{static_cast<std::int64_t>(layout->samples), static_cast<std::int64_t>(layout->sample_bytes)};
    return nd::adapt_buffer(dense_bytes(*chunk, *layout), shape, nd::dtype::bytes);
}

} // namespace morvenic_core::impl
