#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "async/promise.hpp"
#include "base/atomic_shared_ptr.hpp"
#include "chunk_format/full_chunk.hpp"
#include "chunk_format/header.hpp"
#include "morvenic_core/datafile/chunk_access_mode.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

// What the chunk datafile readers share: where their chunk lies, how their
// results keep them alive, and the arrays they build from chunk headers.
namespace morvenic_core::impl {

// Every chunk request of a datafile reader runs at this priority.
inline constexpr std::int32_t chunk_read_priority = std::numeric_limits<std::int32_t>::max();

// The length given for a chunk whose extent is not recorded: chunks stay
// below 4 GiB, and storage reads stop at the object's end.
inline constexpr std::uint64_t unrecorded_chunk_length = std::numeric_limits<std::uint32_t>::max();

// The sample compression the stored samples carry. A chunk-compressed
// writer compresses the payload alone, so its samples are raw even when the
// format also names a sample compression.
constexpr std::uint8_t stored_sample_compression(std::uint8_t chunk_compression,
                                                 std::uint8_t sample_compression) noexcept
{
    return chunk_compression != 0 ? 0 : sample_compression;
}

// What a reader's chunk loaders need of its column: the stored sample
// compression (see above), and the row count, capped to 32 bits, as the
// samples (or sequences) a chunk may hold; reads count into `fetched_bytes`.
chunk_format::impl::chunk_column reader_chunk_column(nd::dtype dtype, std::uint8_t chunk_compression,
                                                     std::uint8_t sample_compression, std::uint32_t row_count,
                                                     std::shared_ptr<std::atomic<std::uint64_t>> fetched_bytes);

// The chunk [offset, offset + length) of `path`, read whole: a datafile
// without a recorded range is the whole object; one with an offset and no
// length runs to the object's end.
chunk_format::impl::chunk_location whole_chunk_location(std::shared_ptr<storage::reader> reader, std::string path,
                                                        std::uint64_t offset, std::uint64_t length);

// The same chunk for loaders that fetch it in pieces: they need a length to
// bound their header reads, and an unrecorded one is taken as the largest a
// chunk can have (reads past the object's end come back short and fail).
chunk_format::impl::chunk_location partial_chunk_location(std::shared_ptr<storage::reader> reader, std::string path,
                                                          std::uint64_t offset, std::uint64_t length);

// Rows [start, end) of a result whose first dimension is the row. Throws
// nd::index_out_of_bounds unless 0 <= start <= end <= the row count.
nd::array row_range(const nd::array& rows, std::int32_t start, std::int32_t end);

// The first `count` samples' shapes as data-less arrays of `dtype`. Throws
// chunk_format::chunk_corrupted when the shape table covers fewer samples.
nd::array empty_sample_shapes(const chunk_format::shape_table& shapes, std::uint64_t count, nd::dtype dtype);

// Sample i's shape as a data-less array of `dtype`; chunk_corrupted for a
// sample the table does not cover.
nd::array empty_sample_shape(const chunk_format::shape_table& shapes, std::uint64_t i, nd::dtype dtype);

// Whether a reader opened in `mode` reads its chunk whole from the start:
// chunk-compressed chunks can only be read whole.
constexpr bool reads_whole_chunk(chunk_access_mode mode, std::uint8_t chunk_compression) noexcept
{
    return mode == chunk_access_mode::whole_chunk || chunk_compression != 0;
}

// The mode of a reader whose whole-chunk loader, once made, sits in `whole`.
template <typename Whole>
chunk_access_mode access_mode(const base::atomic_shared_ptr<Whole>& whole) noexcept
{
    return whole.load() ? chunk_access_mode::whole_chunk : chunk_access_mode::partial;
}

// The whole-chunk loader in `whole`, made there first when there is none;
// concurrent first callers agree on one loader.
template <typename Whole>
std::shared_ptr<Whole> agreed_whole_chunk(base::atomic_shared_ptr<Whole>& whole,
                                          chunk_format::impl::chunk_location location,
                                          chunk_format::impl::chunk_column column)
{
    std::shared_ptr<Whole> current = whole.load();
    if (current) {
        return current;
    }
    auto made = std::make_shared<Whole>(std::move(location), std::move(column));
    if (whole.compare_exchange_strong(current, made)) {
        return made;
    }
    return current;
}

// A promise of the same outcome that holds `owner` until it completes; one
// that completed with a value already needs no holder.
template <typename T>
async::promise<nd::array> keep_alive(async::promise<nd::array> result, std::shared_ptr<T> owner)
{
    if (result.holds_value()) {
        return result;
    }
    return std::move(result).then([owner = std::move(owner)](nd::array&& value) { return std::move(value); },
                                  async::continuation_target::any_thread());
}

// True while a chunk loader's shared load is pending (it was requested and
// has no outcome yet) or its loaded data has more owners than `owners`
// (the loader and the caller's copy). A failed load is not busy.
template <typename Loaded>
bool shared_load_busy(bool requested, const Loaded& loaded, long owners) noexcept
{
    if (!requested) {
        return false;
    }
    try {
        const auto data = loaded();
        return !data || data.use_count() > owners;
    } catch (...) {
        return false;
    }
}

// Whether a reader with these loaders is busy: either loader's shared load
// is (see shared_load_busy), counting the reader's own request and the
// caller's copy as the usual owners.
template <typename Whole, typename Partial>
bool chunk_loaders_busy(const base::atomic_shared_ptr<Whole>& whole, bool whole_requested,
                        const std::shared_ptr<Partial>& partial, bool header_requested)
{
    constexpr long own_references = 2;
    if (const std::shared_ptr<Whole> loader = whole.load();
        loader && shared_load_busy(
                      whole_requested, [&] { return loader->loaded(); }, own_references)) {
        return true;
    }
    return partial && shared_load_busy(
                          header_requested, [&] { return partial->header(); }, own_references);
}

} // namespace morvenic_core::impl
