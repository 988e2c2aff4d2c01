#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "chunk_format/chunk_payload.hpp"
#include "chunk_format/shared_load.hpp"
#include "chunk_format/waiter_table.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace storage {
class reader;
}

namespace chunk_format::impl {

// Where a chunk lies: [offset, offset + length) of the object at `path`.
struct chunk_location {
    std::shared_ptr<storage::reader> reader;
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // What a failed read of the object fails with instead, given the
    // storage's failure and `path` (its owner's own error for a missing
    // object); none keeps the storage's failure.
    std::exception_ptr (*replace_failure)(std::exception_ptr, const std::string&) = nullptr;
};

// What loading and decoding a chunk needs of its column and datafile reader.
struct chunk_column {
    nd::dtype dtype = nd::dtype::uint8;
    std::uint8_t sample_compression = 0;
    std::uint8_t chunk_compression = 0;
    std::int32_t expected_samples = 0;
    // The reader's count of bytes read; may be null.
    std::shared_ptr<std::atomic<std::uint64_t>> loaded_bytes;
};

// A chunk loaded whole by one storage read that every concurrent request
// joins; the decoded result (or the error) stays for later requests.
// Cancelling the last waiter of a load in flight cancels the read. Made with
// std::make_shared (requests hand out shared references to it).
class full_chunk : public std::enable_shared_from_this<full_chunk> {
public:
    full_chunk(chunk_location location, chunk_column column);

    // Completes when the chunk is loaded or has failed.
    async::promise<void> request(std::int32_t priority);
    // The loaded chunk; rethrows the load's error; null before a load ends.
    std::shared_ptr<const decoded_chunk> loaded() const;
    // The loaded chunk once a load has ended with it; null before, and
    // after a failed load. Never throws.
    std::shared_ptr<const decoded_chunk> loaded_if_ready() const;

    // Arrays over the loaded chunk (each requests it first).
    async::promise<nd::array> sample_bytes(std::uint64_t i, std::int32_t priority);
    async::promise<nd::array> sample(std::uint64_t i, std::int32_t priority);
    async::promise<nd::array> all_sample_bytes(std::int32_t priority);
    async::promise<nd::array> all_samples(std::int32_t priority);
    async::promise<nd::array> shapes(std::int32_t priority);
    async::promise<nd::array> shape_of(std::uint64_t i, std::int32_t priority);
    // Sample i decoded by the column's sample compression on the general
    // background queue.
    async::promise<nd::array> sample_value(std::uint64_t i, std::int32_t priority);

    // Used by the waiters' handles.
    void release_waiter(int slot, const waiter_state* state);
    void raise_priority(int slot, std::int32_t priority);

    ~full_chunk();

private:
    using loaded_ptr = std::shared_ptr<const decoded_chunk>;

    async::promise<shared_load::value> start_load(std::int32_t priority) const;
    template <typename F>
    auto after_load(std::int32_t priority, F function);

    chunk_location location_;
    chunk_column column_;
    std::shared_ptr<shared_load> load_ = std::make_shared<shared_load>();
};

// The continuation target of decoding work: the general background queue,
// or the completing thread when there is none.
async::continuation_target work_target();

// Bytes [begin, end) of the chunk, counted from its start, read at `priority`.
async::promise<base::read_buffer> read_chunk_range(const chunk_location& location, std::uint64_t begin,
                                                   std::uint64_t end, std::int32_t priority);

// An uncompressed chunk of at most this many bytes whose read is answered
// before it returns (a store kept in memory) is decoded where the read
// returns: its decode only lays its tables over the bytes it shares, which
// costs less than the trip to the background queue and back. A larger or
// compressed chunk, or one whose bytes are still to come, is decoded on the
// work target.
inline constexpr std::uint64_t inline_decode_bytes = std::uint64_t{64} << 10;

// The whole chunk read at `priority` and made a loaded value by
// `decode(bytes, column)` (which returns a decoded_chunk) on the work
// target, or for a small chunk read at once where the read returns (see
// `inline_decode_bytes`); the decoded chunk's loaded bytes count into the
// column's counter.
template <typename Decode>
async::promise<shared_load::value> load_whole_chunk(const chunk_location& location, const chunk_column& column,
                                                    std::int32_t priority, Decode decode)
{
    auto make = [column, decode = std::move(decode)](base::read_buffer&& bytes) {
        auto chunk = std::make_shared<const decoded_chunk>(decode(bytes, column));
        if (column.loaded_bytes) {
            column.loaded_bytes->fetch_add(chunk->loaded_bytes, std::memory_order_relaxed);
        }
        return shared_load::value(std::move(chunk));
    };
    auto read = read_chunk_range(location, 0, location.length, priority);
    if (column.chunk_compression == 0 && read.holds_value()) {
        auto bytes = read.get();
        if (bytes.size() <= inline_decode_bytes) {
            try {
                return async::make_fulfilled_promise(make(std::move(bytes)));
            } catch (...) {
                return async::make_error_promise<shared_load::value>(std::current_exception());
            }
        }
        read = async::make_fulfilled_promise(std::move(bytes));
    }
    return std::move(read).then(std::move(make), work_target());
}

} // namespace chunk_format::impl
