#pragma once

#include <string>

#include "base/read_buffer.hpp"

namespace base {

// Maps the whole file read-only and private. The buffer's owner unmaps it when
// the last copy is released; an empty file gives an empty buffer without a
// mapping. Throws `base::mmap_failed` when the file cannot be opened, examined
// or mapped.
read_buffer map_file(const std::string& path);

} // namespace base
