#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/atomic_shared_ptr.hpp"
#include "morvenic_core/datafile/chunk_access_mode.hpp"
#include "morvenic_core/datafile/chunk_reader_support.hpp"
#include "nd/values/dtype.hpp"

namespace storage {
class reader;
}

namespace morvenic_core::impl {

// The chunk loaders of a chunk datafile reader and where their chunk lies:
// a whole-chunk loader of type `Whole` and, in partial mode, a loader of type
// `Partial` that fetches the header and the byte ranges single rows need.
// The readers of the two chunk layouts differ in these types only; what each
// asks of the loaders is its own.
template <typename Whole, typename Partial>
class chunk_loaders {
public:
    // The datafile is [file_offset, file_offset + file_length) of the object
    // at `path`; both 0: the whole object. A chunk compression other than 0
    // is always read whole, whatever `mode` asks.
    chunk_loaders(std::string path, std::shared_ptr<storage::reader> storage, nd::dtype dtype,
                  std::uint8_t chunk_compression, std::uint8_t sample_compression, std::uint32_t row_count,
                  std::uint64_t file_offset, std::uint64_t file_length, chunk_access_mode mode)
        : storage_(std::move(storage))
        , path_(std::move(path))
        , dtype_(dtype)
        , chunk_compression_(chunk_compression)
        , sample_compression_(sample_compression)
        , row_count_(row_count)
        , file_offset_(file_offset)
        , file_length_(file_length)
    {
        if (reads_whole_chunk(mode, chunk_compression_)) {
            (void)whole_chunk();
            return;
        }
        partial_ =
            std::make_shared<Partial>(partial_chunk_location(storage_, path_, file_offset_, file_length_), column());
    }

    // The whole chunk's loader, made once; a partial-mode reader switches
    // here for good.
    std::shared_ptr<Whole> whole_chunk()
    {
        // Every read of a chunk already loaded asks for its loader: it is
        // taken as it is, without making the location and column a new
        // loader needs.
        if (auto current = whole_.load()) {
            return current;
        }
        return agreed_whole_chunk(whole_, whole_chunk_location(storage_, path_, file_offset_, file_length_), column());
    }
    // The whole chunk's loader once the reader is in whole-chunk mode, else
    // null.
    [[nodiscard]] std::shared_ptr<Whole> whole_if_made() const { return whole_.load(); }
    // The partial loader; null in whole-chunk mode from the start.
    [[nodiscard]] const std::shared_ptr<Partial>& partial() const noexcept { return partial_; }

    // True for the first caller only: that request of the shared load keeps
    // it going for the reader's life.
    bool first_whole_request() noexcept
    {
        return !whole_requested_.load(std::memory_order_relaxed) && !whole_requested_.exchange(true);
    }
    bool first_header_request() noexcept { return !header_requested_.exchange(true); }

    [[nodiscard]] chunk_access_mode mode() const noexcept { return access_mode(whole_); }
    [[nodiscard]] bool busy() const
    {
        return chunk_loaders_busy(whole_, whole_requested_.load(), partial_, header_requested_.load());
    }
    [[nodiscard]] std::uint64_t fetched_bytes() const noexcept
    {
        return fetched_bytes_->load(std::memory_order_relaxed);
    }

private:
    // The row count bounds the samples (or sequences) a chunk may hold.
    [[nodiscard]] chunk_format::impl::chunk_column column() const
    {
        return reader_chunk_column(dtype_, chunk_compression_, sample_compression_, row_count_, fetched_bytes_);
    }

    std::shared_ptr<storage::reader> storage_;
    std::string path_;
    nd::dtype dtype_;
    std::uint8_t chunk_compression_;
    std::uint8_t sample_compression_;
    std::uint32_t row_count_;
    std::uint64_t file_offset_;
    std::uint64_t file_length_;
    std::shared_ptr<std::atomic<std::uint64_t>> fetched_bytes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<Partial> partial_;
    base::atomic_shared_ptr<Whole> whole_;
    std::atomic<bool> whole_requested_{false};
    std::atomic<bool> header_requested_{false};
};

} // namespace morvenic_core::impl
