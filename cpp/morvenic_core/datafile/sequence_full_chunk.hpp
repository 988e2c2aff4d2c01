#pragma once

#include <cstdint>
#include <memory>

#include "async/promise.hpp"
#include "chunk_format/chunk_payload.hpp"
#include "chunk_format/full_chunk.hpp"
#include "chunk_format/shared_load.hpp"
#include "chunk_format/waiter_table.hpp"
#include "nd/values/array.hpp"

namespace chunk_format::impl {

// A sequence chunk loaded whole by one storage read that every concurrent
// request joins; parsed (and decoded, when chunk-compressed) on the general
// background queue. The result or the error stays for later requests. Rows
// are sequences, s below; j counts the items of one sequence. The column's
// `expected_samples` is the datafile's row count, which bounds the chunk's
// sequences. Made with std::make_shared.
class sequence_full_chunk : public std::enable_shared_from_this<sequence_full_chunk> {
public:
    sequence_full_chunk(chunk_location location, chunk_column column);
    ~sequence_full_chunk();

    // Completes when the chunk is loaded or has failed.
    async::promise<void> load(std::int32_t priority);
    // The loaded chunk; rethrows the load's error; null before a load ends.
    std::shared_ptr<const decoded_chunk> loaded() const;

    async::promise<nd::array> value(std::int32_t s, std::int32_t priority);
    async::promise<nd::array> values(std::int32_t priority);
    // The sequences [start, end) alone: a range of rows builds the arrays of
    // its own sequences, not of the whole chunk's.
    async::promise<nd::array> values(std::int32_t start, std::int32_t end, std::int32_t priority);
    async::promise<nd::array> sub_value(std::int32_t s, std::int32_t j, std::int32_t priority);
    async::promise<nd::array> shape(std::int32_t s, std::int32_t priority);
    async::promise<nd::array> shapes(std::int32_t priority);
    async::promise<nd::array> sub_shape(std::int32_t s, std::int32_t j, std::int32_t priority);
    async::promise<nd::array> bytes(std::int32_t s, std::int32_t priority);
    async::promise<nd::array> sub_bytes(std::int32_t s, std::int32_t j, std::int32_t priority);
    // The stored bytes of every sequence, the first index running over them.
    async::promise<nd::array> all_bytes(std::int32_t priority);

    // Used by the waiters' handles.
    void release_waiter(int slot, const waiter_state* state);
    void raise_priority(int slot, std::int32_t priority);

private:
    using loaded_ptr = std::shared_ptr<const decoded_chunk>;

    async::promise<shared_load::value> start_load(std::int32_t priority) const;
    // `build` receives the loaded chunk and returns an array or a promise.
    template <typename F>
    async::promise<nd::array> after_load(std::int32_t priority, F build);

    chunk_location location_;
    chunk_column column_;
    std::shared_ptr<shared_load> load_ = std::make_shared<shared_load>();
};

} // namespace chunk_format::impl
