#pragma once

#include <cstddef>
#include <functional>

namespace storage::impl {

// Runs `work` on the calling thread and on up to `helpers` threads kept for
// the local writers' syncs, and returns once every call of it has returned.
// `work` takes its items itself (from a shared counter, say) and returns when
// none are left, so a kept thread that comes late finds nothing to do: the
// call waits only for the threads that took part. The threads are made on
// first need and kept: a thread made for every flush waited for the address
// space's lock behind the page faults of every other thread, more than a
// millisecond each on a busy machine, longer than the syncs it made. They
// have small stacks, which is all they need, so that the address space they
// keep for the process's life stays small under an address-space limit. Fewer
// threads take part when no more can be made, and none in a child made by a
// fork, where the calling thread runs every item. One call runs at a time
// (the callers' flushes run one at a time); `work` must not throw.
void run_on_sync_threads(std::size_t helpers, const std::function<void()>& work);

} // namespace storage::impl
