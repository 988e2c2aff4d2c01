#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "async/promise.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/records.hpp"
#include "storage/dispatch/writer.hpp"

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

// Test hook, called once per copied object after it is written: with
// MORVENIC_TEST_KILL_AFTER_COPIED set to N (N >= 1), the process kills itself
// with SIGKILL right after its N-th copied object, as a copy cut off by a
// crash or an operator would be. Unset: does nothing.
void kill_after_copied_if_asked();

// The [begin, end) ranges of `count` objects split over `threads` copy
// threads: ceil(count / threads) objects each, the last range shorter, and
// no empty range.
std::vector<std::pair<std::int64_t, std::int64_t>> copy_chunks(std::int64_t count, std::int64_t threads);

} // namespace storage
