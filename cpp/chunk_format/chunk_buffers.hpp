#pragma once

// Memory for the bytes of written chunks. A chunk of megabytes written into
// fresh memory costs a page fault for every 4 KiB of it, more than copying
// its bytes; a chunk's buffer handed back once its last reader lets it go
// serves a later chunk of about its size, whose pages are mapped already.
//
// A buffer is its holder's alone from `take_chunk_buffer` until it is handed
// back, and it is handed back only once no one can read or write it any
// more. Callable from any thread.

#include <cstddef>

#include "chunk_format/header.hpp"

namespace chunk_format {

// An empty buffer with room for at least `bytes` bytes: a buffer handed back
// whose room is at least `bytes` and at most a quarter more, else new. A take
// of less than a kept buffer's least room is always new.
byte_vector take_chunk_buffer(std::size_t bytes);

// Keeps the buffer (whatever it holds) for a later take, unless its room is
// too small to be worth keeping, too large to keep idle, or the kept buffers
// are at their bound.
void give_back_chunk_buffer(byte_vector&& buffer) noexcept;

// The room of the buffers kept for later takes, in bytes.
std::size_t kept_chunk_buffer_bytes();

} // namespace chunk_format
