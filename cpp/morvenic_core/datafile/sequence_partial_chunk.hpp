#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "chunk_format/full_chunk.hpp"
#include "chunk_format/partial_chunk.hpp"
#include "chunk_format/piece_requests.hpp"
#include "chunk_format/shared_load.hpp"
#include "chunk_format/waiter_table.hpp"
#include "nd/values/array.hpp"

namespace chunk_format::impl {

// A sequence chunk read header first (the first 32 KiB, then only the
// header bytes still missing, in at most three more reads), then by pieces
// of items on demand; one range request per piece however many callers ask.
// For chunks without chunk compression: items are served as stored, and
// decoded by the sample compression where the column has one. The column's
// `expected_samples` is the datafile's row count, which bounds the chunk's
// sequences. Made with std::make_shared.
class sequence_partial_chunk : public std::enable_shared_from_this<sequence_partial_chunk> {
public:
    sequence_partial_chunk(chunk_location location, chunk_column column);
    ~sequence_partial_chunk();

    // Completes when the header is parsed (or has failed).
    async::promise<void> load(std::int32_t priority);
    // The parsed header and the pieces; rethrows the header's error; null
    // before it is loaded.
    std::shared_ptr<const partial_chunk_data> header() const;
    // Completes when the piece of item k is fetched (or has failed). Throws
    // the header's error when it failed, std::bad_variant_access before it
    // is loaded and chunk_corrupted for an item outside the chunk.
    async::promise<void> request_items(std::uint64_t k, std::int32_t priority);

    async::promise<nd::array> value(std::int32_t s, std::int32_t priority);
    async::promise<nd::array> sub_value(std::int32_t s, std::int32_t j, std::int32_t priority);
    async::promise<nd::array> shape(std::int32_t s, std::int32_t priority);
    async::promise<nd::array> shapes(std::int32_t priority);
    async::promise<nd::array> sub_shape(std::int32_t s, std::int32_t j, std::int32_t priority);
    async::promise<nd::array> bytes(std::int32_t s, std::int32_t priority);
    async::promise<nd::array> sub_bytes(std::int32_t s, std::int32_t j, std::int32_t priority);

    // Used by the header waiters' handles.
    void release_waiter(int slot, const waiter_state* state);
    void raise_priority(int slot, std::int32_t priority);

private:
    using data_ptr = std::shared_ptr<const partial_chunk_data>;

    async::promise<shared_load::value> load_header(std::int32_t priority) const;
    // Continues the header from its first `have.size()` bytes.
    async::promise<shared_load::value> continue_header(base::read_buffer have, std::int32_t priority) const;
    shared_load::value build_header(const base::read_buffer& header) const;
    // `build` receives the parsed header and returns an array or a promise.
    template <typename F>
    async::promise<nd::array> after_header(std::int32_t priority, F build);
    // `build` receives the parsed header and item k's stored bytes.
    template <typename F>
    async::promise<nd::array> after_item(std::uint64_t k, std::int32_t priority, F build);
    // Item k as its value: its bytes as an array of its shape, or decoded.
    async::promise<nd::array> item_value(std::uint64_t k, std::int32_t priority);

    chunk_location location_;
    chunk_column column_;
    std::shared_ptr<shared_load> header_ = std::make_shared<shared_load>();
    piece_requests pieces_;
};

} // namespace chunk_format::impl
