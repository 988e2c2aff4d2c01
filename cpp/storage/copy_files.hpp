#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "async/promise.hpp"
#include "storage/reader.hpp"
#include "storage/records.hpp"
#include "storage/writer.hpp"

namespace storage {

// Copies the listed objects from `source` to `destination`, each read whole
// and written under the same path, many at once, showing a progress bar
// titled "Copying files" while standard output is a terminal. Returns at
// once; the promise completes when every object is copied or fails with the
// first error that a group of copies reports. Objects written before a
// failure stay written. Only the paths of `files` are used. The reader and
// the writer are shared with the copy until it completes.
async::promise<void> copy_files(std::vector<resource_meta> files, std::shared_ptr<reader> source,
                                std::shared_ptr<writer> destination);

// The [begin, end) ranges of `count` objects split over `threads` copy
// threads: ceil(count / threads) objects each, the last range shorter, and
// no empty range.
std::vector<std::pair<std::int64_t, std::int64_t>> copy_chunks(std::int64_t count, std::int64_t threads);

} // namespace storage
