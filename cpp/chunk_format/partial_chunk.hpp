#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "chunk_format/full_chunk.hpp"
#include "chunk_format/header.hpp"
#include "chunk_format/piece_requests.hpp"
#include "chunk_format/shared_load.hpp"
#include "chunk_format/waiter_table.hpp"
#include "nd/values/array.hpp"

namespace chunk_format::impl {

// Bytes fetched at first for a chunk's header, and the largest piece of
// samples one range request fetches (a larger single sample is one piece).
inline constexpr std::uint64_t header_probe_bytes = 32768;
inline constexpr std::uint64_t max_piece_bytes = 131072;

// The parsed header of a partial chunk and the pieces its samples are
// fetched in.
class partial_chunk_data {
public:
    partial_chunk_data(chunk_header header, sample_offsets offsets);

    [[nodiscard]] std::uint64_t sample_count() const noexcept { return offsets_.size() - 1; }
    [[nodiscard]] const sample_offsets& offsets() const noexcept { return offsets_; }
    [[nodiscard]] const chunk_header& header() const noexcept { return header_; }

    // The piece holding sample i, as [first sample, end sample).
    // chunk_corrupted for i not below the sample count.
    [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> piece_of(std::uint64_t i) const;
    [[nodiscard]] std::size_t piece_count() const noexcept;

    // Fetched pieces, keyed by their first sample.
    void store_piece(std::uint32_t first, std::variant<base::read_buffer, std::exception_ptr> piece) const;
    [[nodiscard]] bool has_piece(std::uint32_t first) const;
    // Bytes of sample i out of its fetched piece; rethrows the piece's error.
    [[nodiscard]] base::read_buffer sample_bytes(std::uint64_t i) const;

private:
    struct node {
        std::uint32_t first;
        std::uint32_t end;
        std::int32_t left = -1;
        std::int32_t right = -1;
    };
    void split();

    chunk_header header_;
    sample_offsets offsets_;
    std::vector<node> tree_;
    mutable chunk_lock pieces_lock_;
    mutable std::unordered_map<std::uint32_t, std::variant<base::read_buffer, std::exception_ptr>> pieces_;
};

// A chunk read header first, then by pieces of samples on demand; one range
// request per piece however many callers ask. For chunks without chunk
// compression: it serves stored sample bytes. Made with std::make_shared.
class partial_chunk : public std::enable_shared_from_this<partial_chunk> {
public:
    partial_chunk(chunk_location location, chunk_column column);
    ~partial_chunk();

    // Completes when the header is parsed (or has failed).
    async::promise<void> request_header(std::int32_t priority);
    // The parsed header; rethrows its error; null before it is loaded.
    std::shared_ptr<const partial_chunk_data> header() const;
    // Completes when the piece of sample i is fetched. The header must be
    // loaded (std::bad_variant_access otherwise); chunk_corrupted for an
    // index outside the chunk.
    async::promise<void> request_sample(std::uint64_t i, std::int32_t priority);

    // Arrays, each requesting what it needs first.
    async::promise<nd::array> sample_bytes(std::uint64_t i, std::int32_t priority);
    // The bytes of sample i shaped as the header records the sample.
    async::promise<nd::array> shaped_sample_bytes(std::uint64_t i, std::int32_t priority);
    async::promise<nd::array> sample(std::uint64_t i, std::int32_t priority);
    async::promise<nd::array> shapes(std::int32_t priority);
    async::promise<nd::array> shape_of(std::uint64_t i, std::int32_t priority);
    async::promise<nd::array> sample_value(std::uint64_t i, std::int32_t priority);

    // Used by the header waiters' handles.
    void release_waiter(int slot, const waiter_state* state);
    void raise_priority(int slot, std::int32_t priority);

private:
    async::promise<shared_load::value> load_header(std::int32_t priority) const;
    template <typename F>
    auto after_piece(std::uint64_t i, std::int32_t priority, F function);

    chunk_location location_;
    chunk_column column_;
    std::shared_ptr<shared_load> header_ = std::make_shared<shared_load>();
    piece_requests pieces_;
};

} // namespace chunk_format::impl
