#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "storage/dispatch/reader.hpp"
#include "vek/chunk_layout.hpp"
#include "vek/partial_chunk.hpp"

namespace vek {

// A chunk read sample by sample: its header first (in up to three reads),
// then the byte range of at most 131072 bytes that holds a requested sample,
// each range once for every request that needs it. Fetched ranges are kept
// until the chunk is dropped; a failed header or range read is not kept, so
// a later request reads it again. State is reached under one mutex;
// callbacks run without it, on the thread that completes the read (or the
// caller's, for a sample already held).
class sample_chunk : public std::enable_shared_from_this<sample_chunk> {
public:
    using sample_callback =
        std::function<void(base::read_buffer bytes, std::vector<std::uint32_t> shape, std::exception_ptr)>;
    // Told how many bytes a fetched range added, once the chunk's lock is
    // released; told 0 when the chunk's last reference has been given back.
    using grown_callback = std::function<void(std::uint64_t)>;

    static std::shared_ptr<sample_chunk> make(std::shared_ptr<storage::reader> reader, std::string path,
                                              std::int32_t samples, grown_callback grown);

    // Delivers the stored bytes and extents of local sample i. A sample the
    // header does not hold fails with `vek::dataset_corrupted` "partial_chunk
    // id encoder is corrupted"; a failed read with "Failed to load chunk."
    // (a failed header read with its own reason).
    // The request's reference on the sample is given back once it has been
    // answered, unless `held`: then the caller gives it back with `release`.
    void request(std::int32_t i, storage::fetch_options options, sample_callback done, bool held = false);

    using shape_callback = std::function<void(std::vector<std::uint32_t> shape, std::exception_ptr)>;
    // The extents of local sample i, from the header alone (read when it is
    // not yet); errors as for `request`.
    void request_shape(std::int32_t i, storage::fetch_options options, shape_callback done);

    // Each request takes a reference on its sample until `release`. When the
    // last reference of the chunk goes, its range reads in flight are
    // cancelled and the requests still waiting are dropped uncalled.
    void release(std::int32_t i);
    // Gives the priority to the read of the sample's range, if one is in
    // flight, and to the reads the chunk starts from now on.
    void set_priority(std::int32_t i, std::int32_t priority);
    // The references taken and not released.
    std::size_t references() const;
    // No reference, and no read of the header or of a range under way.
    bool idle() const;

    // The bytes of the fetched ranges.
    std::uint64_t bytes() const;
    // Whether the header has been read (for tests of the read order).
    bool has_header() const;
    // The header tables once read, else null; they stay valid while held.
    std::shared_ptr<const chunk_layout> header() const;

private:
    sample_chunk(std::shared_ptr<storage::reader> reader, std::string path, std::int32_t samples, grown_callback grown);

    struct delivery {
        sample_callback done;
        base::read_buffer bytes;
        std::vector<std::uint32_t> shape;
        std::exception_ptr error;
    };
    using deliveries = std::vector<delivery>;

    void header_read(std::shared_ptr<const chunk_layout> layout, std::exception_ptr error);
    void range_read(std::uint32_t start, std::int32_t first, std::int32_t end, async::result<base::read_buffer>&& r);
    // With the lock held: serves the sample from its fetched range, or
    // queues it and returns the range to read (none when it is under way).
    std::optional<std::pair<std::uint32_t, sample_ranges::range>> want(std::int32_t i, sample_callback done,
                                                                       deliveries& out);
    void fetch(std::uint32_t start, sample_ranges::range range);
    delivery served(std::int32_t i, sample_callback done) const;
    // With the lock held and the header read: the sample's extents.
    std::vector<std::uint32_t> shape_of(std::int32_t i) const;
    void start_header_read();

    const std::shared_ptr<storage::reader> reader_;
    const std::string path_;
    const std::int32_t samples_;
    const grown_callback grown_;

    mutable std::mutex mutex_;
    std::shared_ptr<const chunk_layout> layout_;
    std::optional<sample_ranges> ranges_;
    bool header_in_flight_ = false;
    storage::fetch_options options_;
    std::unordered_map<std::uint32_t, base::read_buffer> fetched_; // by the range's first byte
    std::set<std::uint32_t> in_flight_;
    // The range reads in flight, by first byte, once their continuation is
    // attached (a read that ends at once is never listed).
    std::map<std::uint32_t, std::shared_ptr<async::promise<base::read_buffer>>> reads_;
    std::map<std::int32_t, std::int32_t> references_;
    std::size_t reference_count_ = 0;
    std::map<std::int32_t, std::vector<sample_callback>> pending_;
    std::vector<std::pair<std::int32_t, shape_callback>> shape_waiters_;
    std::uint64_t bytes_ = 0;
};

} // namespace vek
