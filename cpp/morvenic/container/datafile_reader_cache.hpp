#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "async/promise.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "morvenic_core/datafile/datafile_format.hpp"

namespace storage {
class reader;
} // namespace storage

namespace morvenic_core {
class datafile_reader;
} // namespace morvenic_core

namespace morvenic::impl {

// Hands out the reader of a stored datafile, so that a datafile read again
// is not opened again. A datafile that is a byte range of a larger stored
// object (a packed datafile, inside a segment) is served from one in-memory
// copy of its segment: the segment is read once, whole, and every reader of
// a datafile in it is opened over a buffer reader of those bytes.
//
// Readers and segments are kept in two LRU caches bounded by the byte budget
// each; an entry that is still in use (a reader that a caller holds or that
// is busy, a segment over which a reader exists) is never evicted. A reader
// found again is weighed again: a compressed chunk outweighs its stored bytes
// once the reader has decoded it. A segment
// load that fails or is cancelled is forgotten, so the next request retries.
//
// A handle: copies share the cache. `get_reader` may be called from any
// thread and never blocks; the cache itself is worked on the main queue,
// but for the readers of plain datafiles over a memory reader that answers
// at once (`storage::memory_reader::reads_at_once`), which are opened on the
// calling thread.
class datafile_reader_cache {
public:
    using reader_ptr = std::shared_ptr<morvenic_core::datafile_reader>;
    // Opens the reader of a datafile over a storage reader.
    using reader_maker =
        std::function<reader_ptr(const morvenic_core::datafile_format& format, const morvenic_core::datafile& file,
                                 std::shared_ptr<storage::reader> reader)>;

    // Counts of what the cache holds, for diagnostics and tests.
    struct occupancy {
        std::size_t readers = 0;
        std::size_t segments = 0;
        // Segment loads in flight.
        std::size_t segment_loads = 0;
        std::int64_t reader_bytes = 0;
        std::int64_t segment_bytes = 0;
    };

    // Readers are opened by `morvenic_core::make_datafile_reader`.
    explicit datafile_reader_cache(std::uint64_t byte_budget);
    // Readers are opened by `maker` (the factory when it is empty).
    datafile_reader_cache(std::uint64_t byte_budget, reader_maker maker);

    // The reader of `file`: cached, or opened over `reader` (for a packed
    // datafile, over its segment, read from `reader`). The storage reader is
    // not part of the identity of an entry: an entry keeps the reader it was
    // first opened with.
    async::promise<reader_ptr> get_reader(const morvenic_core::datafile& file,
                                          const std::shared_ptr<storage::reader>& reader);

    // The reader of `file` when the cache can hand it out at once: cached,
    // or for a packed datafile opened now over its cached segment; null
    // otherwise. Never queues a step or reads storage, so any thread may
    // serve rows from what it returns without a queue hop.
    reader_ptr find_reader(const morvenic_core::datafile& file);
    // The reader of `file` the cache holds, as `get_reader` would answer
    // it at once; null when it holds none or `get_reader` would refuse the
    // datafile. Never opens a reader.
    reader_ptr held_reader(const morvenic_core::datafile& file);

    [[nodiscard]] std::uint64_t byte_budget() const noexcept;
    [[nodiscard]] occupancy current_occupancy() const;

    class impl;

private:
    std::shared_ptr<impl> impl_;
};

// A datafile whose descriptor names a byte range (non-zero offset or length).
[[nodiscard]] bool is_packed_datafile(const morvenic_core::datafile& file) noexcept;

// The key of a datafile's reader: the path of a plain datafile, and
// "path:offset:length" for a packed one. A plain path that itself ends like
// a packed key is set apart by a leading NUL byte, so no two datafiles share
// a key; a path that begins with NUL is refused (std::invalid_argument).
[[nodiscard]] std::string datafile_reader_key(const morvenic_core::datafile& file);

} // namespace morvenic::impl
