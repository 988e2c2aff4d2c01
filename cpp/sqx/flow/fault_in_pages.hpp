#pragma once

// Faulting in the pages of fresh storage before it is written.

#include <cstddef>

namespace sqx::impl {

// Asks the kernel to fault in, for writing, the whole pages of the `bytes`
// at `data`: one call instead of a fault per page as the writes first reach
// each, which for tens of megabytes of fresh memory on a busy machine costs
// more than writing them. Nothing is written by it; if the kernel declines,
// the writes fault the pages in as usual.
void fault_in_for_writing(void* data, std::size_t bytes) noexcept;

} // namespace sqx::impl
