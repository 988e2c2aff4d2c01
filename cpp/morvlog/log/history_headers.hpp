#pragma once

#include <memory>

#include "async/promise.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvlog {

// Reads the header (client time and message) of every version of the
// snapshot's chain that no load has parsed: the commits a compacted range
// stands for are not replayed, so no snapshot load downloads them, yet their
// own files keep their messages until garbage collection removes them. Each
// header is read once per process; the commits stay unparsed. A file found
// gone leaves its commit without a message, and a covered one is marked so
// that a later load of a version that needs it fails at once. Other read
// and parse errors fail the promise. Callable from any thread; the reads run
// on the storage's workers.
[[nodiscard]] async::promise<void> read_history_headers(std::shared_ptr<commit_files_manager> manager,
                                                        std::shared_ptr<const snapshot> s);

} // namespace morvlog
