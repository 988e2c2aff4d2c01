#pragma once

#include <cstddef>

namespace async {

// Copies `bytes` bytes from `from` to `to` (the two do not overlap) in
// pieces that the calling thread and workers of the general background
// queue take in turn. The caller copies too and returns once every piece
// is copied: it waits only for pieces other workers are copying, never for
// work still queued, so any thread may call it, a worker of that queue and
// a thread holding the interpreter lock included (the pieces never need
// it). Fresh pages of `to` are faulted in by whichever thread copies into
// them, so a copy into new memory no longer waits for one thread's faults.
// Small copies are made by the caller alone.
void copy_in_pieces(const void* from, void* to, std::size_t bytes);

} // namespace async
